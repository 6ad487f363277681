/*
 * Lists the tree entries of the roots, sorts them together by name, and adds them one by one to a
 * new libzip archive. Adding only registers an entry: libzip reads the source files and writes the
 * output in zip_close, so a read or disk error can surface as late as that call. Errors travel
 * back as text through Result.
 */
#include "tools/publish/zip_writer.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>

namespace quilmora::publish {
namespace {

namespace fs = std::filesystem;

// 2026-01-01 00:00:00 UTC: archives of the same files are byte for byte equal.
constexpr time_t k_entry_time = 1767225600;

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

std::string zip_text(zip_t* archive) {
  return zip_strerror(archive);
}

Result<void, std::string> add_entry(zip_t* archive, const TreeEntry& entry) {
  zip_int64_t index = -1;
  if (entry.folder) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    zip_source_t* source = zip_source_file(archive, entry.file.c_str(), 0, -1);
    if (source == nullptr) {
      return fail(entry.file.string() + ": " + zip_text(archive));
    }
    // On success the archive owns the source; on failure it stays ours and must be freed. Without
    // ZIP_FL_OVERWRITE a name that is already present fails, so overlapping roots that list the
    // same file end the run.
    index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
    }
  }
  if (index < 0) {
    return fail(entry.name + ": " + zip_text(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  const zip_uint32_t type = entry.folder ? S_IFDIR : S_IFREG;
  // Unix type and mode belong in the upper 16 bits: a regular file with mode 0644 gives 0x81A4,
  // stored as 0x81A40000.
  if (zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(type | entry.mode) << 16) != 0 ||
      zip_file_set_mtime(archive, at, k_entry_time, 0) != 0 ||
      (!entry.folder && zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0)) {
    return fail(entry.name + ": " + zip_text(archive));
  }
  return {};
}

}  // namespace

Result<void, std::string> write_zip(const fs::path& archive, const ZipInput& input) {
  std::vector<TreeEntry> entries;
  for (const fs::path& root : input.roots) {
    auto listed = list_tree(input.base, root, input.rule);
    if (!listed) {
      return fail(listed.error());
    }
    entries.insert(entries.end(), listed->begin(), listed->end());
  }
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  int error_code = 0;
  // An early return below discards the archive through the handle, before anything is written.
  ZipHandle handle(zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error_code));
  if (!handle) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = archive.string() + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  for (const TreeEntry& entry : entries) {
    if (auto added = add_entry(handle.get(), entry); !added) {
      return added;
    }
  }
  // A successful zip_close frees the archive, so the handle must let go first. After a failure it
  // is still allocated: take the error text, then discard.
  zip_t* open_archive = handle.release();
  if (zip_close(open_archive) != 0) {
    std::string text = archive.string() + ": " + zip_text(open_archive);
    zip_discard(open_archive);
    std::error_code ignored;
    fs::remove(archive, ignored);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace quilmora::publish
