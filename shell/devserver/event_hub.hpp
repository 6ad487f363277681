#pragma once
// Fan-out of native events to the page's Server-Sent Events streams.
//
// Every open stream is one `EventSubscription`; `publish` formats an event
// once and queues it for every live subscription. A subscription ends when its
// owner drops it (the stream's connection closed), when the hub closes, or when
// its reader falls so far behind that its queue is full: a stalled reader must
// not make the launcher hold an unbounded backlog of progress events.
//
// Thread-safe: `publish`, `subscribe` and `close` may be called from any
// thread; one subscription is read by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.hpp"

namespace quilmora::devserver {

// One event in the text/event-stream framing: "event: <name>\ndata: <json>\n\n".
// nullopt for a name that the framing cannot carry (empty, or holding a line
// break). Text that is not valid UTF-8 is replaced, never thrown over.
std::optional<std::string> format_sse_event(std::string_view name, const OrderedJson& payload);

class EventSubscription {
 public:
  explicit EventSubscription(std::size_t capacity) : m_capacity(capacity) {}

  // Waits up to `timeout` for queued frames and takes them all. An empty
  // result with `ended()` true means the stream is over.
  std::vector<std::string> wait_frames(std::chrono::milliseconds timeout);
  bool ended() const;

 private:
  friend class EventHub;
  // False when the queue was full: the subscription has ended.
  bool push(const std::string& frame);
  void end();

  const std::size_t m_capacity;
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::string> m_frames;
  bool m_ended = false;
};

class EventHub {
 public:
  static constexpr std::size_t k_default_capacity = 4096;

  explicit EventHub(std::size_t capacity = k_default_capacity) : m_capacity(capacity) {}

  // A new stream. After `close`, the subscription has already ended.
  std::shared_ptr<EventSubscription> subscribe();
  // Queues the event for every live subscription; dropped when nobody listens
  // or the name cannot be framed.
  void publish(std::string_view name, const OrderedJson& payload);
  // Ends every stream, present and future.
  void close();

  std::size_t subscriber_count();

 private:
  void prune_locked();

  const std::size_t m_capacity;
  std::mutex m_mutex;
  std::vector<std::weak_ptr<EventSubscription>> m_subscriptions;
  bool m_closed = false;
};

}  // namespace quilmora::devserver
