#pragma once
// The command line of the loopback devserver:
//   quilmora-devserver [--port N] [--token T] [--resources DIR]
//                      [--updater-endpoint URL] [--updater-pubkey BASE64]

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quilmora::devserver {

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // empty: a random one is made at start
  std::optional<std::filesystem::path> resources;
  std::optional<std::string> updater_endpoint;
  std::optional<std::string> updater_pubkey;
};

// `args` without the program name. Fails with a text naming the bad option.
// An option given twice is refused rather than silently overridden.
Result<Options, std::string> parse_options(const std::vector<std::string>& args);

extern const char* const k_usage;

// 32 hex digits from the operating system's random source.
Result<std::string, std::string> random_token();

}  // namespace quilmora::devserver
