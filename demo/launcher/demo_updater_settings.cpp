// The demo bundle's updater settings: the demo community's release feed and
// minisign key, which demo/setup.sh writes into the bundle's resources as
// "demo-updater.json" ({"endpoint": URL, "public_key": Base64}) because the
// demo's address and key are made at setup. Only the demo's launcher reads
// this file; the launcher's own build keeps its compiled-in settings.

#include <cstdio>

#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"
#include "shell/gtk/window_updater_settings.hpp"

namespace quilmora::gtk {

UpdaterSettings window_updater_settings(const Platform& platform) {
  UpdaterSettings settings;
  auto resources = platform.resource_dir();
  Result<std::string, std::string> text = fail(std::string("no resource folder"));
  if (resources) {
    auto bytes = read_file_bytes(*resources / "demo-updater.json", k_small_file_limit);
    text = bytes ? Result<std::string, std::string>(std::move(*bytes))
                 : Result<std::string, std::string>(fail(bytes.error().display()));
  } else {
    text = fail(resources.error());
  }
  auto document = text ? parse_strict_json(*text) : Result<Json, std::string>(fail(text.error()));
  if (!document || !document->is_object() || !(*document)["endpoint"].is_string() ||
      !(*document)["public_key"].is_string()) {
    std::fprintf(stderr, "demo launcher: no demo-updater.json in the resources (%s)\n",
                 document ? "wrong shape" : document.error().c_str());
    return settings;
  }
  settings.endpoints = {(*document)["endpoint"].get<std::string>()};
  settings.public_key = (*document)["public_key"].get<std::string>();
  return settings;
}

}  // namespace quilmora::gtk
