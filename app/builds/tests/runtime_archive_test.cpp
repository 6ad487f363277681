/*
 * Checks the unpacking of runtime archives into a staging folder and the choice of the launch
 * profile found there. Tests build a zip with the zip tool or with Python, the latter to set
 * names, attributes and compression that ordinary tools would not produce, then extract it and
 * examine contents, permission bits and what lies outside the folder. Path cleaning is tested
 * alone first, since extraction, listing and skipping all depend on its result. The profile tests
 * need no archive and write straight into a staging folder.
 */
#include "app/builds/runtime_archive.hpp"
#include "app/builds/profile_step.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/os/platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool_ok;
using testing::TempDir;
using testing::write_file;
using testing::write_zip_with_python;
using testing::ZipEntrySpec;

// Looks at the entry itself, not at what a link points to. The mask keeps the setuid, setgid and
// sticky bits, so a test notices if one of them slips through.
unsigned permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

unsigned current_umask() {
  // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process: a file created by another thread in between would get too many permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(SafeEntryPath, WalksComponentsWithoutClimbingAboveTheTop) {
  // A name fails as soon as it climbs above its start, even if it would come back down:
  // "a/../../b" goes to depth 1, 0 and then -1. A name that ends at the top, such as ".", gives an
  // empty path and is no failure. The explicit length of 3 keeps the zero byte inside the string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b.txt", "a/b.txt"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"./a//b/", "a/b"},
      {"a/b/../../c", "c"},
      {"dir/", "dir"},
      {"..a/b..", "..a/b.."},
      {"..\\evil", "..\\evil"},  // a backslash is an ordinary character here
      {".", ""},
      {"../evil", std::nullopt},
      {"/abs/file", std::nullopt},
      {"a/../../b", std::nullopt},
      {"..", std::nullopt},
      {"a/b/../../../c", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    const auto safe = safe_entry_path(name);
    if (expected) {
      ASSERT_TRUE(safe.has_value()) << name;
      EXPECT_EQ(*safe, fs::path(*expected)) << name;
    } else {
      // The message is built only when the check fails, and then `safe` does hold a value.
      EXPECT_FALSE(safe.has_value()) << name << " gave " << safe->string();
    }
  }
}

class RuntimeArchiveTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path archive = temp / "runtime.zip";
  fs::path destination = temp / "staging";

  // The staging folder exists before each unpacking, while the archive is left for the test to
  // create.
  void SetUp() override { fs::create_directories(destination); }

  Result<void, std::string> extract() { return extract_runtime_archive(archive, destination); }
};

TEST_F(RuntimeArchiveTest, UnpacksWhatTheZipToolMadeWithItsPermissionBits) {
  const fs::path source = temp / "source";
  write_file(source / "java" / "bin" / "java", "#!/bin/sh\n");
  write_file(source / "java" / "lib" / "modules", "module bytes");
  write_file(source / "launch-profile.json", "{}");
  fs::permissions(source / "java" / "bin" / "java", fs::perms(0755));
  fs::permissions(source / "java" / "lib" / "modules", fs::perms(0640));
  fs::permissions(source / "launch-profile.json", fs::perms(0600));
  // Runs inside `source`, so the names in the archive are relative to it.
  run_tool_ok({"zip", "-q", "-r", "-X", archive.string(), "."}, source);

  ASSERT_OK(extract());
  EXPECT_EQ(read_file(destination / "java" / "bin" / "java"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(destination / "java" / "lib" / "modules"), "module bytes");
  EXPECT_EQ(permission_bits(destination / "java" / "bin" / "java"), 0755U);
  EXPECT_EQ(permission_bits(destination / "java" / "lib" / "modules"), 0640U);
  EXPECT_EQ(permission_bits(destination / "launch-profile.json"), 0600U);
  EXPECT_OK(require_launch_profile(destination));
}

TEST_F(RuntimeArchiveTest, PermissionBitsComeFromUnixModeOrMsDosAttributesMasked) {
  struct Case {
    std::string name;
    std::uint8_t system;
    std::uint32_t attributes;
    unsigned expected;
  };
  // What a newly created file gets without further changes: 0644 under the common mask 022.
  const unsigned fallback = 0666 & ~current_umask();
  // A Unix mode sits in the upper 16 bits, and only its lowest nine bits are used, so 0104755
  // becomes 0755. For MS-DOS, a file gets 0664 and the directory bit 0x10 gives 0775; the
  // read-only bit 0x01 then removes every write bit, which leaves 0444 or 0555. These bits apply
  // regardless of the umask. Zero attributes or another system number give the fallback.
  const std::vector<Case> cases = {
      {"unix-exec", 3, 0100755u << 16, 0755},
      {"unix-setuid", 3, 0104755u << 16, 0755},
      {"unix-sticky-setgid", 3, 0103775u << 16, 0775},
      {"unix-private", 3, 0100600u << 16, 0600},
      {"dos-archive", 0, 0x20, 0664},
      {"dos-read-only", 0, 0x21, 0444},
      {"dos-directory-bit", 0, 0x10, 0775},
      {"dos-directory-read-only", 0, 0x11, 0555},
      {"zero-attributes", 3, 0, fallback},
      {"zero-attributes-dos", 0, 0, fallback},
      {"other-system", 19, 0100700u << 16, fallback},
  };
  std::vector<ZipEntrySpec> entries;
  for (const Case& item : cases) {
    entries.push_back({.name = item.name,
                       .data = item.name,
                       .system = item.system,
                       .external_attributes = item.attributes});
  }
  write_zip_with_python(archive, entries);

  ASSERT_OK(extract());
  for (const Case& item : cases) {
    EXPECT_EQ(permission_bits(destination / item.name), item.expected) << item.name;
    // Even the entries with the directory bit are files, because their names do not end in a
    // slash.
    EXPECT_EQ(read_file(destination / item.name), item.name);
  }
}

TEST_F(RuntimeArchiveTest, EveryNonDirectoryEntryBecomesARegularFile) {
  // The file type in the mode is ignored; only the trailing slash makes a folder. A link entry
  // thus becomes a file that holds the target's name as text and can lead nowhere.
  write_zip_with_python(
      archive, {
                   {.name = "bin/link",
                    .data = "../../../etc/passwd",
                    .external_attributes = 0120777u << 16},
                   {.name = "dev/fifo", .data = "", .external_attributes = 0010644u << 16},
                   {.name = "empty-dir/", .data = "", .external_attributes = 040755u << 16},
               });
  ASSERT_OK(extract());
  // symlink_status does not follow links, so a real link would fail here instead of passing as its
  // target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination / "bin" / "link")));
  EXPECT_EQ(read_file(destination / "bin" / "link"), "../../../etc/passwd");
  EXPECT_EQ(permission_bits(destination / "bin" / "link"), 0777U);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination / "dev" / "fifo")));
  EXPECT_TRUE(fs::is_directory(destination / "empty-dir"));
}

TEST_F(RuntimeArchiveTest, UnsafeNamesStopTheUnpackingAndNothingLandsOutside) {
  for (const std::string name : {"../evil", "/abs/file", "a/../../b"}) {
    SCOPED_TRACE(name);
    write_zip_with_python(archive,
                          {{.name = "first.txt", .data = "1"}, {.name = name, .data = "x"}});
    EXPECT_ERROR_TEXT(extract(), "Небезопасный путь в runtime-архиве: " + name);
    // Seen from the staging folder, "../evil" and "a/../../b" would land directly in `temp`.
    EXPECT_FALSE(fs::exists(temp / "evil"));
    EXPECT_FALSE(fs::exists(temp / "b"));
    EXPECT_FALSE(fs::exists("/abs/file"));
    // What came before the bad entry stays until the staging folder goes.
    EXPECT_EQ(read_file(destination / "first.txt"), "1");
  }
}

TEST_F(RuntimeArchiveTest, DotAndDotDotInsideTheTreeAreFollowedLexically) {
  write_zip_with_python(archive,
                        {{.name = "a/./b", .data = "dot"}, {.name = "a/../c", .data = "up"}});
  ASSERT_OK(extract());
  EXPECT_EQ(read_file(destination / "a" / "b"), "dot");
  EXPECT_EQ(read_file(destination / "c"), "up");
}

TEST_F(RuntimeArchiveTest, LaterEntriesAndLaterArchivesOverwriteEarlierOnes) {
  // Entries are written in archive order, so the last of two equal names wins. The same holds
  // across archives unpacked into one folder.
  write_zip_with_python(archive, {{.name = "game/options.txt", .data = "first"},
                                  {.name = "game/options.txt", .data = "second"}});
  ASSERT_OK(extract());
  EXPECT_EQ(read_file(destination / "game" / "options.txt"), "second");

  const fs::path later = temp / "later.zip";
  write_zip_with_python(later, {{.name = "game/options.txt", .data = "third", .deflate = false}});
  ASSERT_OK(extract_runtime_archive(later, destination));
  EXPECT_EQ(read_file(destination / "game" / "options.txt"), "third");
}

// The file entries by the path they are written to, and an unpacking that
// leaves some of them out, as a repair does for what a later file provides.
TEST_F(RuntimeArchiveTest, ListsFileEntriesAndLeavesOutTheSkippedOnes) {
  write_zip_with_python(archive, {{.name = "game/", .data = ""},
                                  {.name = "game/options.txt", .data = "from the archive"},
                                  {.name = "game/./mods/../x.txt", .data = "x"},
                                  {.name = "java/bin/java", .data = "java"}});
  auto entries = archive_file_entries(archive);
  ASSERT_OK(entries);
  // Names are listed in cleaned form, so "game/./mods/../x.txt" appears as "game/x.txt", and the
  // folder entry is left out.
  EXPECT_EQ(*entries, (EntrySet{"game/options.txt", "game/x.txt", "java/bin/java"}));

  write_file(destination / "game" / "options.txt", "the player's");
  EntrySet written;
  ASSERT_OK(
      extract_runtime_archive(archive, destination, {"game/options.txt", "game/x.txt"}, &written));
  EXPECT_EQ(written, EntrySet{"java/bin/java"});
  EXPECT_EQ(read_file(destination / "game" / "options.txt"), "the player's");
  EXPECT_FALSE(fs::exists(destination / "game" / "x.txt"));
  EXPECT_EQ(read_file(destination / "java" / "bin" / "java"), "java");

  write_file(temp / "not-a.zip", "text");
  // An unreadable archive is an error, not an empty list, which would look like an archive without
  // files.
  EXPECT_FALSE(archive_file_entries(temp / "not-a.zip").has_value());
}

TEST_F(RuntimeArchiveTest, AnExistingLinkInTheWayIsNotFollowed) {
  write_file(temp / "outside.txt", "untouched");
  fs::create_symlink(temp / "outside.txt", destination / "victim.txt");
  write_zip_with_python(archive, {{.name = "victim.txt", .data = "overwritten"}});
  // A regular file in the way is overwritten, but a link makes the unpacking fail, since writing
  // through it would change a file outside the folder.
  EXPECT_FALSE(extract().has_value());
  EXPECT_EQ(read_file(temp / "outside.txt"), "untouched");
}

TEST_F(RuntimeArchiveTest, BrokenInputFailsWithTheReaderOrSystemText) {
  // The archive has not been created yet at this point.
  const auto missing = extract();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();

  write_file(archive, "this is not a zip archive");
  const auto open_files = [] {
    // Listing the folder opens a descriptor of its own. It is counted both before and after, so
    // the comparison still holds.
    return std::distance(fs::directory_iterator("/dev/fd"), fs::directory_iterator());
  };
  const auto files_before = open_files();
  const auto not_zip = extract();
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_NE(not_zip.error().find("Not a zip archive"), std::string::npos) << not_zip.error();
  EXPECT_EQ(open_files(), files_before);  // the archive's descriptor is closed exactly once

  // A stored entry whose bytes were changed after the archive was written.
  write_zip_with_python(archive,
                        {{.name = "data.bin", .data = "original bytes", .deflate = false}});
  std::string bytes = read_file(archive);
  // The entry is stored uncompressed, so its text can be found in the archive. The replacement has
  // the same 8 bytes, which keeps every offset and size valid and leaves only the checksum wrong.
  bytes.replace(bytes.find("original"), 8, "tampered");
  write_file(archive, bytes);
  const auto corrupt = extract();
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_NE(corrupt.error().find("CRC"), std::string::npos) << corrupt.error();
}

TEST_F(RuntimeArchiveTest, EntriesAreStreamedInPiecesLargerThanTheBuffer) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // The content repeats every 251 bytes, which does not divide any power of two. A piece written
    // twice or in the wrong place therefore shows: a shift of 65536 bytes moves the pattern by 25.
    big[i] = static_cast<char>(i * 7 % 251);
  }
  write_zip_with_python(archive, {{.name = "big.bin", .data = big}});
  ASSERT_OK(extract());
  EXPECT_EQ(read_file(destination / "big.bin"), big);
}

class LaunchProfileTest : public ::testing::Test {
 protected:
  TempDir staging;
  fs::path profile = staging / "launch-profile.json";
  // The name depends on the platform the tests run on, so it is asked for rather than written out.
  fs::path platform_profile = staging / os::platform_launch_profile_name();
};

TEST_F(LaunchProfileTest, PlatformProfileIsCopiedOverTheGenericOne) {
  write_file(profile, "generic");
  write_file(platform_profile, "for this platform");
  ASSERT_OK(select_platform_profile(staging.path()));
  EXPECT_EQ(read_file(profile), "for this platform");
  // The platform profile is copied, not moved, so selecting it again would still work.
  EXPECT_EQ(read_file(platform_profile), "for this platform");
}

TEST_F(LaunchProfileTest, MissingPlatformProfileFailsEvenWithAGenericOne) {
  write_file(profile, "generic");
  EXPECT_ERROR_TEXT(select_platform_profile(staging.path()),
                    "В архиве нет профиля для этой платформы");
  // A folder with the right name counts as missing too, and the generic profile is never used in
  // its place.
  fs::create_directory(platform_profile);
  EXPECT_ERROR_TEXT(select_platform_profile(staging.path()),
                    "В архиве нет профиля для этой платформы");
  EXPECT_EQ(read_file(profile), "generic");
}

TEST_F(LaunchProfileTest, MainBuildNeedsARegularProfileFile) {
  EXPECT_ERROR_TEXT(require_launch_profile(staging.path()),
                    "runtime-архив не содержит launch-profile.json");
  fs::create_directory(profile);
  EXPECT_ERROR_TEXT(require_launch_profile(staging.path()),
                    "runtime-архив не содержит launch-profile.json");
  // The folder is empty, so remove() can delete it and make room for the file.
  fs::remove(profile);
  write_file(profile, "{}");
  EXPECT_OK(require_launch_profile(staging.path()));
}

}  // namespace
}  // namespace quilmora
