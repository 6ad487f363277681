#pragma once
// How long the launcher waits on a peer. Every value lives here, and the
// README's "When a server does not answer" section says what the player sees
// when each one trips.
//
// Every request has a connect limit and a stall limit. A request whose answer
// is small (sign-in, registration, the account check, the player lookup, the
// skin upload and picture, reports, update channels, manifests and their
// signatures, the release feed) also has a total limit. Large downloads (the
// build artifacts and the launcher's release package) have none, so a slow
// but live download of several gigabytes still finishes.
//
// Thread-safe: the limits in force are read under a lock at the start of each
// request.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quilmora::http {

// What a request waits for; chooses whether the total limit applies.
enum class Wait {
  Answer,    // a small answer: connect, stall and total limits
  Download,  // a large body: connect and stall limits only
};

struct TimeLimits {
  // From the start of the request until the connection (TLS included) is up.
  std::chrono::milliseconds connect{10'000};
  // A transfer that moves fewer than `stall_bytes_per_second` bytes per
  // second (both directions counted) for `stall_window` in a row is stopped.
  // curl measures this in whole seconds.
  std::chrono::seconds stall_window{30};
  std::uint32_t stall_bytes_per_second = 1024;
  // The whole request, answer included; only for `Wait::Answer`.
  std::chrono::milliseconds answer_total{30'000};
};

// The launcher's own limits.
inline constexpr TimeLimits k_time_limits{};

// The limits in force: k_time_limits unless a test replaced them.
TimeLimits time_limits();

// Tests only: replaces the limits of every request made in this process while
// it lives, so that a stalled peer trips them in a second or two.
class ScopedTimeLimits {
 public:
  explicit ScopedTimeLimits(TimeLimits limits);
  ~ScopedTimeLimits();
  ScopedTimeLimits(const ScopedTimeLimits&) = delete;
  ScopedTimeLimits& operator=(const ScopedTimeLimits&) = delete;

 private:
  TimeLimits m_previous;
};

}  // namespace quilmora::http
