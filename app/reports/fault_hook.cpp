/*
 * Turns a std::terminate into a stored error record, then lets the process end as it would have.
 * Installing the hook saves the data root and the earlier handler in one shared state under its
 * mutex. When the handler runs, it copies both out, has the fault described and stored, and passes
 * control to the earlier handler. Describing and storing also work without the hook, and both
 * swallow their own exceptions, since one escaping there would terminate again.
 */
#include "app/reports/fault_hook.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "app/reports/launcher_record.hpp"
#include "app/reports/report_delivery.hpp"

namespace quilmora {
namespace {

// Deeper stacks are cut off here, keeping the innermost frames.
constexpr int k_max_frames = 48;

struct HookState {
  std::mutex mutex;
  std::filesystem::path data_root;
  std::terminate_handler previous = nullptr;
};

// Never destroyed: a fault may happen while static objects are torn down.
HookState& hook_state() {
  static auto* state = new HookState;
  return *state;
}

// Set by the first terminate and never cleared, so at most one record is attempted per process
// through this path.
std::atomic<bool> g_in_hook{false};

std::string demangled(const char* name) {
  int status = 0;
  // The demangler returns a malloc'd buffer, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string backtrace_text() {
  void* frames[k_max_frames];
  const int count = backtrace(frames, k_max_frames);
  // One malloc'd block holds both the pointers and their strings, so only the outer pointer is
  // freed.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  std::string out;
  if (!symbols) {
    return out;
  }
  for (int index = 0; index < count; ++index) {
    out += "\n  ";
    out += symbols.get()[index];
  }
  return out;
}

[[noreturn]] void fault_hook_terminate() {
  std::terminate_handler previous = nullptr;
  std::filesystem::path data_root;
  {
    HookState& state = hook_state();
    // Held just for the copies: recording and the earlier handler run unlocked.
    std::lock_guard lock(state.mutex);
    previous = state.previous;
    data_root = state.data_root;
  }
  // A second fault inside the hook goes straight on to the usual course.
  if (!g_in_hook.exchange(true)) {
    record_internal_fault(data_root, describe_fault("terminate called"));
  }
  if (previous != nullptr) {
    previous();
  }
  // Reached when there is no earlier handler or when it returns.
  std::abort();
}

}  // namespace

std::string describe_fault(std::string_view context) noexcept {
  try {
    std::string out(context);
    if (std::current_exception()) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      out += "\nexception of type '" +
             (type != nullptr ? demangled(type->name()) : std::string("unknown")) + "'";
      // Rethrowing is how the message is reached. For a thrown int the type line reads 'int' and
      // no message follows.
      try {
        throw;
      } catch (const std::exception& error) {
        out += ": ";
        out += error.what();
      } catch (...) {
      }
    }
    out += "\nbacktrace:";
    out += backtrace_text();
    return out;
  } catch (...) {
    return "internal fault";
  }
}

void record_internal_fault(const std::filesystem::path& data_root,
                           std::string_view report) noexcept {
  try {
    ErrorRecord record = error_record(
        "launcher", "critical", k_internal_fault_kind, "panic", "launcher",
        ErrorRecordDetails{"Внутренняя ошибка лаунчера", std::string(report), "", std::nullopt});
    if (auto history = open_error_history(data_root)) {
      (void)history->record(record);
    }
  } catch (...) {
    // Diagnostics never get in the way, least of all while handling a fault.
  }
}

void install_fault_hook(std::filesystem::path data_root) {
  HookState& state = hook_state();
  std::lock_guard lock(state.mutex);
  state.data_root = std::move(data_root);
  const std::terminate_handler current = std::get_terminate();
  // Saving the hook as its own predecessor would make it call itself without end.
  if (current != &fault_hook_terminate) {
    state.previous = current;
    std::set_terminate(&fault_hook_terminate);
  }
}

}  // namespace quilmora
