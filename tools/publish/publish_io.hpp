#pragma once
// What the publisher's commands share: reading back what they wrote, the
// rules for the addresses they make, and putting finished files in place
// durably. Internal to quilmora-publish; the commands are in publish.hpp.
//
// Failures are English texts naming the file or the address. Single-threaded
// use.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quilmora::publish {

// A file the tool reads back (manifest, signature, key, feed, profile),
// whole; anything over 16 MiB is refused as none of them.
Result<std::string, std::string> read_text(const std::filesystem::path& file);

// `base_url` without trailing slashes, refused unless the launcher's URL rule
// accepts it and it carries no query or fragment.
Result<std::string, std::string> checked_base_url(std::string_view base_url);

// Percent-encodes everything of a '/' separated path but the unreserved
// characters of RFC 3986, so every file name makes one valid URL.
std::string url_path_encode(std::string_view path);

// A relative, '/' separated name without empty, "." or ".." components.
bool plain_relative_folder(std::string_view name);

// The current time, UTC, as "2026-01-31T12:00:00Z", from the process clock.
std::string utc_now();

// Writes `text` as a world-readable file that appears whole or not at all.
Result<void, std::string> write_public_file(const std::filesystem::path& target,
                                            std::string_view text);

// Flushes one file or folder to stable storage through core's durable flush,
// so that a rename that follows publishes finished bytes, and a rename that
// happened survives a power cut.
Result<void, std::string> flush_path(const std::filesystem::path& path);

// Moves the finished folder `finished` to `target`. An existing `target` is
// exchanged with it, never removed first, so a reader always finds one
// whole version there; the old one is then removed. `finished` is gone
// afterwards, on success or failure.
Result<void, std::string> put_folder_in_place(const std::filesystem::path& finished,
                                              const std::filesystem::path& target);

// Runs `command` and turns an exception that escapes it (from the file
// system or the JSON writer) into a failure after `what` and ": ", so none
// leaves the tool's functions.
template <typename Command>
auto without_exceptions(std::string_view what, Command&& command) -> decltype(command()) {
  try {
    return command();
  } catch (const std::exception& failure) {
    return fail(std::string(what) + ": " + failure.what());
  }
}

// Removes a file or a folder tree; a failure only leaves it behind.
void remove_quietly(const std::filesystem::path& path);

}  // namespace quilmora::publish
