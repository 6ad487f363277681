#include "tools/publish/zip_writer.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <system_error>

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

struct Entry {
  std::string name;  // '/' separated; folders end with '/'
  fs::path file;
  mode_t mode = 0;
  bool folder = false;
};

// The folders being walked, by device and inode: a link back into one of them
// would make the walk endless.
using OpenFolders = std::vector<std::pair<dev_t, ino_t>>;

Result<void, std::string> collect(const fs::path& base, const fs::path& path,
                                  std::vector<Entry>& entries, OpenFolders& open_folders) {
  std::error_code error;
  // Lexically: a link is named where it lies, not where it points.
  const fs::path relative = path.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") {
    return fail(path.string() + " is not inside " + base.string());
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  const std::string name = relative.generic_string();
  if (S_ISDIR(info.st_mode)) {
    const std::pair folder{info.st_dev, info.st_ino};
    if (std::find(open_folders.begin(), open_folders.end(), folder) != open_folders.end()) {
      return fail(path.string() + " links back into a folder that holds it");
    }
    entries.push_back({name + "/", path, static_cast<mode_t>(info.st_mode & 0777), true});
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      children.push_back(it->path());
    }
    if (error) {
      return fail(path.string() + ": " + error.message());
    }
    open_folders.push_back(folder);
    for (const fs::path& child : children) {
      if (auto added = collect(base, child, entries, open_folders); !added) {
        return added;
      }
    }
    open_folders.pop_back();
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(path.string() + " is neither a file nor a folder");
  }
  entries.push_back({name, path, static_cast<mode_t>(info.st_mode & 0777), false});
  return {};
}

Result<void, std::string> add_entry(zip_t* archive, const Entry& entry) {
  zip_int64_t index = -1;
  if (entry.folder) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    zip_source_t* source = zip_source_file(archive, entry.file.c_str(), 0, -1);
    if (source == nullptr) {
      return fail(entry.file.string() + ": " + zip_text(archive));
    }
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
  std::vector<Entry> entries;
  for (const fs::path& root : input.roots) {
    OpenFolders open_folders;
    if (auto added = collect(input.base, root, entries, open_folders); !added) {
      return added;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  int error_code = 0;
  ZipHandle handle(zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error_code));
  if (!handle) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = archive.string() + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  for (const Entry& entry : entries) {
    if (auto added = add_entry(handle.get(), entry); !added) {
      return added;
    }
  }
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
