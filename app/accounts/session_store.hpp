#pragma once
// The stored Drasl session: session.json in the data root, and the process's
// in-memory copy of it (`SESSION_CACHE`).
//
// The file is read at most once per process: the first `stored_session` that
// finds a valid file (or no file) fills the cache, and from then on only
// `replace_cached_session` changes what the process believes. A corrupt file
// leaves the cache unfilled, so every reader keeps failing until a sign-in or
// sign-out replaces it.
//
// The tokens are credentials: they live only in the file (mode 0600) and in
// memory, and never go into a log or an error text.
//
// Thread-safe: the cache has one lock, held only while the cache is read or
// replaced; the file is read, written and removed without it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/app.hpp"
#include "core/result.hpp"

namespace quilmora {

struct StoredSession {
  std::string access_token;              // accessToken
  std::string client_token;              // clientToken
  std::string profile_id;                // profileId, as the server gave it
  std::string profile_name;              // profileName
  std::optional<std::string> api_token;  // apiToken; none when the API sign-in failed

  bool operator==(const StoredSession&) const = default;
};

inline constexpr std::string_view k_session_file = "session.json";
inline constexpr std::string_view k_session_cache_broken = "Кэш сессии недоступен";
inline constexpr std::string_view k_session_corrupt = "Локальная сессия повреждена";

// The written form: compact JSON, keys accessToken, clientToken, profileId,
// profileName, apiToken in this order (apiToken null when absent). Fails with
// the JSON writer's text.
Result<std::string, std::string> session_to_json(const StoredSession& session);

// The read form: the four string keys required, apiToken a string, null or
// absent, unknown keys ignored. Fails with "Локальная сессия повреждена".
Result<StoredSession, std::string> parse_stored_session(std::string_view text);

// The process-wide cache of the stored session. A holder of its lock that ends
// abnormally (an exception escaping while the lock is held) may have left it
// half-changed, so the cache is then broken for good: every later use fails
// with "Кэш сессии недоступен".
class SessionCache {
 public:
  struct State {
    bool loaded = false;                   // whether `session` is the truth
    std::optional<StoredSession> session;  // none: signed out
  };

  // Runs `body` with the lock held. Fails without running it when the cache
  // is broken. An exception from `body` breaks the cache and propagates.
  Result<void, std::string> with_lock(const std::function<void(State&)>& body);

  bool broken() const;

  // Tests only: forgets what was loaded, as at process start. Keeps a broken
  // cache broken.
  void reset_for_tests();

 private:
  mutable std::mutex m_mutex;
  bool m_broken = false;
  State m_state;
};

// The one process-wide instance (constant-initialised, so usable from any
// thread at any time).
extern SessionCache SESSION_CACHE;  // NOLINT: the process-wide value's name

// The stored session (a copy), none when nobody is signed in. Fails with the
// cache's text, the data root's text, the system's text when session.json is
// present but unreadable, or "Локальная сессия повреждена".
Result<std::optional<StoredSession>, std::string> stored_session(const App& app);

// Writes session.json through session.json.tmp (mode 0600, flushed, renamed).
// Does not touch the cache. Fails with the system's text; the old file is
// then unchanged.
Result<void, std::string> save_session(const App& app, const StoredSession& session);

// Removes session.json; a missing file is success. Does not touch the cache.
Result<void, std::string> delete_session(const App& app);

// Sets the cache (none: signed out) and marks it loaded.
Result<void, std::string> replace_cached_session(std::optional<StoredSession> session);

// The same operations on a given cache, for tests of the cache itself.
Result<std::optional<StoredSession>, std::string> stored_session(const App& app,
                                                                 SessionCache& cache);
Result<void, std::string> replace_cached_session(SessionCache& cache,
                                                 std::optional<StoredSession> session);

// The tokens no record may hold: the access token and the API token of the
// session the process holds now, and of every session it held before in this
// run (kept by `withhold_session_tokens` when a session is replaced or
// forgotten). Any thread.
std::vector<std::string> session_secrets();

// Reads session.json as it is now and keeps its tokens among
// `session_secrets()` for the rest of the run, so that a record made before
// any command has read the session does not hold them either. Leaves the
// cache alone. A missing, unreadable or corrupt file adds nothing. Any
// thread; never fails.
void load_session_secrets(const App& app) noexcept;

// Keeps `session`'s access token and API token among `session_secrets()` for
// the rest of the run (a game started with them may still print them). Any
// thread.
void withhold_session_tokens(const StoredSession& session);

}  // namespace quilmora
