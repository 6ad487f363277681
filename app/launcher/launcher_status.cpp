/*
 * Gathers the status answer from the data root, the main build's files, the error history and the
 * service configuration. The steps run in that order and the first failure ends the call, so an
 * answer is either complete or an error. A missing active version is part of a normal answer and
 * shows as null.
 */
#include "app/launcher/launcher_status.hpp"

#include <system_error>

#include "app/accounts/service_config.hpp"
#include "app/builds/game_builds.hpp"
#include "app/builds/installed_version.hpp"
#include "app/reports/report_delivery.hpp"
#include "app/reports/running_marker.hpp"
#include "core/utf8_text.hpp"
#include "core/version_store.hpp"

namespace quilmora {
namespace {

constexpr std::uint32_t k_counted_errors = 200;

OrderedJson active_json(const std::filesystem::path& build_root) {
  auto active = read_active_version(build_root);
  if (!active) {
    return nullptr;
  }
  OrderedJson out = OrderedJson::object();
  out["current"] = active->current;
  out["previous"] = active->previous ? OrderedJson(*active->previous) : OrderedJson(nullptr);
  out["confirmed"] = active->confirmed;
  return out;
}

// Without an active version there is no folder to look in, so the answer is false. A directory
// under the profile's name does not count as a profile.
bool profile_ready(const std::filesystem::path& build_root) {
  const auto version_root = active_version_root(build_root);
  if (!version_root) {
    return false;
  }
  // With the error code passed in, a failed lookup reads as false instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(*version_root / k_launch_profile_file, error);
}

}  // namespace

CommandResult launcher_status(App& app, const CommandCall& /*call*/) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(data_root.error());
  }
  // The status speaks of the main build.
  const std::filesystem::path build_root = build_root_of(*data_root, main_game_build());
  OrderedJson active = active_json(build_root);

  std::size_t error_count = 0;
  {
    // The block closes over the history, so it is released before the remaining steps run.
    auto history = open_error_history(*data_root);
    if (!history) {
      return fail(history.error());
    }
    auto recent = history->recent(k_counted_errors);
    if (!recent) {
      return fail(recent.error().display());
    }
    error_count = recent->size();
  }
  const bool ready = profile_ready(build_root);

  auto config = service_config(app);
  if (!config) {
    return fail(config.error());
  }

  OrderedJson status = OrderedJson::object();
  // A path's native bytes need not be valid UTF-8, which JSON text requires.
  status["data_root"] = utf8_lossy(data_root->native());
  status["active"] = std::move(active);
  status["profile_ready"] = ready;
  status["error_count"] = error_count;
  status["server_address"] = config->server_address;
  status["previous_run_unclean"] = previous_run_unclean();
  return status;
}

}  // namespace quilmora
