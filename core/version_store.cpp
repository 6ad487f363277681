/*
 * Moves a downloaded version from staging into use and records which one is current. The calls
 * build on each other: commit_staged_version verifies the files and renames the folder into
 * versions, activate_version points the active record at that folder with confirmed unset, and
 * confirm_active_version sets the flag later. The state lives on disk below build_root, so each
 * step reads it again. Failures come back as LauncherError values, and the filesystem calls here
 * use their non-throwing forms.
 */
#include "core/version_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/durable_flush.hpp"
#include "core/file_bytes.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

LauncherError fs_error(const std::error_code& error, const fs::path& path) {
  return LauncherError::io_errno(error.value(), path.string());
}

// Follows symbolic links, and gives false for a missing path as well as for one that cannot be
// examined.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

// Keeps a version to a single path component, so that joining it to a parent cannot climb out or
// go deeper. NUL is refused because c_str() would end the path there and name another folder.
bool is_plain_version_name(std::string_view version) {
  return !version.empty() && version != "." && version != ".." &&
         version.find('/') == std::string_view::npos &&
         version.find('\0') == std::string_view::npos;
}

fs::path versions_dir(const fs::path& build_root) {
  return build_root / "versions";
}
fs::path version_root_of(const fs::path& build_root, std::string_view version) {
  return versions_dir(build_root) / std::string(version);
}
fs::path staging_parent_dir(const fs::path& build_root) {
  return build_root / "staging";
}
fs::path staging_dir_of(const fs::path& build_root, std::string_view version) {
  return staging_parent_dir(build_root) / std::string(version);
}
fs::path active_record_path(const fs::path& build_root) {
  return build_root / "active.json";
}

// The reads are not checked one by one; finish() reports whether they succeeded, so record must
// not be used before that test.
CoreResult<ActiveVersion> parse_active_version(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    return fail(LauncherError::json(parsed.error()));
  }
  ActiveVersion record;
  ObjectReader reader = ObjectReader::lenient(*parsed);
  reader.read("current", record.current);
  reader.read_optional("previous", record.previous);
  reader.read("confirmed", record.confirmed);
  if (auto done = reader.finish(); !done) {
    return fail(LauncherError::json(done.error()));
  }
  return record;
}

namespace {

OrderedJson active_version_document(const ActiveVersion& record) {
  OrderedJson document = OrderedJson::object();
  document["current"] = record.current;
  // A missing previous version is written as an explicit null, so the key is present in every
  // record.
  document["previous"] = record.previous ? OrderedJson(*record.previous) : OrderedJson(nullptr);
  document["confirmed"] = record.confirmed;
  return document;
}

}  // namespace

CoreResult<ActiveVersion> read_active_version(const fs::path& build_root) {
  auto text = read_file_bytes(active_record_path(build_root), k_small_file_limit);
  if (!text) {
    return fail(std::move(text).error());
  }
  return parse_active_version(*text);
}

// The inner call passes a JSON document and so picks a different overload; this function does not
// call itself.
CoreResult<void> atomic_json(const fs::path& target, const ActiveVersion& record) {
  // A version that is not UTF-8 is refused, not written with replacement
  // characters: the record would name a folder that does not exist.
  return atomic_json(target, active_version_document(record));
}

CoreResult<void> verify_staged_artifact(const fs::path& dir, const Artifact& artifact) {
  const fs::path file = dir / artifact.path;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return fail(LauncherError::io_errno(errno, file.string()));
  }
  // Comparing sizes first spares hashing a file that is cut short or too long. The negative test
  // must precede the cast, which would turn -1 into a huge unsigned size.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != artifact.size) {
    return fail(LauncherError::artifact_mismatch(artifact.path));
  }
  auto digest = sha256_file(file);
  if (!digest) {
    return fail(std::move(digest).error());
  }
  if (*digest != artifact.sha256) {
    return fail(LauncherError::artifact_mismatch(artifact.path));
  }
  return {};
}

// Identifies a file's state without reading its contents. lstat does not follow links, so a
// symbolic link gives no stamp, just like a missing file or a folder.
std::optional<FileStamp> file_stamp(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    return std::nullopt;
  }
  constexpr std::int64_t k_ns = 1'000'000'000;
#ifdef __APPLE__
  const timespec modified = info.st_mtimespec;
  const timespec changed = info.st_ctimespec;
#else
  const timespec modified = info.st_mtim;
  const timespec changed = info.st_ctim;
#endif
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(modified.tv_sec) * k_ns + modified.tv_nsec;
  // The change time also moves when contents are rewritten and the modification time is then set
  // back, so it shows edits that modified_ns alone would miss.
  stamp.changed_ns = static_cast<std::int64_t>(changed.tv_sec) * k_ns + changed.tv_nsec;
  return stamp;
}

// Skips the hash for a file whose stamp still equals the one in checked, and verifies the others
// in full. A missing stamp or any difference only costs a new hash; it is not an error by itself.
// The first artifact that fails ends the loop.
CoreResult<void> verify_staged_artifacts(const fs::path& dir, const UpdateManifest& manifest,
                                         const CheckedFiles& checked) {
  for (const Artifact& artifact : manifest.artifacts) {
    if (const auto known = checked.find(artifact.path); known != checked.end()) {
      const auto now = file_stamp(dir / artifact.path);
      // The stamp shows only that the file is unchanged since it was recorded, so its size is also
      // held against this manifest.
      if (now && *now == known->second && now->size == artifact.size) {
        continue;
      }
    }
    if (auto verified = verify_staged_artifact(dir, artifact); !verified) {
      return verified;
    }
  }
  return {};
}

// Verification comes before the rename, so a folder that fails it stays in staging and never
// appears under versions. On success staging_dir no longer exists and the returned path takes its
// place.
CoreResult<fs::path> commit_staged_version(const fs::path& build_root, std::string_view version,
                                           const fs::path& staging_dir,
                                           const UpdateManifest& manifest,
                                           const CheckedFiles& checked) {
  if (version != manifest.version || !is_plain_version_name(version) || !is_folder(staging_dir)) {
    return fail(LauncherError::invalid_manifest("staged version identity mismatch"));
  }
  if (auto verified = verify_staged_artifacts(staging_dir, manifest, checked); !verified) {
    return fail(std::move(verified).error());
  }
  const fs::path versions = versions_dir(build_root);
  std::error_code error;
  fs::create_directories(versions, error);
  if (error) {
    return fail(fs_error(error, versions));
  }
  const fs::path root = version_root_of(build_root, version);
  struct stat existing {};
  // rename would silently replace an empty folder, so an existing target is refused first. lstat
  // also sees a dangling symbolic link, which stat would report as absent.
  if (::lstat(root.c_str(), &existing) == 0) {
    return fail(LauncherError::invalid_manifest("version is already installed"));
  }
  // ENOENT is the one answer that means the name is free. With any other error, such as a
  // permission problem, it is unknown whether the version exists.
  if (errno != ENOENT) {
    return fail(LauncherError::io_errno(errno, root.string()));
  }
  if (::rename(staging_dir.c_str(), root.c_str()) != 0) {
    return fail(LauncherError::io_errno(errno, root.string()));
  }
  // Best effort: the activation that follows syncs its own write, and this
  // keeps the new folder from vanishing behind a record that names it. The
  // rename already happened, so a failure here must not report the commit as
  // failed.
  if (const int fd = ::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)durable_flush(fd);
    ::close(fd);
  }
  return root;
}

// Needs the version's folder to be in place already, so commit_staged_version must come first. For
// example, activating "1.3" while the record names "1.2" writes current "1.3", previous "1.2" and
// confirmed false.
CoreResult<ActiveVersion> activate_version(const fs::path& build_root, std::string_view version) {
  if (!is_plain_version_name(version) || !is_folder(version_root_of(build_root, version))) {
    return fail(LauncherError::invalid_manifest("staged version is absent"));
  }
  ActiveVersion record;
  record.current = std::string(version);
  // A record that is missing or cannot be read does not stop the activation; previous is then
  // simply not filled in.
  if (auto old = read_active_version(build_root)) {
    record.previous = std::move(old->current);
  }
  record.confirmed = false;
  if (auto written = atomic_json(active_record_path(build_root), record); !written) {
    return fail(std::move(written).error());
  }
  return record;
}

// Takes no version and confirms whatever the record names at that moment; current and previous are
// written back as read. Without a readable record it fails and writes nothing.
CoreResult<ActiveVersion> confirm_active_version(const fs::path& build_root) {
  auto record = read_active_version(build_root);
  if (!record) {
    return record;
  }
  record->confirmed = true;
  if (auto written = atomic_json(active_record_path(build_root), *record); !written) {
    return fail(std::move(written).error());
  }
  return record;
}

}  // namespace quilmora
