#pragma once
// The command registry: the one table through which the page reaches every
// native operation, and the dispatcher that runs a call in its command's mode
// and answers it exactly once.
//
// Adding a command: write `CommandResult my_command(App&, const CommandCall&)`
// and add a `CommandSpec` for it in the module's `register_*_commands`
// function, called from `build_command_registry()`
// (app/launcher/command_table.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/app.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

// A command's answer: its JSON value (members in the order written) or the
// user's error text.
using CommandResult = Result<OrderedJson, std::string>;

enum class CommandMode {
  Inline,  // one at a time, in arrival order, on the serial lane
  // One at a time, in arrival order, on a second serial lane for the commands
  // that talk to the Drasl server: a slow server holds up only these, never
  // the inline lane (launching, statuses, recording an error).
  Network,
  Worker,    // on the worker pool
  Blocking,  // on the worker pool, with the body as one job on the blocking pool
};

enum class ArgType {
  String,          // required string
  OptionalString,  // string, null or absent
  UnsignedInt32,   // required integer 0 ..= 4294967295
};

struct ArgSpec {
  std::string key;
  ArgType type;
};

// One call's arguments, already checked against the command's `ArgSpec`s.
class CommandCall {
 public:
  CommandCall(std::string name, Json args) : m_name(std::move(name)), m_args(std::move(args)) {}

  const std::string& name() const { return m_name; }
  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;

  // For a command whose success ends the process (the self-update restart):
  // the call is then left unanswered on purpose.
  void leave_unanswered() const { m_unanswered = true; }
  bool unanswered() const { return m_unanswered; }

 private:
  std::string m_name;
  Json m_args;
  mutable bool m_unanswered = false;
};

using CommandHandler = std::function<CommandResult(App&, const CommandCall&)>;

struct CommandSpec {
  std::string name;
  CommandMode mode;
  std::vector<ArgSpec> args;
  CommandHandler run;
};

class CommandRegistry {
 public:
  void add(CommandSpec spec);
  // Exact, case-sensitive match; nullptr when no command has that name.
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& commands() const { return m_commands; }

 private:
  std::vector<CommandSpec> m_commands;
};

// Checks `args` against `spec` in table order. On failure, the bridge's text
// naming the command and the key.
Result<void, std::string> check_arguments(const CommandSpec& spec, const Json& args);

using CommandReply = std::function<void(CommandResult)>;

// Runs calls. Thread-safe: `dispatch` may be called from any thread.
class CommandDispatcher {
 public:
  CommandDispatcher(const CommandRegistry& registry, App& app);
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  enum class Dispatch { Accepted, UnknownCommand };

  // Starts `name` with `args` (the call's argument object). Returns
  // UnknownCommand, without calling `reply`, when no command has exactly that
  // name. Otherwise `reply` is called exactly once, later, on one of the
  // dispatcher's threads: with the command's result, the bridge's text for a
  // bad argument, or a text describing an abnormal end. The one exception is a
  // command that calls `leave_unanswered()` and succeeds.
  //
  // Calls made before `open()` wait, in order, until it is called: no call is
  // answered before the setup step has returned.
  Dispatch dispatch(std::string name, Json args, CommandReply reply);

  // Lets waiting and later calls run.
  void open();

  // Called with a description whenever a command throws or its blocking job
  // ends abnormally; the diagnostics record an internal fault through it.
  // Set before `open()`.
  void set_fault_observer(std::function<void(const std::string&)> observer);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace quilmora
