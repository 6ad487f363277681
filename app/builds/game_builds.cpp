/*
 * Holds one constant entry per game build, created on first use and alive until the program ends,
 * so references and pointers to it may be kept. Lookup by name hands out these same objects, and
 * build_root_of() turns an entry's folder into a path.
 */
#include "app/builds/game_builds.hpp"

#include "app/builds/update_channel.hpp"

namespace quilmora {

const GameBuild& main_game_build() {
  static const GameBuild build{
      .publish_name = "main",
      .site_folder = "wave11",
      .build_dir = "",
      .channel_resource = k_main_channel_resource,
      .identity = std::nullopt,
      .event_channel = "main",
      .skip_download_when_complete = false,
      .platform_profile = false,
      .confirm = false,
      .install_error_prefix = "Обновление не установлено: ",
      .no_version_text = "Активная версия сборки не установлена",
      .log_file = k_game_log_file,
      .joins_server = true,
  };
  return build;
}

// The identity is computed once, when the entry is first asked for.
const GameBuild& skyrend_game_build() {
  static const GameBuild build{
      .publish_name = "skyrend",
      .site_folder = "skyrend",
      .build_dir = "skyrend",
      .channel_resource = k_skyrend_channel_resource,
      .identity = skyrend_build_identity(),
      .event_channel = "skyrend",
      .skip_download_when_complete = true,
      .platform_profile = true,
      .confirm = true,
      .install_error_prefix = "Skyrend не установлена: ",
      .no_version_text = "Сначала скачайте Skyrend 11.0",
      .log_file = k_skyrend_log_file,
      .joins_server = false,
  };
  return build;
}

const GameBuild* game_build_named(std::string_view name) {
  // A new build must be added to this list, or its name will not be found.
  for (const GameBuild* build : {&main_game_build(), &skyrend_game_build()}) {
    if (build->publish_name == name) {
      return build;
    }
  }
  return nullptr;
}

std::filesystem::path build_root_of(const std::filesystem::path& data_root,
                                    const GameBuild& build) {
  // Joining an empty build_dir would add a trailing separator to the path, so the data root is
  // returned unchanged.
  return build.build_dir.empty() ? data_root : data_root / build.build_dir;
}

}  // namespace quilmora
