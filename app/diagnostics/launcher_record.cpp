#include "app/diagnostics/launcher_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/commands/app_config.hpp"
#include "app/commands/platform.hpp"
#include "core/clock.hpp"

namespace quilmora {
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

bool is_line_break(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

std::atomic<std::uint64_t> REPORT_SEQUENCE{0};

std::string remove_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  // The text without its line breaks, and where each of its bytes came from,
  // so that a token wrapped over lines is found as one.
  std::string joined;
  std::vector<std::size_t> origin;
  joined.reserve(text.size());
  origin.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!is_line_break(text[at])) {
      joined.push_back(text[at]);
      origin.push_back(at);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) in `text`
  for (const std::string& secret : secrets) {
    std::string needle;
    std::copy_if(secret.begin(), secret.end(), std::back_inserter(needle),
                 [](char c) { return !is_line_break(c); });
    if (needle.empty()) {
      continue;
    }
    // std::string::find: every standard library has it (not every one has
    // the Boyer-Moore searchers), and it scans with memchr.
    for (std::size_t begin = joined.find(needle); begin != std::string::npos;
         begin = joined.find(needle, begin + needle.size())) {
      const std::size_t end = begin + needle.size();
      spans.emplace_back(origin[begin], origin[end - 1] + 1);
    }
  }
  if (spans.empty()) {
    return std::string(text);
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t index = 0; index < spans.size();) {
    const std::size_t begin = spans[index].first;
    std::size_t end = spans[index].second;
    // Overlapping or touching appearances (of two tokens, say) become one.
    for (++index; index < spans.size() && spans[index].first <= end; ++index) {
      end = std::max(end, spans[index].second);
    }
    out.append(text.substr(copied, begin - copied));
    out.append(k_removed_secret);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

void remove_secrets(ErrorRecord& record, const std::vector<std::string>& secrets) {
  record.summary = remove_secrets(record.summary, secrets);
  record.log_excerpt = remove_secrets(record.log_excerpt, secrets);
  record.context_json = remove_secrets(record.context_json, secrets);
}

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

std::string report_id(std::string_view prefix, std::optional<std::uint32_t> pid) {
  const std::uint32_t process_id = pid ? *pid : static_cast<std::uint32_t>(::getpid());
  const std::uint64_t sequence = REPORT_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
  std::string out(prefix);
  out += '-';
  out += unix_timestamp();
  out += '-';
  out += std::to_string(process_id);
  out += '-';
  out += std::to_string(sequence);
  return out;
}

ErrorRecord error_record(std::string_view source, std::string_view severity,
                         std::string_view event_kind, std::string_view phase,
                         std::string_view version, ErrorRecordDetails details) {
  ErrorRecord record;
  record.report_id = report_id(phase);
  record.occurred_at = unix_timestamp();
  record.source = source;
  record.severity = severity;
  record.event_kind = event_kind;
  record.phase = phase;
  record.version = version;
  // Before the fingerprint, so that equal failures under different tokens
  // group together.
  const std::vector<std::string> secrets = session_secrets();
  details.summary = remove_secrets(details.summary, secrets);
  details.log_excerpt = remove_secrets(details.log_excerpt, secrets);
  details.context_json = remove_secrets(details.context_json, secrets);
  record.fingerprint = error_fingerprint(source, phase, details.summary);
  record.launcher_version = config::k_version;
  record.os = platform_os();
  record.arch = platform_arch();
  record.summary = std::move(details.summary);
  record.log_excerpt = std::move(details.log_excerpt);
  record.context_json = std::move(details.context_json);
  record.exit_code = details.exit_code;
  return record;
}

}  // namespace quilmora
