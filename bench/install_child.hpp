#pragma once
// The child side of the install benchmarks: one install of the main build
// into a data root, in a process of its own, so a benchmark can time it,
// kill it or read its log. Folders only; events are counted, not sent.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "app/builds/build_update_commands.hpp"
#include "app/commands/app.hpp"
#include "app/net/http_client.hpp"
#include "core/strict_json.hpp"

namespace quilmora::bench {

class BenchPlatform : public Platform {
 public:
  explicit BenchPlatform(std::filesystem::path data) : m_data(std::move(data)) {}
  Result<std::filesystem::path, std::string> data_root() const override { return m_data; }
  Result<std::filesystem::path, std::string> resource_dir() const override { return m_data; }
  void emit_event(std::string_view, const OrderedJson&) override { ++events; }
  void request_restart() override {}
  std::uint64_t events = 0;

 private:
  std::filesystem::path m_data;
};

// A manifest of the main build's channel naming `artifacts`, ready to sign.
inline Json main_build_manifest(const std::string& version, const Json& artifacts) {
  return Json{{"schema", 1},
              {"channel", "stable"},
              {"version", version},
              {"minecraft", "26.2"},
              {"neoforge", "26.2.0.32-beta"},
              {"java", 25},
              {"published_at", "2026-12-15T00:00:00Z"},
              {"artifacts", artifacts}};
}

// Installs the main build into `data`, whose update-channel.json names the
// channel; prints the result and the number of events. 0 on success.
inline int install_child(const std::filesystem::path& data) {
  http::http_global_init();
  BenchPlatform platform(data);
  App app(platform, UpdaterSettings{});
  auto result = install_update(app, CommandCall("install_update", Json::object()));
  if (!result.has_value()) {
    std::cerr << "install failed: " << result.error() << "\n";
    return 1;
  }
  std::cout << result->dump() << " events=" << platform.events << "\n";
  return 0;
}

}  // namespace quilmora::bench
