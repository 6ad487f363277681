#pragma once
// Downloading build artifacts to disk, with the page's progress events.
//
// Everything here runs on the blocking worker thread of an install command.
// The body is streamed through one 1 MiB buffer, so memory use does not grow
// with the file. Progress goes to the page as "download-progress" events
// through the platform's event sink.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/app.hpp"
#include "app/net/http_client.hpp"
#include "core/crypto.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quilmora {

// The largest artifact accepted, declared or received: 8 GiB.
inline constexpr std::uint64_t k_largest_artifact = 8ULL * 1024 * 1024 * 1024;
// One read of the body fills at most this much of the buffer.
inline constexpr std::size_t k_download_buffer_bytes = 1024 * 1024;
// A progress event goes out each time the running total reaches or crosses a
// multiple of this.
inline constexpr std::uint64_t k_progress_step = 16ULL * 1024 * 1024;

inline constexpr std::string_view k_download_progress_event = "download-progress";
inline constexpr std::string_view k_artifact_too_large = "Артефакт превышает допустимый размер";

// The declared length from a raw "content-length" value: visible ASCII only,
// an unsigned 64-bit decimal with an optional leading "+". Anything else
// (empty, a lone sign, "-", a non-digit, an overflow) is no declared length.
std::optional<std::uint64_t> parse_content_length(std::string_view raw);

// Bytes of the whole install, across its parallel downloads: what was
// fetched so far and what is to be fetched (reused files excluded). Appended
// to each progress event as `build_downloaded` and `build_total`. Used by the
// one thread that drives the downloads.
struct BuildProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

// The "Range" value that asks for a file from byte `offset` on, and whether a
// "content-range" answer continues exactly there, to the end of the file
// ("bytes <offset>-<end>/<size or *>" with end >= offset, and end the last
// byte when the size is given).
std::string range_from(std::uint64_t offset);
bool continues_at(std::string_view content_range, std::uint64_t offset);

// One file fetched into a part file: written through one 1 MiB buffer,
// hashed as it arrives, with "download-progress" events. A part file of an
// earlier, cut-off download is continued with a Range request; when the
// server answers 200 instead of a matching 206 the file starts again from
// its first byte (and the bytes to fetch grow by what was thrown away).
//
// Owned by the thread that drives the transfer; the events go out from it.
class PartDownload {
 public:
  // `build` (may be null) is shared by the downloads of one install.
  PartDownload(App& app, std::string_view channel, std::filesystem::path part,
               std::uint64_t largest = k_largest_artifact, BuildProgress* build = nullptr);
  PartDownload(const PartDownload&) = delete;
  PartDownload& operator=(const PartDownload&) = delete;

  // Prepares the request for `url` (which must pass the update URL rule),
  // keeping the first `offset` bytes of the part file (0: a new file). Fails
  // with the URL rule's text, or the operating system's when the kept bytes
  // cannot be read.
  Result<void, std::string> begin(std::string_view url, std::uint64_t offset);

  // The request and callbacks to run; valid after begin() until the next.
  http::StreamJob& job() { return m_job; }

  // True when the server answered the Range request with a 206 for another
  // range, or with 416: the file must be fetched again from its first byte.
  bool restart_asked() const { return m_restart; }

  // After the transfer ended well: the last write and the final event. The
  // file is not flushed; the install makes its whole folder durable once.
  // Fails with the operating system's text.
  Result<void, std::string> finish();

  // Bytes in the part file, and their SHA-256 (valid after finish()).
  std::uint64_t size() const { return m_offset + m_written; }
  const std::string& digest() const { return m_digest; }

 private:
  Result<void, std::string> on_head(const http::Response& head);
  Result<void, std::string> on_data(std::string_view chunk);
  Result<void, std::string> open_file(const http::Response& head);
  Result<void, std::string> write_buffer();
  void send_progress();

  App& m_app;
  std::string m_channel;
  std::filesystem::path m_part;
  std::uint64_t m_largest;
  BuildProgress* m_build;
  http::StreamJob m_job;
  // Allocated once, never zero-filled: an install of hundreds of files
  // would otherwise clear a megabyte for each one.
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_filled = 0;
  std::uint64_t m_offset = 0;               // bytes kept from before
  std::optional<std::uint64_t> m_declared;  // the whole file's length, when told
  std::uint64_t m_received = 0;
  std::uint64_t m_written = 0;
  std::optional<Sha256Stream> m_hash;
  std::string m_digest;
  bool m_restart = false;
  UniqueFd m_file;
};

// Fetches `url` (which must pass the update URL rule) into `destination`,
// creating or truncating it (not flushed to stable storage). `channel` is
// the build's text in the progress events ("main" or "skyrend").
//
// Waits under the connect and stall limits of app/net/time_limits.hpp but no
// total limit, so a slow but live download finishes and a stalled one stops.
//
// Fails with the URL rule's text, the client's text (no answer, a status of
// 400 or above, or a time limit that tripped), "Артефакт превышает допустимый размер" (declared
// length over the limit: nothing is created; body grows over it: the partial file stays), or the
// operating system's text. A failure after the file was created leaves it as it is; the install
// removes the whole staging directory.
//
// `client` carries the connection from one artifact to the next; use it from
// this thread only.
Result<void, std::string> download_file(App& app, http::Client& client, std::string_view url,
                                        const std::filesystem::path& destination,
                                        std::string_view channel);

// The same with another largest size than 8 GiB, both for the declared length
// and for the bytes received; tests use it to cross the limit cheaply.
Result<void, std::string> download_file(App& app, http::Client& client, std::string_view url,
                                        const std::filesystem::path& destination,
                                        std::string_view channel, std::uint64_t largest);

// The same on a client of its own.
Result<void, std::string> download_file(App& app, std::string_view url,
                                        const std::filesystem::path& destination,
                                        std::string_view channel);

// Where an artifact is written while it downloads: the destination with its
// extension replaced by "download" (pack.jar -> pack.download; a name without
// extension gets ".download" added).
std::filesystem::path part_file_path(const std::filesystem::path& destination);

}  // namespace quilmora
