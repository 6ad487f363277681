/*
 * Looks up the resource folder, reads and strictly parses the file there, and turns its two
 * strings into settings; a failure at one step passes its text to the next, so one message covers
 * them all.
 */
#include "demo/launcher/demo_updater_settings.hpp"

#include <cstdio>

#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"

namespace quilmora::demo {

UpdaterSettings demo_updater_settings(const Platform& platform) {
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
  // The tests run left to right: a failed parse or a non-object ends the chain before the key
  // lookups, where a missing key reads as null and counts as a wrong shape.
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

}  // namespace quilmora::demo
