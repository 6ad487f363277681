/*
 * Carries events from publishing threads to readers through one queue per subscription: the hub
 * frames an event, pushes a copy into each live queue, and a reader drains its queue in batches.
 * The hub holds weak pointers, so it never keeps a stream alive. Locks nest in one order, hub
 * first and then subscription; no subscription method calls back into the hub.
 */
#include "shell/devserver/event_hub.hpp"

#include <algorithm>

namespace quilmora::devserver {

std::optional<std::string> format_sse_event(std::string_view name, const OrderedJson& payload) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  // A compact dump never holds a raw line break, so the payload stays on the
  // one "data:" line the framing allows.
  const std::string data = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string frame;
  frame.reserve(name.size() + data.size() + 16);
  frame.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return frame;
}

std::vector<std::string> EventSubscription::wait_frames(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // The predicate is tested before sleeping, so a zero timeout merely polls and a frame queued
  // earlier is not missed.
  m_ready.wait_for(lock, timeout, [this] { return m_ended || !m_frames.empty(); });
  std::vector<std::string> frames(std::make_move_iterator(m_frames.begin()),
                                  std::make_move_iterator(m_frames.end()));
  m_frames.clear();
  return frames;
}

bool EventSubscription::ended() const {
  std::lock_guard lock(m_mutex);
  // Frames queued before the end still have to be read, so the stream counts as over only once
  // they are taken.
  return m_ended && m_frames.empty();
}

bool EventSubscription::push(const std::string& frame) {
  {
    std::lock_guard lock(m_mutex);
    if (m_ended) {
      return false;
    }
    if (m_frames.size() >= m_capacity) {
      // The reader missed events it can never get back; ending the stream lets
      // the page's EventSource reconnect instead of silently skipping them.
      m_frames.clear();
      m_ended = true;
    } else {
      m_frames.push_back(frame);
    }
  }
  m_ready.notify_all();
  // ended() takes the same non-recursive mutex, so it can run only after the block above has
  // released it.
  return !ended();
}

void EventSubscription::end() {
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
  }
  m_ready.notify_all();
}

std::shared_ptr<EventSubscription> EventHub::subscribe() {
  auto subscription = std::make_shared<EventSubscription>(m_capacity);
  std::lock_guard lock(m_mutex);
  // Tested under the lock that close() holds, so a new subscription is either ended here or found
  // by close's loop.
  if (m_closed) {
    subscription->end();
    return subscription;
  }
  prune_locked();
  m_subscriptions.push_back(subscription);
  return subscription;
}

void EventHub::publish(std::string_view name, const OrderedJson& payload) {
  const std::optional<std::string> frame = format_sse_event(name, payload);
  if (!frame) {
    return;
  }
  std::lock_guard lock(m_mutex);
  for (const auto& weak : m_subscriptions) {
    if (auto subscription = weak.lock()) {
      (void)subscription->push(*frame);
    }
  }
  prune_locked();
}

void EventHub::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  for (const auto& weak : m_subscriptions) {
    if (auto subscription = weak.lock()) {
      subscription->end();
    }
  }
  m_subscriptions.clear();
}

std::size_t EventHub::subscriber_count() {
  std::lock_guard lock(m_mutex);
  prune_locked();
  return m_subscriptions.size();
}

void EventHub::prune_locked() {
  std::erase_if(m_subscriptions, [](const std::weak_ptr<EventSubscription>& weak) {
    const auto subscription = weak.lock();
    return subscription == nullptr || subscription->ended();
  });
}

}  // namespace quilmora::devserver
