/*
 * Implements two small commands and registers them, with launcher_status, to run inline without
 * arguments; each failure becomes the command's error text.
 */
#include "app/launcher/launcher_commands.hpp"

#include <system_error>

#include "app/commands/app_config.hpp"
#include "app/launcher/launcher_status.hpp"
#include "app/os/platform.hpp"

namespace quilmora {
namespace {

CommandResult launcher_version(App&, const CommandCall&) {
  return OrderedJson(std::string(config::k_version));
}

CommandResult open_game_folder(App& app, const CommandCall&) {
  auto root = app.data_root();
  if (!root) {
    return fail(root.error());
  }
  // A folder that already exists is no error here, so this only matters when the player has
  // deleted it. It must come before the opener, which needs a folder to show.
  std::error_code error;
  std::filesystem::create_directories(*root, error);
  if (error) {
    return fail(error.message());
  }
  if (auto started = os::start_folder_opener(*root); !started) {
    return fail("Не удалось открыть папку игры: " + started.error());
  }
  return OrderedJson(root->string());
}

}  // namespace

void register_launcher_commands(CommandRegistry& registry) {
  registry.add({"launcher_version", CommandMode::Inline, {}, launcher_version});
  registry.add({"open_game_folder", CommandMode::Inline, {}, open_game_folder});
  registry.add({"launcher_status", CommandMode::Inline, {}, launcher_status});
}

}  // namespace quilmora
