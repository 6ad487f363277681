/*
 * Reads ZIP archives through libzip and writes their entries below a destination folder. Listing
 * and unpacking open the archive the same way and take each name through the same check, so they
 * agree on paths and refuse the same names. Unpacking then makes folders, streams the bytes
 * through one buffer and sets permission bits. The first failure ends the loop, and the owning
 * handles close the entry and the archive on each way out.
 */
#include "app/builds/runtime_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/builds/install_io.hpp"
#include "core/launcher_error.hpp"
#include "core/version_store.hpp"

namespace quilmora {
namespace {

// Read-only archives are closed without writing anything back.
struct ArchiveDeleter {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDeleter>;

struct EntryDeleter {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryHandle = std::unique_ptr<zip_file_t, EntryDeleter>;

// The one place where libzip's errors become texts.
std::string zip_code_text(int code) {
  // A failed open leaves a bare code and no archive to ask, so the text comes from a temporary
  // zip_error_t. It is copied into the string before zip_error_fini, which may free it.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}
std::string archive_error_text(zip_t* archive) {
  return zip_strerror(archive);
}
std::string entry_error_text(zip_file_t* entry) {
  return zip_file_strerror(entry);
}

constexpr std::uint32_t k_dos_directory = 0x10;
constexpr std::uint32_t k_dos_read_only = 0x01;

// The permission bits an entry carries, if any: the Unix mode in the upper 16
// bits of the external attributes, or a mode made from the MS-DOS attributes.
std::optional<mode_t> entry_mode(std::uint8_t system, std::uint32_t attributes) {
  // Zero counts as no mode recorded, so the file keeps the bits it was created with.
  if (attributes == 0) {
    return std::nullopt;
  }
  if (system == ZIP_OPSYS_UNIX) {
    // For 0100755 << 16 the shift gives back 0100755 and the mask leaves 0755, without the file
    // type bits.
    return static_cast<mode_t>((attributes >> 16) & 0777);
  }
  if (system == ZIP_OPSYS_DOS) {
    mode_t mode = (attributes & k_dos_directory) != 0 ? 0775 : 0664;
    // Takes the write bits away: a read-only file gets 0664 & 0555 = 0444, a read-only folder 0775
    // & 0555 = 0555.
    if ((attributes & k_dos_read_only) != 0) {
      mode &= 0555;
    }
    return mode;
  }
  return std::nullopt;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// An archive open for reading, and how many entries it has.
struct OpenArchive {
  ArchiveHandle zip;
  zip_uint64_t count = 0;
};

// Fails with the operating system's text or the reader's.
Result<OpenArchive, std::string> open_archive(const std::filesystem::path& archive) {
  // Opened here and not by libzip, so that a missing or unreadable file is reported with errno's
  // own text.
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return fail(errno_text(errno, archive.string()));
  }
  int code = 0;
  // zip_fdopen takes over the descriptor when it succeeds. On failure fd still owns and closes it;
  // on success fd must let go, or the descriptor would be closed twice.
  ArchiveHandle zip(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!zip) {
    return fail(archive.string() + ": " + zip_code_text(code));
  }
  (void)fd.release();  // the archive closes it now
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) {
    return fail(archive_error_text(zip.get()));
  }
  return OpenArchive{std::move(zip), static_cast<zip_uint64_t>(count)};
}

// An entry's name as stored, and the path it is written to.
struct EntryName {
  // Points into libzip's memory, so it is valid only while the archive is open.
  std::string_view stored;
  std::filesystem::path relative;
};

// Fails with the reader's text, or the unsafe-path text naming the entry.
Result<EntryName, std::string> entry_name(zip_t* archive, zip_uint64_t index) {
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (raw_name == nullptr) {
    return fail(archive_error_text(archive));
  }
  const std::string_view name(raw_name);
  auto relative = safe_entry_path(name);
  if (!relative) {
    return fail(std::string(k_unsafe_entry_prefix) + std::string(name));
  }
  return EntryName{name, std::move(*relative)};
}

// Unpacks one entry per call; the loop outside sets the order, and with it which of two entries of
// one name stays. The destination and the skip set are held by reference, so an object must not
// outlive the arguments it was made from.
class Extraction {
 public:
  Extraction(zip_t* archive, const std::filesystem::path& destination, const EntrySet& skip,
             EntrySet* written)
      : m_archive(archive),
        m_destination(destination),
        m_skip(skip),
        m_written(written),
        m_buffer(1024 * 1024) {}

  Result<void, std::string> entry(zip_uint64_t index) {
    auto name = entry_name(m_archive, index);
    if (!name) {
      return fail(std::move(name).error());
    }
    const std::filesystem::path target = m_destination / name->relative;
    // Returns before the skip set is asked and before any mode is set, so a folder is made even
    // when its path is in the set, and its stored permission bits are not applied.
    if (is_directory_name(name->stored)) {
      return make_directories(target);
    }
    if (m_skip.contains(name->relative)) {
      return {};
    }
    if (auto parents = make_directories(target.parent_path()); !parents) {
      return parents;
    }
    auto file = create_for_writing(target);
    if (!file) {
      return fail(std::move(file).error());
    }
    // Recorded once the file has been created or truncated and before its bytes are copied, so
    // that a failure halfway still tells the caller that this file was touched.
    if (m_written != nullptr) {
      m_written->insert(name->relative);
    }
    if (auto copied = copy_entry(index, *file, target); !copied) {
      return copied;
    }
    std::uint8_t system = 0;
    std::uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_archive, index, 0, &system, &attributes) != 0) {
      return fail(archive_error_text(m_archive));
    }
    // Set last and on the open descriptor: a mode such as 0444 does not stop writes through it,
    // and fchmod, unlike creation, is not cut by the umask.
    if (const auto mode = entry_mode(system, attributes)) {
      if (::fchmod(file->get(), *mode) != 0) {
        return fail(errno_text(errno, target.string()));
      }
    }
    return {};
  }

 private:
  Result<void, std::string> copy_entry(zip_uint64_t index, const UniqueFd& file,
                                       const std::filesystem::path& target) {
    EntryHandle entry(zip_fopen_index(m_archive, index, 0));
    if (!entry) {
      return fail(archive_error_text(m_archive));
    }
    for (;;) {
      // The sign tells an error (below zero) from the end (zero) and from data. An empty entry
      // ends at the first read and leaves an empty file.
      const zip_int64_t n = zip_fread(entry.get(), m_buffer.data(), m_buffer.size());
      if (n < 0) {
        return fail(entry_error_text(entry.get()));
      }
      if (n == 0) {
        return {};
      }
      if (auto written = file.write_all({m_buffer.data(), static_cast<std::size_t>(n)}); !written) {
        return fail(errno_text(written.error(), target.string()));
      }
    }
  }

  zip_t* m_archive;
  const std::filesystem::path& m_destination;
  const EntrySet& m_skip;
  EntrySet* m_written;
  std::vector<char> m_buffer;  // one per archive, reused for every entry
};

}  // namespace

std::optional<std::filesystem::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || (!name.empty() && name.front() == '/')) {
    return std::nullopt;
  }
  // Works as a stack: ".." takes the last component off and fails when there is none.
  // "a/./b//../c" goes through [a], [a, b], [a] and [a, c], which gives "a/c".
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) {
        return std::nullopt;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    name.remove_prefix(slash + 1);
  }
  std::filesystem::path out;
  for (const std::string_view part : parts) {
    out /= part;
  }
  return out;
}

Result<void, std::string> extract_runtime_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  const EntrySet& skip, EntrySet* written) {
  auto opened = open_archive(archive);
  if (!opened) {
    return fail(std::move(opened).error());
  }
  Extraction extraction(opened->zip.get(), destination, skip, written);
  for (zip_uint64_t index = 0; index < opened->count; ++index) {
    if (auto done = extraction.entry(index); !done) {
      return done;
    }
  }
  return {};
}

Result<EntrySet, std::string> archive_file_entries(const std::filesystem::path& archive) {
  auto opened = open_archive(archive);
  if (!opened) {
    return fail(std::move(opened).error());
  }
  EntrySet entries;
  for (zip_uint64_t index = 0; index < opened->count; ++index) {
    auto name = entry_name(opened->zip.get(), index);
    if (!name) {
      return fail(std::move(name).error());
    }
    if (!is_directory_name(name->stored)) {
      entries.insert(std::move(name->relative));
    }
  }
  return entries;
}

}  // namespace quilmora
