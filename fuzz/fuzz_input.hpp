#pragma once
// The one entry point every fuzz target defines. libFuzzer calls it with each
// generated input; the replay runner (replay_main.cpp) calls it with each file
// of the target's committed corpus. A target returns 0 and reports a broken
// property by abort(), so both drivers see the fault the same way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quilmora::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run on a broken property, naming it.
[[noreturn]] inline void broken(const char* property) {
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

}  // namespace quilmora::fuzz
