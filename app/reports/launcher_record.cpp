#include "app/reports/launcher_record.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/commands/app_config.hpp"
#include "app/os/platform.hpp"
#include "core/clock.hpp"

namespace quilmora {
namespace {

bool is_line_break(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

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
  record.os = os::platform_os();
  record.arch = os::platform_arch();
  record.summary = std::move(details.summary);
  record.log_excerpt = std::move(details.log_excerpt);
  record.context_json = std::move(details.context_json);
  record.exit_code = details.exit_code;
  return record;
}

}  // namespace quilmora
