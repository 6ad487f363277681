#pragma once
// Downloading one build artifact to disk, with the page's progress events.
//
// Everything here runs on the blocking worker thread of an install command.
// The body is streamed through one 1 MiB buffer, so memory use does not grow
// with the file. Progress goes to the page as "download-progress" events
// through the platform's event sink.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/app.hpp"
#include "app/net/http_client.hpp"
#include "core/result.hpp"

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

// Fetches `url` (which must pass the update URL rule) into `destination`,
// creating or truncating it, and flushes it to stable storage. `channel` is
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
