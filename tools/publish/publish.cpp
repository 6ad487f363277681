/*
 * Publishes game builds and launcher releases as plain files for a static web server, and makes
 * the signing keys and channel files that go with them. Both publish paths run alike: inputs are
 * checked, the result is built in a dot-named staging folder beside its destination, the
 * launcher's own readers verify it, and a rename puts it in place. The small file that clients
 * fetch first, manifest.json or latest.json, is written last, so that it does not point at files
 * still to come. No state is kept between calls except what lies on disk; failures travel as texts
 * in Result, and the public functions turn exceptions into the same form.
 */
#include "tools/publish/publish.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>

#include "app/builds/profile_step.hpp"
#include "app/builds/runtime_archive.hpp"
#include "app/launch/launch_profile.hpp"
#include "app/os/platform.hpp"
#include "app/self_update/release_feed.hpp"
#include "core/atomic_file.hpp"
#include "core/file_bytes.hpp"
#include "core/minisign.hpp"
#include "core/semver.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"
#include "core/url_policy.hpp"
#include "core/version_store.hpp"
#include "tools/publish/zip_writer.hpp"

// POSIX leaves the declaration of this variable to the program. run_signer passes it on so that
// the signer gets this process's environment.
extern char** environ;

namespace quilmora::publish {
namespace {

namespace fs = std::filesystem;

// Both written and demanded by this code: read_secret_key accepts a file only if it begins with
// exactly this line, so changing the words makes existing key files unreadable.
constexpr std::string_view k_secret_key_comment =
    "quilmora-publish Ed25519 secret key: keep it private, never publish it";

// Takes the number as a parameter, so callers can save errno before a cleanup call changes it and
// still report the original cause.
std::string errno_message(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// Signature and key files end in a newline, which has to go before the text reaches the strict
// Base64 decoder. Text of white space alone becomes empty.
std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// UTC with a literal Z, so the text does not depend on the machine's time zone. With a four-digit
// year it takes 20 characters plus the terminator, well within the buffer.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Flushes a file or folder to stable storage, so that a rename that follows
// publishes finished bytes.
Result<void, std::string> flush_to_disk(const fs::path& path) {
  // A read-only descriptor is enough for fsync, and it is the only kind that can be opened on a
  // folder, so one function serves both.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    return fail(path.string() + ": " + errno_message(errno));
  }
  return {};
}

// Flushes what lies below `root` and then `root` itself, which the iterator does not visit.
// Folders are included because a file's name is stored in its folder, not in the file.
Result<void, std::string> flush_tree(const fs::path& root) {
  std::error_code error;
  // increment(error) reports a failed step through `error`, where ++ would throw; the loop then
  // ends and the test below tells failure from a normal end.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() || it->is_directory()) {
      if (auto flushed = flush_to_disk(it->path()); !flushed) {
        return flushed;
      }
    }
  }
  if (error) {
    return fail(root.string() + ": " + error.message());
  }
  return flush_to_disk(root);
}

// Used for cleanup before and after the work. A path that does not exist is no error for
// remove_all, so callers need not test for it first.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Percent-encodes everything of a '/' separated path but the unreserved
// characters of RFC 3986, so every file name makes one valid URL.
std::string url_path_encode(std::string_view path) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // Made unsigned first, because a plain char may be negative for bytes above 127 and the shift
    // below would then give an index outside k_hex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first, then the low half: a space is byte 0x20 and becomes %20, and a letter of
      // two UTF-8 bytes, C3 A9, becomes %C3%A9. The slash is kept above, so folders stay separate
      // parts of the URL.
      out.push_back(k_hex[byte >> 4]);
      out.push_back(k_hex[byte & 15]);
    }
  }
  return out;
}

// Returns the base in the one form that the URL builders expect: accepted by the launcher's URL
// rules and without a slash at the end, since they add "/" themselves.
Result<std::string, std::string> checked_base_url(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (auto checked = validate_update_url(base); !checked) {
    return fail("the launcher would refuse the base URL: " + checked.error().display());
  }
  // Paths are appended to the base as text, so after a '?' or '#' they would become part of the
  // query or fragment and no longer name a file.
  if (base.find_first_of("?#") != std::string::npos) {
    return fail("the base URL must not carry a query or a fragment: " + base);
  }
  return base;
}

// A relative, '/' separated folder name without "." or ".." components.
bool plain_relative_folder(std::string_view name) {
  // The backslash and the zero byte are refused because they can be read as a separator or as the
  // end of the name elsewhere.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // The <= matters for a trailing slash: "a/" gives the part "a", then start is 2, equal to the
  // size, and the empty last part is refused. "a/b" ends with start at 4, past its size of 3, and
  // passes.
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

// Manifests, signatures, keys, feeds and launch profiles the tool reads back:
// none comes near this, so anything larger is not one of them.
constexpr std::size_t k_text_file_limit = 16 * 1024 * 1024;

Result<std::string, std::string> read_text(const fs::path& file) {
  // The limit is handed to the reader, so an oversized file comes back as an error and not as a
  // cut text.
  auto bytes = read_file_bytes(file, k_text_file_limit);
  if (!bytes) {
    return fail(bytes.error().display());
  }
  return std::move(*bytes);
}

// The platforms a Skyrend version carries a launch profile for, named as in
// "launch-profile.<platform>.json".
constexpr std::string_view k_platforms[] = {"macos-arm64", "linux-x86_64"};

// The running platform's name in that form.
std::string_view this_platform() {
  // Cuts the fixed ends off the file name: launch-profile.linux-x86_64.json leaves linux-x86_64.
  // The name must have that form, because the two removals do not check it.
  std::string_view name = os::platform_launch_profile_name();
  name.remove_prefix(std::string_view("launch-profile.").size());
  name.remove_suffix(std::string_view(".json").size());
  return name;
}

// ---------------------------------------------------------------------------
// Collecting a version's files

struct Planned {
  std::string path;  // the artifact's path
  fs::path file;     // where its bytes are in the published version
};

// The plain files of `source`, skipping the zipped folders, as manifest paths.
// `open_folders` holds the folders being walked, by device and inode: a link
// back into one of them would make the walk endless.
Result<void, std::string> collect_plain_files(const fs::path& source, const fs::path& folder,
                                              const std::vector<fs::path>& zipped,
                                              std::vector<std::string>& paths,
                                              std::vector<std::pair<dev_t, ino_t>>& open_folders) {
  // stat follows links, so a linked folder is known by the folder it leads to. That is what makes
  // the comparison of device and inode find a loop.
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) {
    return fail(folder.string() + ": " + errno_message(errno));
  }
  const std::pair here{folder_info.st_dev, folder_info.st_ino};
  // Only the folders on the way down to this one are in the list, so two links to the same folder
  // side by side are fine and its files are published under both names.
  if (std::find(open_folders.begin(), open_folders.end(), here) != open_folders.end()) {
    return fail(folder.string() + " links back into a folder that holds it");
  }
  open_folders.push_back(here);
  std::error_code error;
  std::vector<fs::path> children;
  // The names are gathered first, so the directory handle is closed before the walk goes deeper
  // and deep trees do not hold one open per level.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    children.push_back(it->path());
  }
  if (error) {
    return fail(folder.string() + ": " + error.message());
  }
  for (const fs::path& child : children) {
    // A comparison of whole paths. It works because both sides are built from the same absolute,
    // normalised `source`.
    if (std::find(zipped.begin(), zipped.end(), child) != zipped.end()) {
      continue;
    }
    struct stat info {};
    // Follows links again: a link to a file counts as that file, and a link that leads nowhere
    // stops the publish with an error.
    if (::stat(child.c_str(), &info) != 0) {
      return fail(child.string() + ": " + errno_message(errno));
    }
    if (S_ISDIR(info.st_mode)) {
      if (auto nested = collect_plain_files(source, child, zipped, paths, open_folders); !nested) {
        return nested;
      }
      continue;
    }
    // Pipes, sockets and devices have no fixed content to hash and publish.
    if (!S_ISREG(info.st_mode)) {
      return fail(child.string() + " is neither a file nor a folder");
    }
    // Lexically: a link is named where it lies, not where it points.
    const std::string path = child.lexically_relative(source).generic_string();
    if (info.st_size == 0) {
      return fail(path + " is empty: the launcher refuses artifacts of size 0");
    }
    paths.push_back(path);
  }
  // Taken off only on success. The error returns above leave the entry in place, which does no
  // harm because the whole walk is given up with them.
  open_folders.pop_back();
  return {};
}

// Builds the JSON in a fixed member order, so the same manifest gives the same text. The names
// must be those the launcher's parser reads; publish_build_unchecked runs that parser on the
// result before anything is made public.
OrderedJson manifest_document(const UpdateManifest& manifest) {
  OrderedJson artifacts = OrderedJson::array();
  for (const Artifact& artifact : manifest.artifacts) {
    artifacts.push_back(OrderedJson{{"path", artifact.path},
                                    {"url", artifact.url},
                                    {"size", artifact.size},
                                    {"sha256", artifact.sha256},
                                    {"side", artifact.side == Side::Both ? "both" : "client"}});
  }
  return OrderedJson{{"schema", manifest.schema},
                     {"channel", manifest.channel},
                     {"version", manifest.version},
                     {"minecraft", manifest.minecraft},
                     {"neoforge", manifest.neoforge},
                     {"java", manifest.java},
                     {"published_at", manifest.published_at},
                     {"artifacts", artifacts}};
}

// What an install does with the files, in a private folder: each artifact is
// checked against the manifest and put in place, archives are unpacked, the
// build's profile step runs and the launch profile is read as a launch would.
Result<void, std::string> install_like_the_launcher(Build build, const UpdateManifest& manifest,
                                                    const std::vector<std::string>& platforms,
                                                    const fs::path& files, const fs::path& trial) {
  std::error_code error;
  fs::create_directories(trial, error);
  if (error) {
    return fail(trial.string() + ": " + error.message());
  }
  for (const Artifact& artifact : manifest.artifacts) {
    // Size and hash are checked on the staged file before it is copied, so a mismatch is reported
    // as the launcher words it.
    if (auto verified = verify_staged_artifact(files, artifact); !verified) {
      return fail(verified.error().display());
    }
    const fs::path target = trial / artifact.path;
    fs::create_directories(target.parent_path(), error);
    // Overwriting is allowed because an archive unpacked earlier in this loop may already have put
    // a file at the same path. If the folder could not be made, the copy fails too, so one test of
    // `error` covers both calls.
    fs::copy_file(files / artifact.path, target, fs::copy_options::overwrite_existing, error);
    if (error) {
      return fail(target.string() + ": " + error.message());
    }
    // Decided by the name alone: a .zip file that lay in the source folder is unpacked just like
    // one made from a --zip folder.
    if (artifact.path.ends_with(".zip")) {
      if (auto unpacked = extract_runtime_archive(target, trial); !unpacked) {
        return fail(artifact.path + ": " + unpacked.error());
      }
    }
  }
  // The main build has one launch-profile.json for every platform, so `platforms` plays no part
  // here.
  if (build == Build::Main) {
    if (auto profile_step = require_launch_profile(trial); !profile_step) {
      return fail(profile_step.error());
    }
    if (auto profile = load_launch_profile(trial); !profile) {
      return fail(profile.error());
    }
    return {};
  }
  // Skyrend: the profile step of each platform the version is for. This
  // platform's is the launcher's own step; another platform's file is put
  // in place the same way, so its profile is read as that launcher reads it.
  for (const std::string& platform : platforms) {
    const std::string name = "launch-profile." + platform + ".json";
    if (name == os::platform_launch_profile_name()) {
      if (auto profile_step = select_platform_profile(trial); !profile_step) {
        return fail(profile_step.error());
      }
    } else {
      if (!fs::is_regular_file(trial / name, error)) {
        return fail("В архиве нет профиля для этой платформы (" + platform + ": " + name + ")");
      }
      // Each round replaces launch-profile.json, so the profile has to be loaded within the same
      // round; after the loop only the last platform's would be left to check.
      fs::copy_file(trial / name, trial / "launch-profile.json",
                    fs::copy_options::overwrite_existing, error);
      if (error) {
        return fail(name + ": " + error.message());
      }
    }
    if (auto profile = load_launch_profile(trial); !profile) {
      return fail(name + ": " + profile.error());
    }
  }
  return {};
}

// The launcher's whole check of a published manifest: signature over the
// bytes as they lie on disk, then the manifest rules for the build.
Result<UpdateManifest, std::string> verify_published(Build build, const fs::path& manifest_file,
                                                     const Ed25519PublicKey& key) {
  // The signature covers these exact bytes. They are kept as read and are not rebuilt from parsed
  // JSON, where a different space or line end would already break the signature.
  auto bytes = read_text(manifest_file);
  if (!bytes) {
    return fail(bytes.error());
  }
  auto signature = read_text(manifest_file.string() + ".sig");
  if (!signature) {
    return fail(signature.error());
  }
  // The signature comes before the parser, so the content of a manifest is looked at only once its
  // signer is known. The trim removes the newline that ends the signature file.
  if (auto verified = verify_manifest_signature(*bytes, trim(*signature), key); !verified) {
    return fail(verified.error().display());
  }
  const BuildIdentity identity = build_identity(build);
  // The manifest must name the build's own minecraft, neoforge and java values, which keeps a
  // validly signed manifest of one build from passing as another's.
  auto manifest =
      parse_and_validate_manifest_for(*bytes, identity.minecraft, identity.neoforge, identity.java);
  if (!manifest) {
    return fail(manifest.error().display());
  }
  return std::move(*manifest);
}

// Runs in three stages: checks that write nothing, then work inside the staging folder, then the
// renames that make the version public. Until the last stage an error return removes the staging
// folder and leaves what is already published alone.
Result<PublishedBuild, std::string> publish_build_unchecked(const BuildOptions& options) {
  auto base = checked_base_url(options.base_url);
  if (!base) {
    return fail(base.error());
  }
  auto seed = read_secret_key(options.secret_key);
  if (!seed) {
    return fail(seed.error());
  }
  // Derived from the secret key and not read from a file, so the read-back below tests the
  // signature against the matching half of this very key.
  auto public_key = ed25519_public_key(*seed);
  if (!public_key) {
    return fail(std::string("the secret key cannot be used"));
  }
  std::error_code error;
  if (!fs::is_directory(options.source, error)) {
    return fail(options.source.string() + " is not a folder");
  }
  // Made absolute and normalised once, because zipped folders are later recognised by comparing
  // paths as text.
  const fs::path source = fs::absolute(options.source).lexically_normal();

  // The identity the publisher names must be the build's: the launcher
  // accepts no other.
  const BuildIdentity identity = build_identity(options.build);
  UpdateManifest manifest;
  manifest.schema = 1;
  manifest.channel = "stable";
  manifest.version = options.version;
  // A value named by the publisher goes into the manifest as given. If it differs from the build's
  // identity, the manifest check below refuses the version, so the option confirms the value and
  // cannot change it.
  manifest.minecraft = options.minecraft.value_or(identity.minecraft);
  manifest.neoforge = options.loader.value_or(identity.neoforge);
  manifest.java = options.java.value_or(identity.java);
  manifest.published_at = options.published_at.value_or(utc_now());
  if (!is_plain_version_name(options.version)) {
    // Checked again below by the manifest rules; here it guards the folder
    // name made from it.
    return fail(
        "the launcher would refuse this version: invalid manifest: target/channel "
        "identity mismatch (version \"" +
        options.version + "\")");
  }

  std::vector<std::string> platforms = options.platforms;
  if (platforms.empty()) {
    platforms.push_back(std::string(this_platform()));
  }
  // Runs for either build, so a misspelt platform is reported even where the main build would not
  // use it.
  for (const std::string& platform : platforms) {
    if (std::find(std::begin(k_platforms), std::end(k_platforms), platform) ==
        std::end(k_platforms)) {
      return fail("unknown platform \"" + platform + "\" (known: macos-arm64, linux-x86_64)");
    }
  }

  std::vector<fs::path> zipped;
  for (const std::string& folder : options.zip_folders) {
    // The name is tested first, so it is joined to `source` only once it is known to hold no "..",
    // leading slash or empty part.
    if (!plain_relative_folder(folder) || !fs::is_directory(source / folder, error)) {
      return fail("--zip " + folder + ": not a folder inside " + source.string());
    }
    // Added in step with options.zip_folders, so index i means the same folder in both lists; the
    // code below relies on that.
    zipped.push_back((source / folder).lexically_normal());
  }
  // Each ordered pair is compared, so nesting is found whichever folder was named first.
  for (std::size_t i = 0; i < zipped.size(); ++i) {
    for (std::size_t j = 0; j < zipped.size(); ++j) {
      const std::string inner = zipped[i].string();
      const std::string outer = zipped[j].string() + "/";
      // The slash added to `outer` limits the match to whole names: "mods/extra" lies inside
      // "mods", while "mods-old" does not begin with "mods/" and is accepted. Without this test a
      // nested folder's files would go into two archives.
      if (i != j && (zipped[i] == zipped[j] || inner.starts_with(outer))) {
        return fail("--zip " + options.zip_folders[i] + " overlaps another zipped folder");
      }
    }
  }
  std::vector<std::string> plain;
  std::vector<std::pair<dev_t, ino_t>> open_folders;
  if (auto collected = collect_plain_files(source, source, zipped, plain, open_folders);
      !collected) {
    return fail(collected.error());
  }

  const fs::path build_dir = options.out / build_folder(options.build);
  const fs::path version_dir = build_dir / options.version;
  // Staging lies beside the final folder, so publishing is a rename within one file system and not
  // a copy that a reader could see half done.
  const fs::path staging = build_dir / (".staging-" + options.version);
  // Tested before anything is written, so a refused run leaves the disk as it found it.
  if (fs::exists(version_dir, error) && !options.force) {
    return fail("version " + options.version + " is already published in " + version_dir.string() +
                "; a published version is never changed silently (--force "
                "replaces it)");
  }
  // Clears what an interrupted run of the same version left behind, so that old files cannot slip
  // into the new version.
  remove_quietly(staging);
  const fs::path files = staging / "files";
  fs::create_directories(files, error);
  if (error) {
    return fail(files.string() + ": " + error.message());
  }

  // Bring the files in: plain files copied, zipped folders packed.
  std::vector<Planned> planned;
  for (const std::string& path : plain) {
    const fs::path target = files / path;
    fs::create_directories(target.parent_path(), error);
    // Without an overwrite option a target that exists is an error, so two sources cannot silently
    // end in one file. The content is copied, so a linked file is published as a file.
    fs::copy_file(source / path, target, error);
    if (error) {
      remove_quietly(staging);
      return fail(path + ": " + error.message());
    }
    planned.push_back({path, target});
  }
  for (std::size_t i = 0; i < zipped.size(); ++i) {
    const std::string path = options.zip_folders[i] + ".zip";
    const fs::path target = files / path;
    // Happens when the source holds both a folder, say mods, and a file mods.zip beside it while
    // --zip mods is given. Both would claim the same artifact path.
    if (fs::exists(target, error)) {
      remove_quietly(staging);
      return fail(path + " is both a file and a zipped folder");
    }
    fs::create_directories(target.parent_path(), error);
    if (auto written = write_zip(target, ZipInput{source, {zipped[i]}}); !written) {
      remove_quietly(staging);
      return fail(written.error());
    }
    planned.push_back({path, target});
  }
  // Directory order differs between machines and runs. Sorting by path makes the artifact list
  // depend only on the files.
  std::sort(planned.begin(), planned.end(),
            [](const Planned& a, const Planned& b) { return a.path < b.path; });

  // The URL repeats the layout on disk, build folder, version, then files/, so a server that
  // serves the output folder at the base URL finds each file. A '+' in the version becomes %2B
  // here but stays '+' in the folder name.
  const std::string files_url = *base + "/" + std::string(build_folder(options.build)) + "/" +
                                url_path_encode(options.version) + "/files/";
  for (const Planned& item : planned) {
    Artifact artifact;
    artifact.path = item.path;
    // Only the URL is encoded. artifact.path keeps the plain name, which is the one used on disk.
    artifact.url = files_url + url_path_encode(item.path);
    artifact.size = fs::file_size(item.file, error);
    auto digest = sha256_file(item.file);
    // file_size reports through `error` and sha256_file through its own result, so both are tested
    // here and the message takes whichever failed.
    if (error || !digest) {
      remove_quietly(staging);
      return fail(item.path + ": " + (error ? error.message() : digest.error().display()));
    }
    artifact.sha256 = std::move(*digest);
    artifact.side = Side::Client;
    manifest.artifacts.push_back(std::move(artifact));
  }

  std::string bytes;
  // dump throws on text that is not UTF-8, which a file name may be. It is caught here and not
  // left to publish_build, because only this function knows the staging folder to remove.
  try {
    bytes = manifest_document(manifest).dump(2) + "\n";
  } catch (const std::exception& failure) {
    remove_quietly(staging);
    return fail("the manifest cannot be written (a file name that is not UTF-8?): " +
                std::string(failure.what()));
  }
  // Signs the complete text with its final newline. From here on `bytes` must not change, since
  // the same string is written to disk twice.
  auto signature = ed25519_sign(bytes, *seed);
  if (!signature) {
    remove_quietly(staging);
    return fail(std::string("signing failed"));
  }
  const std::string signature_text = base64_encode(*signature) + "\n";

  // The launcher's rules on what is about to be published, before it is.
  if (auto valid = parse_and_validate_manifest_for(bytes, identity.minecraft, identity.neoforge,
                                                   identity.java);
      !valid) {
    remove_quietly(staging);
    return fail("the launcher would refuse this version: " + valid.error().display());
  }
  if (manifest.artifacts.empty()) {
    remove_quietly(staging);
    return fail(source.string() + " holds no files");
  }

  // These copies stay in the version's folder, so each version keeps its own signed manifest
  // beside its files. The same two texts are written one level up at the end as the current ones.
  for (const auto& [name, text] :
       {std::pair{"manifest.json", bytes}, std::pair{"manifest.json.sig", signature_text}}) {
    // Mode 0644, so that a web server running as another user can read them.
    if (auto written = atomic_write_file(staging / name, text, 0644); !written) {
      remove_quietly(staging);
      return fail(written.error().display());
    }
  }
  // Read back through the launcher's own verification, then an install in a
  // private folder: a version that does not install is never made public.
  auto verified = verify_published(options.build, staging / "manifest.json", *public_key);
  // The install uses the manifest that was read back from disk, not the one in memory, so it tests
  // what a launcher will be served.
  if (verified) {
    const fs::path trial = build_dir / (".trial-" + options.version);
    // Removed before as well as after: files left by an interrupted trial could hide that this
    // version lacks one.
    remove_quietly(trial);
    auto installed = install_like_the_launcher(options.build, *verified, platforms, files, trial);
    remove_quietly(trial);
    if (!installed) {
      remove_quietly(staging);
      return fail("the launcher would not install this version: " + installed.error());
    }
  } else {
    remove_quietly(staging);
    return fail("the published version does not verify: " + verified.error());
  }
  // Flushed before the rename, so that a crash cannot leave the final name on files whose content
  // never reached the disk.
  if (auto flushed = flush_tree(staging); !flushed) {
    remove_quietly(staging);
    return fail(flushed.error());
  }

  // Publish: the version folder by one rename, then the current manifest.
  const fs::path replaced = build_dir / (".replaced-" + options.version);
  remove_quietly(replaced);
  // A rename cannot replace a folder that has files in it, so the old version is first moved
  // aside. This is the path taken with --force.
  if (fs::exists(version_dir, error)) {
    fs::rename(version_dir, replaced, error);
    if (error) {
      remove_quietly(staging);
      return fail(version_dir.string() + ": " + error.message());
    }
  }
  fs::rename(staging, version_dir, error);
  if (error) {
    remove_quietly(staging);
    return fail(version_dir.string() + ": " + error.message());
  }
  // The old version is deleted only once the new one stands under its name.
  remove_quietly(replaced);
  // The renames are entries in this folder, so it is flushed before a manifest that depends on
  // them is written.
  if (auto flushed = flush_to_disk(build_dir); !flushed) {
    return fail(flushed.error());
  }
  // The signature first: a launcher that meets the new signature with the old
  // manifest for a moment refuses it and keeps its version; nothing worse.
  for (const auto& [name, text] :
       {std::pair{"manifest.json.sig", signature_text}, std::pair{"manifest.json", bytes}}) {
    if (auto written = atomic_write_file(build_dir / name, text, 0644); !written) {
      return fail(written.error().display());
    }
  }
  // Reads the public copies once more, because they are new files and the earlier check covered
  // only those in staging.
  if (auto current = verify_published(options.build, build_dir / "manifest.json", *public_key);
      !current) {
    return fail("the current manifest does not verify: " + current.error());
  }
  return PublishedBuild{manifest_url(*base, options.build), signature_url(*base, options.build),
                        version_dir, manifest.artifacts.size()};
}

// ---------------------------------------------------------------------------
// Releases

// Runs the signer with the administrator's terminal, so a key with a
// password can ask for it. Succeeds when it exits with status 0.
Result<void, std::string> run_signer(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes pointers to writable text, so the arguments are copied. `args` points into
  // `storage`, which must therefore stay alive and unchanged until the call.
  std::vector<std::string> storage = argv;
  for (std::string& arg : storage) {
    args.push_back(arg.data());
  }
  // The argument list ends at a null pointer, not at a count.
  args.push_back(nullptr);
  pid_t pid = -1;
  // Looks the program up in PATH. The null file actions let it inherit standard input and output,
  // and an error comes back as the return value, which is why `spawned` and not errno is reported.
  const int spawned = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (spawned != 0) {
    return fail(argv[0] + ": " + errno_message(spawned));
  }
  int status = 0;
  // A signal can interrupt the wait while the signer is still running, so EINTR means try again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(argv[0] + ": " + errno_message(errno));
    }
  }
  // WIFEXITED comes first, because the exit code has a meaning only if the process was not ended
  // by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(argv[0] + " could not sign the package (status " + std::to_string(status) + ")");
  }
  return {};
}

// Follows the order of publish_build_unchecked: check, pack and sign in staging, verify, then
// place the package and last the feed that names it.
Result<PublishedRelease, std::string> publish_release_unchecked(const ReleaseOptions& options) {
  if (!parse_semver(options.version)) {
    return fail("the release version must be a semantic version: " + options.version);
  }
  auto base = checked_base_url(options.base_url);
  if (!base) {
    return fail(base.error());
  }
  const std::string platform =
      options.platform.empty() ? std::string(os::platform_release_key()) : options.platform;
  // The key becomes part of a file name. The folder test refuses "", "." and ".." but allows
  // slashes between parts, so they are refused separately.
  if (!plain_relative_folder(platform) || platform.find('/') != std::string::npos) {
    return fail("not a platform key: " + platform);
  }
  std::error_code error;
  for (const char* folder : {"bin", "resources"}) {
    if (!fs::is_directory(options.bundle / folder, error)) {
      return fail(options.bundle.string() + " is not a launcher bundle: it has no " + folder +
                  "/ folder");
    }
  }
  std::vector<std::string> executables = options.executables;
  if (executables.empty()) {
    executables.push_back("quilmora_launcher");
  }
  for (const std::string& name : executables) {
    const fs::path file = options.bundle / "bin" / name;
    // access also succeeds for a folder that may be entered, so the test for a regular file is
    // needed as well.
    if (!fs::is_regular_file(file, error) || ::access(file.c_str(), X_OK) != 0) {
      return fail(options.bundle.string() + " has no executable bin/" + name +
                  ": the updater would refuse the package");
    }
  }
  auto public_key_text = read_text(options.minisign_public_key);
  if (!public_key_text) {
    return fail(public_key_text.error());
  }
  // Parsed before packing, so a wrong key file stops the run before the signer asks for a
  // password.
  auto public_key = parse_minisign_public_key(*public_key_text);
  if (!public_key) {
    return fail(options.minisign_public_key.string() + ": " + public_key.error());
  }

  const std::string package_name = "launcher-" + options.version + "-" + platform + ".zip";
  const fs::path package = options.out / package_name;
  const fs::path feed = options.out / "latest.json";
  // A semantic version may carry a '+' part, which appears as %2B in the URL while the file keeps
  // its plain name.
  const std::string package_url = *base + "/" + url_path_encode(package_name);
  const std::string feed_url = *base + "/latest.json";
  if (auto checked = validate_update_url(package_url); !checked) {
    return fail(checked.error().display());
  }
  if (fs::exists(package, error) && !options.force) {
    return fail(package.string() +
                " is already published; a release is never changed silently "
                "(--force replaces it)");
  }
  fs::create_directories(options.out, error);
  // Inside the output folder, so the finished package can be renamed into place on the same file
  // system.
  const fs::path staging = options.out / (".staging-" + package_name);
  remove_quietly(staging);
  fs::create_directories(staging, error);
  if (error) {
    return fail(staging.string() + ": " + error.message());
  }
  const fs::path staged = staging / package_name;
  const fs::path bundle = fs::absolute(options.bundle).lexically_normal();
  // Only bin and resources are packed; other files that lie in the bundle folder stay out.
  if (auto written = write_zip(staged, ZipInput{bundle, {bundle / "bin", bundle / "resources"}});
      !written) {
    remove_quietly(staging);
    return fail(written.error());
  }
  const fs::path signature_file = staging / (package_name + ".minisig");
  // Signs the staged package, with the signature going to a file in staging. The text after -t is
  // the trusted comment, which minisign signs too, so version and platform are bound to the
  // package.
  if (auto signed_ok =
          run_signer({options.minisign, "-S", "-s", options.minisign_secret_key.string(), "-m",
                      staged.string(), "-x", signature_file.string(), "-t",
                      "quilmora launcher " + options.version + " " + platform});
      !signed_ok) {
    remove_quietly(staging);
    return fail(signed_ok.error());
  }
  auto signature_text = read_text(signature_file);
  if (!signature_text) {
    remove_quietly(staging);
    return fail(signature_text.error());
  }
  // The updater's own check, against the key the launchers are given.
  auto signature = parse_minisign_signature(*signature_text);
  // A signature that cannot be parsed is turned into the same kind of failure as one that does not
  // match, so a single branch cleans up and reports both.
  auto verified = signature ? verify_minisign_file(staged, *signature, *public_key)
                            : Result<void, std::string>(fail(signature.error()));
  if (!verified) {
    remove_quietly(staging);
    return fail("the package's signature does not verify against " +
                options.minisign_public_key.string() + ": " + verified.error() +
                "; nothing was published");
  }

  // The feed: this version, keeping the other platforms' entries when the
  // current feed offers the same version.
  OrderedJson platforms = OrderedJson::object();
  if (fs::exists(feed, error)) {
    auto current = read_text(feed);
    if (!current) {
      remove_quietly(staging);
      return fail(current.error());
    }
    // With exceptions switched off, broken JSON gives a value that is no object. The feed is then
    // built afresh instead of stopping the release.
    OrderedJson old = OrderedJson::parse(*current, nullptr, false);
    // The feed has one version for all its platforms. Entries of another version are dropped,
    // since keeping them would offer an old package under the new number.
    if (old.is_object() && old.value("version", "") == options.version &&
        old.contains("platforms") && old["platforms"].is_object()) {
      platforms = old["platforms"];
    }
  }
  // Adds this platform or replaces its earlier entry. The signature is the whole text of the
  // signature file in Base64, so its line breaks do not matter in JSON.
  platforms[platform] =
      OrderedJson{{"url", package_url}, {"signature", base64_encode(*signature_text)}};
  OrderedJson document{{"version", options.version}};
  if (!options.notes.empty()) {
    document["notes"] = options.notes;
  }
  document["pub_date"] = utc_now();
  document["platforms"] = platforms;
  std::string feed_text;
  try {
    feed_text = document.dump(2) + "\n";
  } catch (const std::exception& failure) {
    remove_quietly(staging);
    return fail("the feed cannot be written: " + std::string(failure.what()));
  }
  // Read back as the updater reads it: this release, offered to anyone older.
  auto offered = read_release_feed(feed_text, "0.0.0-0", platform);
  // Tested in this order because each part needs the one before: the feed was readable, it offered
  // a release, and that release points at the package just made.
  if (!offered || !offered->has_value() || (*offered)->url != package_url) {
    remove_quietly(staging);
    return fail("the updater would not read the feed: " +
                (offered ? std::string("no release offered") : offered.error()));
  }

  if (auto flushed = flush_to_disk(staged); !flushed) {
    remove_quietly(staging);
    return fail(flushed.error());
  }
  // Replaces an existing package of the same name in one step. The signature file goes with the
  // staging folder, since its text is already in the feed.
  fs::rename(staged, package, error);
  remove_quietly(staging);
  if (error) {
    return fail(package.string() + ": " + error.message());
  }
  if (auto flushed = flush_to_disk(options.out); !flushed) {
    return fail(flushed.error());
  }
  // Comes after the package is in place and its folder flushed, so that a launcher reading the new
  // feed finds the file it names.
  if (auto written = atomic_write_file(feed, feed_text, 0644); !written) {
    return fail(written.error().display());
  }
  return PublishedRelease{package, feed, package_url, feed_url};
}

}  // namespace

// Accepts the two exact names only; case matters, and anything else gives nullopt for the caller
// to report.
std::optional<Build> parse_build(std::string_view name) {
  if (name == "main") {
    return Build::Main;
  }
  if (name == "skyrend") {
    return Build::Skyrend;
  }
  return std::nullopt;
}

// The name is used both for the folder on disk and in the public URLs. Changing it would cut off
// launchers whose channel file holds the old address.
std::string_view build_folder(Build build) {
  return build == Build::Main ? "wave11" : "skyrend";
}

// Used when a manifest is made and again when it is checked, so the two cannot disagree about the
// expected values.
BuildIdentity build_identity(Build build) {
  return build == Build::Main ? main_build_identity() : skyrend_build_identity();
}

std::string_view channel_resource_name(Build build) {
  return build == Build::Main ? "update-channel.wave11.json" : "update-channel.skyrend.json";
}

// Expects the base as checked_base_url returns it; with a slash at the end the URL would contain
// "//".
std::string manifest_url(std::string_view base_url, Build build) {
  return std::string(base_url) + "/" + std::string(build_folder(build)) + "/manifest.json";
}

// Adding ".sig" matches verify_published, which looks for the signature under the manifest's file
// name with the same ending.
std::string signature_url(std::string_view base_url, Build build) {
  return manifest_url(base_url, build) + ".sig";
}

Result<Ed25519PublicKey, std::string> make_key_pair(const fs::path& secret_key,
                                                    const fs::path& public_key) {
  std::error_code error;
  for (const fs::path& file : {secret_key, public_key}) {
    // Tests the name itself and does not follow links, so a link whose target is missing also
    // stops the run. Both files are tested before a key is made.
    if (fs::exists(fs::symlink_status(file, error))) {
      return fail(file.string() + " already exists; a key is never overwritten");
    }
  }
  auto seed = ed25519_generate_seed();
  auto key = seed ? ed25519_public_key(*seed) : std::nullopt;
  if (!key) {
    return fail(std::string("the random source failed; no key was made"));
  }
  const std::string seed_text(reinterpret_cast<const char*>(seed->data()), seed->size());
  const std::string secret_text =
      std::string(k_secret_key_comment) + "\n" + base64_encode(seed_text) + "\n";

  // Written beside the target with 0600 from the start, then linked into
  // place: link() never replaces an existing file, so a key that appeared
  // meanwhile is kept, and a reader never sees half a key.
  const fs::path temporary = secret_key.string() + ".new";
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return fail(temporary.string() + ": " + errno_message(errno));
  }
  const bool written = ::fchmod(fd.get(), 0600) == 0 &&
                       ::write(fd.get(), secret_text.data(), secret_text.size()) ==
                           static_cast<ssize_t>(secret_text.size()) &&
                       ::fsync(fd.get()) == 0;
  // Saved before close and unlink, which may overwrite errno.
  const int write_error = errno;
  (void)fd.close();
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(temporary.string() + ": " + errno_message(write_error));
  }
  if (::link(temporary.c_str(), secret_key.c_str()) != 0) {
    const int link_error = errno;
    ::unlink(temporary.c_str());
    return fail(secret_key.string() + ": " + errno_message(link_error));
  }
  ::unlink(temporary.c_str());
  const std::string key_text(reinterpret_cast<const char*>(key->data()), key->size());
  // Written last and readable by everyone, unlike the secret key. It can be replaced from the
  // secret key's content, while the reverse is impossible.
  if (auto saved = atomic_write_file(public_key, base64_encode(key_text) + "\n", 0644); !saved) {
    return fail(saved.error().display());
  }
  return *key;
}

Result<Ed25519Seed, std::string> read_secret_key(const fs::path& file) {
  auto text = read_text(file);
  if (!text) {
    return fail(text.error());
  }
  const std::string prefix = std::string(k_secret_key_comment) + "\n";
  std::optional<std::string> bytes;
  if (text->starts_with(prefix)) {
    bytes = base64_decode_strict(trim(std::string_view(*text).substr(prefix.size())));
  }
  // Covers three cases with one message: a missing first line, text that is not strict Base64, and
  // a wrong length. The copy below relies on exactly 32 bytes.
  if (!bytes || bytes->size() != 32) {
    return fail(file.string() + " is not a secret key made by quilmora-publish keygen");
  }
  Ed25519Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

Result<Ed25519PublicKey, std::string> read_public_key(const fs::path& file) {
  auto text = read_text(file);
  if (!text) {
    return fail(text.error());
  }
  // A public key file has no comment line, so the whole text is decoded. A secret key file fails
  // here, because its first line is not Base64.
  auto bytes = base64_decode_strict(trim(*text));
  if (!bytes || bytes->size() != 32) {
    return fail(file.string() +
                " is not an Ed25519 public key (32 bytes in standard Base64, as keygen writes)");
  }
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The boundary for exceptions: file system and JSON calls inside may throw, and callers are
// promised a Result.
Result<PublishedBuild, std::string> publish_build(const BuildOptions& options) {
  try {
    return publish_build_unchecked(options);
  } catch (const std::exception& failure) {
    return fail("publishing failed: " + std::string(failure.what()));
  }
}

Result<void, std::string> write_channel(Build build, std::string_view base_url,
                                        const fs::path& public_key, const fs::path& target) {
  try {
    auto base = checked_base_url(base_url);
    if (!base) {
      return fail(base.error());
    }
    // The key is decoded and encoded again below, not copied as text, so a malformed key file
    // cannot reach the channel.
    auto key = read_public_key(public_key);
    if (!key) {
      return fail(key.error());
    }
    const std::string key_bytes(reinterpret_cast<const char*>(key->data()), key->size());
    const OrderedJson channel{{"manifest_url", manifest_url(*base, build)},
                              {"signature_url", signature_url(*base, build)},
                              {"public_key_b64", base64_encode(key_bytes)}};
    const std::string text = channel.dump(2) + "\n";
    // Read back with the launcher's channel reader before it is written.
    if (auto parsed = parse_update_channel(text); !parsed) {
      return fail(parsed.error().display());
    }
    if (auto written = atomic_write_file(target, text, 0644); !written) {
      return fail(written.error().display());
    }
    return {};
  } catch (const std::exception& failure) {
    return fail("writing the channel failed: " + std::string(failure.what()));
  }
}

// Same boundary as in publish_build, with its own prefix so that the message tells which command
// failed.
Result<PublishedRelease, std::string> publish_release(const ReleaseOptions& options) {
  try {
    return publish_release_unchecked(options);
  } catch (const std::exception& failure) {
    return fail("publishing the release failed: " + std::string(failure.what()));
  }
}

}  // namespace quilmora::publish
