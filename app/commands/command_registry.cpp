/*
 * Looks up commands by name, checks their JSON arguments and runs them on thread pools. dispatch
 * wraps the reply in a ReplyOnce and holds calls back until open; then a call goes to the pool for
 * its mode, where State::execute checks the arguments, runs the body and sends the result. A
 * blocking command occupies a worker that waits for a second pool. The registry and the App are
 * kept by reference, so both must outlive the dispatcher, and registration must be over before the
 * first dispatch, as the lookup takes no lock.
 */
#include "app/commands/command_registry.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

namespace quilmora {

// Throws when the key is missing or of another type. check_arguments runs first, so only a key
// that the spec does not declare as a string can cause it.
std::string CommandCall::string(std::string_view key) const {
  return m_args.at(std::string(key)).get<std::string>();
}

std::optional<std::string> CommandCall::optional_string(std::string_view key) const {
  const auto found = m_args.find(key);
  if (found == m_args.end() || found->is_null()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::uint32_t CommandCall::u32(std::string_view key) const {
  return m_args.at(std::string(key)).get<std::uint32_t>();
}

void CommandRegistry::add(CommandSpec spec) {
  m_commands.push_back(std::move(spec));
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
  const auto found = std::find_if(m_commands.begin(), m_commands.end(),
                                  [&](const CommandSpec& spec) { return spec.name == name; });
  return found == m_commands.end() ? nullptr : &*found;
}

namespace {

// An integer (not a fraction, string or boolean) within 0 ..= 2^32 - 1.
bool is_u32(const Json& value) {
  // Unsigned values are tested first, since 2^63 and above would not fit the int64_t read further
  // down.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= 0xffffffffULL;
  }
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    return number >= 0 && number <= 0xffffffffLL;
  }
  return false;
}

}  // namespace

Result<void, std::string> check_arguments(const CommandSpec& spec, const Json& args) {
  if (!args.is_object()) {
    return fail("invalid args for command `" + spec.name + "`: expected an object of arguments");
  }
  // Only declared arguments are looked at, so extra keys pass without an error.
  for (const ArgSpec& arg : spec.args) {
    const auto found = args.find(arg.key);
    const bool present = found != args.end();
    auto refuse = [&](std::string_view expected) {
      return fail(
          "invalid args `" + arg.key + "` for command `" + spec.name + "`: " +
          (present ? "expected " + std::string(expected) : std::string("missing required key")));
    };
    switch (arg.type) {
      case ArgType::String:
        if (!present || !found->is_string()) {
          return refuse("a string");
        }
        break;
      case ArgType::OptionalString:
        if (present && !found->is_null() && !found->is_string()) {
          return refuse("a string or null");
        }
        break;
      case ArgType::UnsignedInt32:
        if (!present || !is_u32(*found)) {
          return refuse("an unsigned 32-bit integer");
        }
        break;
    }
  }
  return {};
}

namespace {

// Answers a call exactly once. A reply that was never sent (the command's job
// vanished) is answered on destruction, so the page never waits forever.
class ReplyOnce {
 public:
  ReplyOnce(std::string name, CommandReply reply)
      : m_name(std::move(name)), m_reply(std::move(reply)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    if (!m_done.exchange(true)) {
      call(fail("command `" + m_name + "` ended without an answer"));
    }
  }

  void send(CommandResult result) {
    // exchange returns the old value, so of two racing calls only the one that sees false gets to
    // answer.
    if (!m_done.exchange(true)) {
      call(std::move(result));
    }
  }
  // Marks the call as done without answering, so that the destructor stays silent too.
  void abandon() { m_done = true; }

 private:
  void call(CommandResult result) noexcept {
    try {
      m_reply(std::move(result));
    } catch (...) {
      // A transport that cannot deliver has nobody left to tell.
    }
  }

  std::string m_name;
  CommandReply m_reply;
  std::atomic<bool> m_done{false};
};

// A pool whose threads start on first use, up to `max_threads`.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads) : m_max_threads(max_threads) {}
  ~TaskPool() { stop(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    // A thread is added only while none is idle and the limit is not reached. It takes the task
    // from the queue itself, once this lock is released.
    if (m_idle == 0 && m_threads.size() < m_max_threads) {
      m_threads.emplace_back([this] { run(); });
    } else {
      m_wake.notify_one();
    }
  }

  // Tasks already queued are still run before the threads end. A second call finds no threads, so
  // the destructor may follow an explicit stop. A task must not call this, as its thread would
  // join itself.
  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    m_threads.clear();
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idle;
      m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      --m_idle;
      if (m_tasks.empty()) {
        return;  // stopping, and nothing left to do
      }
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      // The lock is released so that other threads can post and take tasks meanwhile. An exception
      // leaving a task would end the program, so the tasks posted here keep theirs in.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::size_t m_max_threads;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct CommandDispatcher::State {
  State(const CommandRegistry& registry_in, App& app_in) : registry(registry_in), app(app_in) {}

  const CommandRegistry& registry;
  App& app;
  std::mutex mutex;
  bool open = false;
  std::vector<std::function<void()>> waiting;  // calls made before open()
  std::function<void(const std::string&)> fault_observer;
  // The serial lanes for inline and network commands, the workers and the
  // blocking pool.
  TaskPool inline_lane{1};
  TaskPool network_lane{1};
  TaskPool workers{4};
  TaskPool blocking{8};

  TaskPool& pool_for(CommandMode mode) {
    switch (mode) {
      case CommandMode::Inline:
        return inline_lane;
      case CommandMode::Network:
        return network_lane;
      case CommandMode::Worker:
      case CommandMode::Blocking:
        break;
    }
    // Blocking commands start on a worker too; run_body passes the body on to the blocking pool.
    return workers;
  }

  void report_fault(const std::string& description) noexcept {
    try {
      if (fault_observer) {
        fault_observer(description);
      }
    } catch (...) {
      // Diagnostics never get in the way.
    }
  }

  // Runs the command on the current thread and answers. noexcept: nothing
  // escapes into the pool.
  void execute(const CommandSpec& spec, Json args,
               const std::shared_ptr<ReplyOnce>& reply) noexcept {
    try {
      if (auto checked = check_arguments(spec, args); !checked) {
        reply->send(fail(std::move(checked).error()));
        return;
      }
      CommandCall call(spec.name, std::move(args));
      CommandResult result = run_body(spec, call);
      // An error is still sent for an unanswered call; only a success stays silent.
      if (call.unanswered() && result.has_value()) {
        reply->abandon();
        return;
      }
      reply->send(std::move(result));
    } catch (...) {
      // A body that throws "boom" outside blocking mode is answered with "failed: internal error:
      // boom"; run_body has already dealt with blocking ones.
      const std::string what = describe_exception(std::current_exception());
      report_fault("command `" + spec.name + "` failed: " + what);
      reply->send(fail("command `" + spec.name + "` failed: internal error: " + what));
    }
  }

  CommandResult run_body(const CommandSpec& spec, const CommandCall& call) {
    if (spec.mode != CommandMode::Blocking) {
      return spec.run(app, call);
    }
    // The whole body is one job on the blocking pool; this worker waits for
    // it and turns an abnormal end into a text.
    auto job = std::make_shared<std::packaged_task<CommandResult()>>(
        [this, &spec, &call] { return spec.run(app, call); });
    std::future<CommandResult> done = job->get_future();
    // std::function needs a copyable target and a packaged_task is not copyable, hence the
    // shared_ptr.
    blocking.post([job] { (*job)(); });
    try {
      // The job holds spec and call by reference, so this method must not return before the job
      // has finished.
      return done.get();
    } catch (...) {
      const std::string what = describe_exception(std::current_exception());
      report_fault("blocking job of `" + spec.name + "` ended abnormally: " + what);
      return fail("command `" + spec.name + "` ended abnormally: " + what);
    }
  }
};

CommandDispatcher::CommandDispatcher(const CommandRegistry& registry, App& app)
    : m_state(std::make_unique<State>(registry, app)) {}

CommandDispatcher::~CommandDispatcher() {
  // The workers stop before the blocking pool because a running worker may still post to it and
  // wait. Calls still held in `waiting` never run; their ReplyOnce answers them when State is
  // destroyed.
  m_state->inline_lane.stop();
  m_state->network_lane.stop();
  m_state->workers.stop();
  m_state->blocking.stop();
}

void CommandDispatcher::set_fault_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(m_state->mutex);
  m_state->fault_observer = std::move(observer);
}

CommandDispatcher::Dispatch CommandDispatcher::dispatch(std::string name, Json args,
                                                        CommandReply reply) {
  const CommandSpec* spec = m_state->registry.find(name);
  if (spec == nullptr) {
    // The reply is not used in this case, so the caller has to answer.
    return Dispatch::UnknownCommand;
  }
  auto once = std::make_shared<ReplyOnce>(name, std::move(reply));
  State* state = m_state.get();
  // args is moved out when this runs, so it may be called only once.
  auto start = [state, spec, args = std::move(args), once]() mutable {
    TaskPool& pool = state->pool_for(spec->mode);
    pool.post([state, spec, args = std::move(args), once]() mutable {
      state->execute(*spec, std::move(args), once);
    });
  };
  std::lock_guard lock(m_state->mutex);
  if (!m_state->open) {
    m_state->waiting.push_back(std::move(start));
  } else {
    start();
  }
  return Dispatch::Accepted;
}

void CommandDispatcher::open() {
  std::lock_guard lock(m_state->mutex);
  m_state->open = true;
  // Each start only queues work, so the lock is held briefly. A dispatch made meanwhile waits for
  // it and is queued behind the older calls.
  for (auto& start : m_state->waiting) {
    start();
  }
  m_state->waiting.clear();
}

}  // namespace quilmora
