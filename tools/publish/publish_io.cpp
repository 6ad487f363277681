/*
 * Shared helpers for publishing: they read small files whole, check base URLs and folder names,
 * encode URL paths, and write files and folders so that they survive a crash. Functions that can
 * fail hand back a text instead of throwing. A version folder is finished elsewhere first, then
 * put_folder_in_place moves it in and flushes the parent folder; it takes over the finished folder
 * and removes it on failure.
 */
#include "tools/publish/publish_io.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "app/os/posix/folder_swap.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/durable_flush.hpp"
#include "core/file_bytes.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"
#include "core/url_policy.hpp"

namespace quilmora::publish {

namespace fs = std::filesystem;

namespace {

// Manifests, signatures, keys, feeds and launch profiles: none comes near
// this, so anything larger is not one of them.
constexpr std::size_t k_text_file_limit = 16 * 1024 * 1024;

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<std::string, std::string> read_text(const fs::path& file) {
  auto bytes = read_file_bytes(file, k_text_file_limit);
  if (!bytes) {
    return fail(bytes.error().display());
  }
  return std::move(*bytes);
}

Result<std::string, std::string> checked_base_url(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  // Checked after the slashes are cut, so the text that passes is exactly the text returned.
  if (auto checked = validate_update_url(base); !checked) {
    return fail("the launcher would refuse the base URL: " + checked.error().display());
  }
  // Paths get appended to the base, so after a "?" or "#" they would no longer be part of the
  // URL's path.
  if (base.find_first_of("?#") != std::string::npos) {
    return fail("the base URL must not carry a query or a fragment: " + base);
  }
  return base;
}

// Works byte by byte and keeps "/" as the separator: "a b/é" in UTF-8 becomes "a%20b/%C3%A9".
std::string url_path_encode(std::string_view path) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(c);
      continue;
    }
    // Where char is signed, a byte such as 0xC3 is negative and would index outside k_hex without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(k_hex[byte >> 4]);
    out.push_back(k_hex[byte & 15]);
  }
  return out;
}

bool plain_relative_folder(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // With "<=", a trailing slash yields one last empty part: for "a/" start reaches 2, the size,
  // and the name is refused.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(wall_clock_now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Result<void, std::string> write_public_file(const fs::path& target, std::string_view text) {
  if (auto written = atomic_write_file(target, text, 0644); !written) {
    return fail(written.error().display());
  }
  return {};
}

// Takes folders as well as files; flushing a folder makes a rename inside it durable.
Result<void, std::string> flush_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || durable_flush(fd.get()) != 0) {
    return fail(errno_text(errno, path.string()));
  }
  return {};
}

Result<void, std::string> put_folder_in_place(const fs::path& finished, const fs::path& target) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link at the target still counts as
  // existing.
  if (!fs::exists(fs::symlink_status(target, error))) {
    if (std::rename(finished.c_str(), target.c_str()) != 0) {
      // Saved first, because the removal below may overwrite errno.
      const int rename_error = errno;
      remove_quietly(finished);
      return fail(errno_text(rename_error, target.string()));
    }
    return flush_path(target.parent_path());
  }
  // What the exchange by renames leaves after a crash between its steps.
  fs::path aside = finished;
  aside += ".aside";
  remove_quietly(aside);
  if (auto exchanged = os::exchange_folders(target, finished); !exchanged) {
    remove_quietly(finished);
    return exchanged;
  }
  // A failure here is reported although the new version is already in place.
  auto flushed = flush_path(target.parent_path());
  // `finished` now holds the version that was replaced.
  remove_quietly(finished);
  return flushed;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace quilmora::publish
