// The build signing key: made once, read for every publish.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "core/durable_flush.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8_text.hpp"
#include "tools/publish/publish.hpp"
#include "tools/publish/publish_io.hpp"

namespace quilmora::publish {

namespace fs = std::filesystem;

namespace {

// read_secret_key demands exactly this line in front of the key, so it is part of the file format:
// with other words here, key files already made would be refused.
constexpr std::string_view k_secret_key_comment =
    "quilmora-publish Ed25519 secret key: keep it private, never publish it";

// The size is passed along because key bytes may include zeros, which would end a plain C string
// early.
std::string bytes_text(const auto& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// 32 key bytes in standard Base64, surrounding white space ignored.
using KeyBytes = std::array<std::uint8_t, 32>;
std::optional<KeyBytes> decode_key(std::string_view text) {
  auto bytes = base64_decode_strict(trim_white_space(text));
  // The length is checked before the copy, because std::copy into the fixed array has no bound of
  // its own. A 32-byte key is 44 Base64 characters.
  if (!bytes || bytes->size() != KeyBytes().size()) {
    return std::nullopt;
  }
  KeyBytes key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Writes `text` to a new file `temporary`, private (0600) from the start and
// durable before it is linked anywhere.
Result<void, std::string> write_private_file(const fs::path& temporary, std::string_view text) {
  // O_EXCL refuses a name that already exists, so a leftover temporary file makes this fail
  // instead of being reused, and O_NOFOLLOW refuses a link in its place.
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return fail(errno_text(errno, temporary.string()));
  }
  // fchmod: a umask or an inherited default ACL must not widen the mode.
  int error = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  // Each step runs only while error is still 0, so the first failure is the one reported.
  if (auto written = error == 0 ? fd.write_all(text) : Result<void, int>(); !written) {
    error = written.error();
  }
  // close can report a failed write too, so the key counts as written only after it succeeds.
  if (error == 0 && (durable_flush(fd.get()) != 0 || fd.close() != 0)) {
    error = errno;
  }
  // Removing the partial file also frees its name, which O_EXCL needs on the next attempt.
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(errno_text(error, temporary.string()));
  }
  return {};
}

// Puts the finished `temporary` at `target` with link(), which never replaces
// an existing file: a key that appeared meanwhile is kept, and a reader never
// sees half a key.
Result<void, std::string> link_into_place(const fs::path& temporary, const fs::path& target) {
  const int linked = ::link(temporary.c_str(), target.c_str());
  // Saved at once, because the unlink below may change errno.
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    return fail(errno_text(link_error, target.string()));
  }
  // A bare file name has an empty parent path, which stands for the current folder. The folder is
  // flushed so that the new name itself survives a crash.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  return flush_path(folder);
}

}  // namespace

Result<Ed25519PublicKey, std::string> make_key_pair(const fs::path& secret_key,
                                                    const fs::path& public_key) {
  std::error_code error;
  for (const fs::path& file : {secret_key, public_key}) {
    // symlink_status looks at the name itself, so even a link that points nowhere counts as
    // existing.
    if (fs::exists(fs::symlink_status(file, error))) {
      return fail(file.string() + " already exists; a key is never overwritten");
    }
  }
  auto seed = ed25519_generate_seed();
  // Without a seed the key stays empty too, so one test covers both failures, and *seed may be
  // read once key is set.
  auto key = seed ? ed25519_public_key(*seed) : std::nullopt;
  if (!key) {
    return fail(std::string("the random source failed; no key was made"));
  }
  const std::string secret_text =
      std::string(k_secret_key_comment) + "\n" + base64_encode(bytes_text(*seed)) + "\n";
  const fs::path temporary = secret_key.string() + ".new";
  if (auto written = write_private_file(temporary, secret_text); !written) {
    return fail(written.error());
  }
  // The secret key goes first: if it cannot be placed, no public key file is written that would
  // have no secret key to match.
  if (auto placed = link_into_place(temporary, secret_key); !placed) {
    return fail(placed.error());
  }
  if (auto saved = write_public_file(public_key, base64_encode(bytes_text(*key)) + "\n"); !saved) {
    return fail(saved.error());
  }
  return *key;
}

Result<Ed25519Seed, std::string> read_secret_key(const fs::path& file) {
  auto text = read_text(file);
  if (!text) {
    return fail(text.error());
  }
  const std::string prefix = std::string(k_secret_key_comment) + "\n";
  std::optional<Ed25519Seed> seed;
  // The key text is decoded only behind the exact first line, so a public key file, which has no
  // such line, is not taken for a secret key.
  if (text->starts_with(prefix)) {
    seed = decode_key(std::string_view(*text).substr(prefix.size()));
  }
  if (!seed) {
    return fail(file.string() + " is not a secret key made by quilmora-publish keygen");
  }
  return *seed;
}

Result<Ed25519PublicKey, std::string> read_public_key(const fs::path& file) {
  auto text = read_text(file);
  auto key = text ? decode_key(*text) : std::nullopt;
  // A file that cannot be read also leaves key empty, so this case is reported first with its own
  // cause.
  if (!text) {
    return fail(text.error());
  }
  if (!key) {
    return fail(file.string() +
                " is not an Ed25519 public key (32 bytes in standard Base64, as keygen writes)");
  }
  return *key;
}

}  // namespace quilmora::publish
