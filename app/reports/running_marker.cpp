/*
 * Uses one file in the diagnostics folder to tell whether the previous run reached its exit work.
 * diagnostics_startup drives it: it resolves the data root, has check_and_write_running_marker
 * record a leftover file and write a new one, and stores the answer in PREVIOUS_RUN_UNCLEAN. The
 * fault hook and the dispatcher's observer are installed only once the marker is written; an
 * earlier failure returns before them. diagnostics_exit later deletes the file.
 */
#include "app/reports/running_marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "app/commands/app_config.hpp"
#include "app/commands/command_registry.hpp"
#include "app/os/platform.hpp"
#include "app/reports/fault_hook.hpp"
#include "app/reports/launcher_record.hpp"
#include "app/reports/report_delivery.hpp"
#include "core/clock.hpp"
#include "core/file_bytes.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8_text.hpp"

namespace quilmora {
namespace {

// What the start-up of this process found; the page's first status reports
// it so the player hears of the crash once.
std::atomic<bool> PREVIOUS_RUN_UNCLEAN{false};

std::filesystem::path marker_path(const std::filesystem::path& data_root) {
  return diagnostics_dir(data_root) / k_running_marker_file;
}

// The old marker as UTF-8 text; empty when it cannot be read or is not UTF-8.
std::string previous_marker_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path, k_small_file_limit);
  if (!bytes || !is_utf8(*bytes)) {
    return {};
  }
  return std::move(bytes).value();
}

void record_unclean_shutdown(const std::filesystem::path& data_root, std::string marker_text) {
  ErrorRecordDetails details;
  // Russian for "the launcher's previous run ended abnormally"; the tests compare it word for
  // word.
  details.summary = "Предыдущий запуск лаунчера завершился аварийно";
  details.log_excerpt = std::move(marker_text);
  ErrorRecord record = error_record("launcher", "critical", "unclean_shutdown", "startup",
                                    "launcher", std::move(details));
  // A history that cannot be opened or written costs only this record; start-up still goes on to
  // write the new marker.
  if (auto history = open_error_history(data_root)) {
    (void)history->record(record);
  }
}

Result<void, std::string> write_marker(const std::filesystem::path& path) {
  const std::string text = running_marker_text();
  // O_CLOEXEC keeps the descriptor from passing to programs the launcher starts.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    return fail(errno_text(errno));
  }
  if (auto written = fd.write_all(text); !written) {
    return fail(errno_text(written.error()));
  }
  // close can report a write error that the writes themselves did not, so its result is checked
  // here.
  if (fd.close() != 0) {
    return fail(errno_text(errno));
  }
  return {};
}

}  // namespace

bool previous_run_unclean() {
  return PREVIOUS_RUN_UNCLEAN.load();
}

void reset_previous_run_unclean_for_tests() {
  PREVIOUS_RUN_UNCLEAN = false;
}

std::string running_marker_text() {
  return "started_at=" + unix_timestamp() + " launcher=" + std::string(config::k_version) +
         " os=" + std::string(os::platform_os()) + " arch=" + std::string(os::platform_arch());
}

Result<bool, std::string> check_and_write_running_marker(const std::filesystem::path& data_root) {
  std::error_code error;
  std::filesystem::create_directories(diagnostics_dir(data_root), error);
  // An existing folder also makes create_directories return false, so only the error code tells a
  // failure.
  if (error) {
    return fail(error.message());
  }
  const std::filesystem::path path = marker_path(data_root);
  std::error_code status_error;
  // False for a missing file, the ordinary case, and also for a folder of that name, on which
  // write_marker then fails.
  const bool unclean = std::filesystem::is_regular_file(path, status_error);
  if (unclean) {
    // Has to come before write_marker, whose O_TRUNC empties the old file.
    record_unclean_shutdown(data_root, previous_marker_text(path));
  }
  if (auto written = write_marker(path); !written) {
    return fail(written.error());
  }
  return unclean;
}

void remove_running_marker(const std::filesystem::path& data_root) noexcept {
  std::error_code ignored;
  std::filesystem::remove(marker_path(data_root), ignored);
}

Result<void, std::string> diagnostics_startup(App& app, CommandDispatcher& dispatcher) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(data_root.error());
  }
  auto unclean = check_and_write_running_marker(*data_root);
  if (!unclean) {
    return fail(unclean.error());
  }
  // The Result holds a bool: !unclean above asks whether the check failed, *unclean whether an old
  // marker was found.
  PREVIOUS_RUN_UNCLEAN = *unclean;
  install_fault_hook(*data_root);
  // The observer keeps its own copy of the root, because data_root ends with this function.
  dispatcher.set_fault_observer([root = *data_root](const std::string& description) {
    record_internal_fault(root, describe_fault(description));
  });
  return {};
}

void diagnostics_exit(App& app) noexcept {
  try {
    if (auto data_root = app.data_root()) {
      remove_running_marker(*data_root);
    }
  } catch (...) {
    // The exit handler never fails.
  }
}

}  // namespace quilmora
