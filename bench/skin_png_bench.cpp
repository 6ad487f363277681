// Peak memory and time of cleaning hostile skin pictures, each beside a
// baseline measured in the same run: every input is cleaned in a child
// process of its own, and the child's peak resident size (getrusage) is
// compared with that of a baseline child that gets the same input and does
// everything but the cleaning. The difference is what the cleaning cost.
// Run: build/<dir>/bench/skin_png_bench

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/skins/skin_png.hpp"

namespace {

using namespace quilmora;

// Largest peak any input up to the size limit may add, and the time it may
// take, on a loaded machine.
constexpr long k_goal_peak_kb = 16 * 1024;
constexpr double k_goal_ms = 1000;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

std::string deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), data.size(), 9) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

const std::string k_signature = "\x89PNG\r\n\x1a\n";

std::string header_chunk() {
  std::string ihdr;
  put_u32(ihdr, 64);
  put_u32(ihdr, 64);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, not interlaced
  return chunk("IHDR", ihdr);
}

std::string image_chunks() {
  std::string raw;
  for (int y = 0; y < 64; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < 64; ++x) {
      raw += std::string{static_cast<char>(x * 4), static_cast<char>(y * 4), '\x40', '\xff'};
    }
  }
  return chunk("IDAT", deflate(raw)) + chunk("IEND", "");
}

struct Input {
  const char* name;
  std::string bytes;
};

std::vector<Input> inputs() {
  std::vector<Input> out;
  // Room left for the signature, the header and the image after the filler.
  const std::size_t room = k_max_skin_png_bytes - 8 - 25 - image_chunks().size();
  out.push_back({"valid 64x64 skin", k_signature + header_chunk() + image_chunks()});

  // 44 bytes: a text chunk that declares almost 2 GiB and holds 3 bytes.
  std::string declared = k_signature + header_chunk();
  put_u32(declared, 0x7ffffff0);
  declared += "tEXtabc";
  out.push_back({"44 bytes, text chunk declaring 2 GiB", declared});

  // Critical chunks cut short go to libpng as they are: image data that
  // declares 2 GiB, and an unknown critical chunk that does.
  for (const char* type : {"IDAT", "QUlM"}) {
    std::string cut = k_signature + header_chunk();
    put_u32(cut, 0x7ffffff0);
    cut += type;
    cut += std::string(64, 'x');
    out.push_back({type[0] == 'I' ? "image data declaring 2 GiB, cut short"
                                  : "unknown critical chunk declaring 2 GiB",
                   cut});
  }

  // Compressed text chunks, each inflating to 255 KiB, as many as fit.
  const std::string text =
      chunk("zTXt", std::string("k\0\0", 3) + deflate(std::string(255 * 1024, 'a')));
  std::string flood = k_signature + header_chunk();
  while (flood.size() - 33 + text.size() <= room) {
    flood += text;
  }
  out.push_back({"compressed text chunks up to 1 MiB", flood + image_chunks()});

  // Every kind of ancillary chunk libpng keeps, repeated up to the limit.
  std::string kept = k_signature + header_chunk();
  const std::string kinds = chunk("iTXt", std::string("k\0\0\0\0", 5) + std::string(200, 'v')) +
                            chunk("sPLT", std::string("p\0\x08", 3) + std::string(600, 'e')) +
                            chunk("tEXt", std::string("k\0", 2) + std::string(200, 't'));
  while (kept.size() - 33 + kinds.size() <= room) {
    kept += kinds;
  }
  out.push_back({"kept ancillary chunks up to 1 MiB", kept + image_chunks()});

  // One text chunk as large as the limit allows, really present.
  std::string big = k_signature + header_chunk();
  big += chunk("tEXt", std::string("k\0", 2) + std::string(room - 14, 'x'));
  out.push_back({"one 1 MiB text chunk", big + image_chunks()});

  // Unknown chunks of no size, as many as fit.
  std::string unknown = k_signature + header_chunk();
  while (unknown.size() - 33 + 12 <= room) {
    unknown += chunk("quLm", "");
  }
  out.push_back({"empty unknown chunks up to 1 MiB", unknown + image_chunks()});
  return out;
}

struct Usage {
  long peak_kb;
  double wall_ms;
};

// Runs `body` in a child and returns the child's peak resident size and the
// wall time until it ended.
Usage in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {usage.ru_maxrss, wall};
}

}  // namespace

int main() {
  std::printf("sanitize_skin_png: peak resident size of a child against a baseline child\n");
  std::printf("(goal: at most %ld KB above the baseline and %.0f ms for every input)\n",
              k_goal_peak_kb, k_goal_ms);
  // Load the library code and its tables once in the parent, so both kinds
  // of child start from the same pages.
  (void)sanitize_skin_png(inputs().front().bytes);
  bool all_met = true;
  for (const Input& input : inputs()) {
    volatile std::size_t sink = 0;
    const Usage baseline = in_child([&] {
      std::string copy = input.bytes;  // what the command holds: the bytes it got
      sink = sink + copy.size();
    });
    std::string outcome;
    const Usage measured = in_child([&] {
      std::string copy = input.bytes;
      auto cleaned = sanitize_skin_png(copy);
      sink = sink + (cleaned ? cleaned->size() : cleaned.error().size());
      std::printf("  %-40s %7zu bytes -> %s\n", input.name, input.bytes.size(),
                  cleaned ? "cleaned" : cleaned.error().c_str());
      std::fflush(stdout);
    });
    const long added = measured.peak_kb - baseline.peak_kb;
    const bool met = added <= k_goal_peak_kb && measured.wall_ms < k_goal_ms;
    all_met = all_met && met;
    std::printf("    peak %8ld KB  baseline %8ld KB  added %8ld KB   %8.1f ms  %s\n",
                measured.peak_kb, baseline.peak_kb, added, measured.wall_ms,
                met ? "met" : "MISSED");
  }
  return all_met ? 0 : 1;
}
