#include "app/accounts/session_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

constinit SessionCache SESSION_CACHE;

Result<void, std::string> SessionCache::with_lock(const std::function<void(State&)>& body) {
  std::lock_guard lock(m_mutex);
  if (m_broken) {
    return fail(std::string(k_session_cache_broken));
  }
  try {
    body(m_state);
  } catch (...) {
    // The body may have stopped half-way through a change; nothing can tell,
    // so no later reader may trust the cache.
    m_broken = true;
    throw;
  }
  return {};
}

bool SessionCache::broken() const {
  std::lock_guard lock(m_mutex);
  return m_broken;
}

void SessionCache::reset_for_tests() {
  std::lock_guard lock(m_mutex);
  m_state = State{};
}

Result<std::string, std::string> session_to_json(const StoredSession& session) {
  OrderedJson document = OrderedJson::object();
  document["accessToken"] = session.access_token;
  document["clientToken"] = session.client_token;
  document["profileId"] = session.profile_id;
  document["profileName"] = session.profile_name;
  if (session.api_token) {
    document["apiToken"] = *session.api_token;
  } else {
    document["apiToken"] = nullptr;
  }
  try {
    return document.dump();
  } catch (const OrderedJson::exception& error) {
    // Only text that is not UTF-8 gets here; the writer's text names no value.
    return fail(std::string(error.what()));
  }
}

Result<StoredSession, std::string> parse_stored_session(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    return fail(std::string(k_session_corrupt));
  }
  StoredSession session;
  ObjectReader reader = ObjectReader::lenient(*parsed);
  reader.read("accessToken", session.access_token);
  reader.read("clientToken", session.client_token);
  reader.read("profileId", session.profile_id);
  reader.read("profileName", session.profile_name);
  reader.read_optional("apiToken", session.api_token);
  if (!reader.finish()) {
    return fail(std::string(k_session_corrupt));
  }
  return session;
}

namespace {

Result<std::filesystem::path, std::string> session_path(const App& app) {
  auto root = app.data_root();
  if (!root) {
    return fail(root.error());
  }
  return *root / k_session_file;
}

// What the file says: a session, none (no file), or a failure text.
Result<std::optional<StoredSession>, std::string> read_session_file(const App& app) {
  auto path = session_path(app);
  if (!path) {
    return fail(path.error());
  }
  auto text = read_file_bytes(*path, k_small_file_limit);
  if (!text) {
    if (text.error().error_number() == ENOENT) {
      return std::optional<StoredSession>{};
    }
    return fail(text.error().system_text());
  }
  auto session = parse_stored_session(*text);
  if (!session) {
    return fail(session.error());
  }
  return std::optional<StoredSession>(std::move(*session));
}

}  // namespace

Result<std::optional<StoredSession>, std::string> stored_session(const App& app,
                                                                 SessionCache& cache) {
  bool loaded = false;
  std::optional<StoredSession> cached;
  auto looked = cache.with_lock([&](SessionCache::State& state) {
    loaded = state.loaded;
    if (loaded) {
      cached = state.session;
    }
  });
  if (!looked) {
    return fail(looked.error());
  }
  if (loaded) {
    return cached;
  }

  // The file is read without the lock, so a slow disk holds up nobody.
  auto from_file = read_session_file(app);
  if (!from_file) {
    return fail(from_file.error());
  }
  auto stored = cache.with_lock([&](SessionCache::State& state) {
    state.loaded = true;
    state.session = *from_file;
  });
  if (!stored) {
    return fail(stored.error());
  }
  return std::move(*from_file);
}

Result<std::optional<StoredSession>, std::string> stored_session(const App& app) {
  return stored_session(app, SESSION_CACHE);
}

Result<void, std::string> save_session(const App& app, const StoredSession& session) {
  auto path = session_path(app);
  if (!path) {
    return fail(path.error());
  }
  auto text = session_to_json(session);
  if (!text) {
    return fail(text.error());
  }
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    return fail(error.message());
  }
  // Not following a link keeps a planted session.json.tmp link from
  // redirecting the write into some other file.
  if (auto written = atomic_write_file(*path, *text, 0600); !written) {
    return fail(written.error().system_text());
  }
  return {};
}

Result<void, std::string> delete_session(const App& app) {
  auto path = session_path(app);
  if (!path) {
    return fail(path.error());
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(errno_text(errno));
  }
  return {};
}

Result<void, std::string> replace_cached_session(SessionCache& cache,
                                                 std::optional<StoredSession> session) {
  return cache.with_lock([&](SessionCache::State& state) {
    state.loaded = true;
    state.session = std::move(session);
  });
}

Result<void, std::string> replace_cached_session(std::optional<StoredSession> session) {
  return replace_cached_session(SESSION_CACHE, std::move(session));
}

namespace {

// Tokens of sessions this run held before the current one. A handful at most:
// each sign-in or sign-out adds one session.
constexpr std::size_t k_max_withheld_tokens = 64;

struct WithheldTokens {
  std::mutex mutex;
  std::vector<std::string> tokens;
};

// Never destroyed: records are made by threads that may outlive statics.
WithheldTokens& withheld_tokens() {
  static auto* tokens = new WithheldTokens;
  return *tokens;
}

void add_token(std::vector<std::string>& tokens, const std::string& token) {
  if (!token.empty() && std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
    tokens.push_back(token);
  }
}

}  // namespace

void withhold_session_tokens(const StoredSession& session) {
  WithheldTokens& withheld = withheld_tokens();
  std::lock_guard lock(withheld.mutex);
  add_token(withheld.tokens, session.access_token);
  if (session.api_token) {
    add_token(withheld.tokens, *session.api_token);
  }
  if (withheld.tokens.size() > k_max_withheld_tokens) {
    withheld.tokens.erase(
        withheld.tokens.begin(),
        withheld.tokens.begin() +
            static_cast<std::ptrdiff_t>(withheld.tokens.size() - k_max_withheld_tokens));
  }
}

void load_session_secrets(const App& app) noexcept {
  try {
    // The file as it is now. The cache is left alone: the session is still
    // first read by the command that needs it, as if this had not looked.
    auto from_file = read_session_file(app);
    if (from_file && from_file->has_value()) {
      withhold_session_tokens(**from_file);
    }
  } catch (...) {
    // Nothing to know: the scrub keeps the tokens it already has.
  }
}

std::vector<std::string> session_secrets() {
  std::vector<std::string> secrets;
  {
    WithheldTokens& withheld = withheld_tokens();
    std::lock_guard lock(withheld.mutex);
    secrets = withheld.tokens;
  }
  // The cache's lock is held only for the copy; a broken cache adds nothing.
  std::optional<StoredSession> current;
  (void)SESSION_CACHE.with_lock([&current](SessionCache::State& state) {
    if (state.loaded) {
      current = state.session;
    }
  });
  if (current) {
    add_token(secrets, current->access_token);
    if (current->api_token) {
      add_token(secrets, *current->api_token);
    }
  }
  return secrets;
}

}  // namespace quilmora
