#pragma once
// The process-wide fault hook: an internal fault of the launcher's own code
// becomes an error record (phase "panic", severity "critical") before the
// fault takes its usual course. Faults are std::terminate, an exception that
// escapes a command (the dispatcher reports it) and one that escapes a thread
// entry point of the launcher.
//
// The record is only stored, Queued: the next flush sends it.

#include <filesystem>
#include <string>
#include <string_view>

namespace quilmora {

// The event kind of an internal fault; no other event uses it.
inline constexpr std::string_view k_internal_fault_kind = "internal_fault";

// Stores an internal-fault record with `report` (where and what) as its log
// excerpt in the history under `data_root`. Every failure is ignored. Any
// thread.
void record_internal_fault(const std::filesystem::path& data_root,
                           std::string_view report) noexcept;

// A fault report: `context` (what happened), the current exception's type
// and message when there is one (inside a catch block or a terminate
// handler), and where the program was (a backtrace).
std::string describe_fault(std::string_view context) noexcept;

// Installs the terminate handler that records the fault under `data_root`
// and then calls the handler installed before it. Installing again only
// changes the data root, so the chain never loops. Call from the setup step.
void install_fault_hook(std::filesystem::path data_root);

// Runs `body` as a thread entry point of the launcher: an exception that
// escapes it is recorded as an internal fault under `data_root` instead of
// ending the process.
template <typename Body>
void run_guarded(const std::filesystem::path& data_root, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    record_internal_fault(data_root, describe_fault("exception escaped a launcher thread"));
  }
}

}  // namespace quilmora
