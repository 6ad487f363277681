#include "app/launch/launch_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/accounts/service_config.hpp"
#include "app/accounts/session_store.hpp"
#include "app/builds/installed_version.hpp"
#include "app/builds/running_games.hpp"
#include "app/launch/game_watch.hpp"
#include "app/os/posix/process.hpp"
#include "app/reports/launcher_record.hpp"
#include "app/reports/report_delivery.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"

namespace quilmora {
namespace {

constexpr std::string_view k_not_signed_in = "Сначала войдите в аккаунт drasl";
constexpr std::string_view k_spawn_failed_prefix = "Не удалось запустить Minecraft: ";
constexpr std::string_view k_already_running = "Игра уже запущена";

// Stored for a later flush; never sent now. Failures are dropped.
void record_spawn_failure(const std::filesystem::path& data_root, const LaunchProfile& profile,
                          const std::string& java, const std::string& system_text) {
  Json context = Json::object();
  context["java"] = java;
  ErrorRecordDetails details;
  details.summary = "Не удалось запустить Java";
  details.log_excerpt = system_text;
  details.context_json = context.dump(-1, ' ', false, Json::error_handler_t::replace);
  ErrorRecord record = error_record("launcher", "error", "process_spawn", "launch",
                                    profile.pack_version, std::move(details));
  if (auto history = open_error_history(data_root)) {
    (void)history->record(record);
  }
}

Result<std::uint32_t, std::string> launch_claimed(App& app, const GameBuild& build) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(data_root.error());
  }
  const std::filesystem::path build_root = build_root_of(*data_root, build);
  auto version_root = active_version_root(build_root);
  if (!version_root) {
    return fail(std::string(build.no_version_text));
  }
  auto profile = load_launch_profile(*version_root);
  if (!profile) {
    return fail(profile.error());
  }
  return launch_profile(app, *data_root, *version_root, *profile, build);
}

// With the build's slot claimed: when a game that an earlier run of the
// launcher started still runs, this run watches it from now on (the page
// hears when it ends) and the slot stays held for it. False when there is
// none.
bool adopt_recorded_game(App& app, const GameBuild& build) {
  auto data_root = app.data_root();
  if (!data_root) {
    return false;
  }
  const auto game = recorded_game(build_root_of(*data_root, build));
  if (!game) {
    return false;
  }
  GameWatch watch;
  watch.pid = game->pid;
  watch.adopted_started = game->started;
  watch.data_root = *data_root;
  watch.build = &build;
  watch.events = &app.platform();
  set_game_slot_pid(build, game->pid);
  if (!start_game_watch(std::move(watch))) {
    release_game_slot(build);
  }
  return true;
}

// One game a build: the slot is held from here until the game's watch sees it
// end, and freed at once when nothing was started.
Result<std::uint32_t, std::string> launch_build(App& app, const GameBuild& build) {
  if (!claim_game_slot(build)) {
    return fail(std::string(k_already_running));
  }
  if (adopt_recorded_game(app, build)) {
    return fail(std::string(k_already_running));
  }
  auto launched = launch_claimed(app, build);
  if (!launched) {
    release_game_slot(build);
  }
  return launched;
}

CommandResult as_command_result(Result<std::uint32_t, std::string> launched) {
  if (!launched) {
    return fail(launched.error());
  }
  return OrderedJson(*launched);
}

}  // namespace

Result<std::uint32_t, std::string> launch_profile(App& app, const std::filesystem::path& data_root,
                                                  const std::filesystem::path& version_root,
                                                  const LaunchProfile& profile,
                                                  const GameBuild& build) {
  auto session = stored_session(app);
  if (!session) {
    return fail(session.error());
  }
  if (!session->has_value()) {
    return fail(std::string(k_not_signed_in));
  }
  const StoredSession& signed_in = **session;

  const std::filesystem::path diagnostics = diagnostics_dir(data_root);
  std::error_code error;
  std::filesystem::create_directories(diagnostics, error);
  if (error) {
    return fail(error.message());
  }
  const std::filesystem::path log_path = diagnostics / build.log_file;

  std::optional<std::string> server_address;
  if (build.joins_server) {
    auto config = service_config(app);
    if (!config) {
      return fail(config.error());
    }
    server_address = config->server_address;
  }
  const GameCommand command = game_command(profile, signed_in, version_root, server_address);

  UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log.get() < 0) {
    return fail(errno_text(errno));
  }
  // A second descriptor on the same open file: output and errors share one
  // offset, so their lines interleave as the game writes them.
  UniqueFd log_for_errors(fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
  if (log_for_errors.get() < 0) {
    return fail(errno_text(errno));
  }

  os::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  request.working_directory = command.working_directory;
  request.stdout_fd = log.get();
  request.stderr_fd = log_for_errors.get();
  auto pid = os::spawn_process(request);
  if (!pid) {
    record_spawn_failure(data_root, profile, command.program, pid.error());
    return fail(std::string(k_spawn_failed_prefix) + pid.error());
  }

  GameWatch watch;
  watch.pid = *pid;
  watch.data_root = data_root;
  watch.working_directory = command.working_directory;
  watch.log_path = log_path;
  watch.profile = profile;
  watch.access_token = signed_in.access_token;
  watch.build = &build;
  watch.events = &app.platform();
  set_game_slot_pid(build, *pid);
  record_started_game(build_root_of(data_root, build), *pid);
  // A watch that cannot start leaves the game running unwatched; the launch
  // itself succeeded. Nobody would free the slot then, so it is freed here.
  if (!start_game_watch(std::move(watch))) {
    release_game_slot(build);
  }
  return static_cast<std::uint32_t>(*pid);
}

CommandResult launch_game(App& app, const CommandCall& /*call*/) {
  return as_command_result(launch_build(app, main_game_build()));
}

CommandResult launch_skyrend(App& app, const CommandCall& /*call*/) {
  return as_command_result(launch_build(app, skyrend_game_build()));
}

void register_launch_commands(CommandRegistry& registry) {
  registry.add({"launch_game", CommandMode::Inline, {}, launch_game});
  registry.add({"launch_skyrend", CommandMode::Inline, {}, launch_skyrend});
}

}  // namespace quilmora
