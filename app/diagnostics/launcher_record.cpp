#include "app/diagnostics/launcher_record.hpp"

#include <unistd.h>

#include "app/commands/app_config.hpp"
#include "app/commands/platform.hpp"
#include "core/clock.hpp"

namespace quilmora {

std::atomic<std::uint64_t> REPORT_SEQUENCE{0};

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
