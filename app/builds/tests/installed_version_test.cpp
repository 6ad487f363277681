/*
 * Checks how an installed version is found, verified and activated, using a temporary build folder
 * that holds a "versions" tree and an active-version record. installed() lays out a version on
 * disk and returns the manifest that matches it; tests then damage the files, the manifest or the
 * record and look at the answer. Expansion of the version root placeholder is tested on plain
 * strings and needs no files.
 */
#include "app/builds/installed_version.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;

class InstalledVersion : public ::testing::Test {
 protected:
  // Puts `version` under "versions" with one artifact and, unless told
  // otherwise, its launch profile.
  UpdateManifest installed(const std::string& version, bool with_profile = true) {
    const fs::path root = version_root_of(m_build.path(), version);
    fs::create_directories(root / "mods");
    write_file(root / "mods/a.jar", "jar of " + version);
    if (with_profile) {
      write_file(root / "launch-profile.json", "{}");
    }
    UpdateManifest manifest;
    manifest.version = version;
    // Size and hash come from the same text that was written above, so the manifest matches the
    // disk until a test changes one of them.
    manifest.artifacts.push_back({"mods/a.jar", "https://cdn.example/a.jar",
                                  ("jar of " + version).size(), sha256_hex("jar of " + version),
                                  Side::Client});
    return manifest;
  }

  // Takes raw text, so a test can also write records that are broken or incomplete.
  void write_record(const std::string& text) {
    write_file(active_record_path(m_build.path()), text);
  }
  const fs::path& build() const { return m_build.path(); }

  TempDir m_build;
};

TEST_F(InstalledVersion, ActiveRootIsTheCurrentFolderOrNothing) {
  EXPECT_EQ(active_version_root(build()), std::nullopt);
  installed("A");
  installed("B");
  // An unconfirmed version already counts as active.
  write_record(R"({"current":"B","previous":"A","confirmed":false})");
  EXPECT_EQ(active_version_root(build()), version_root_of(build(), "B"));

  // Deleted by hand: no fallback to the previous version.
  fs::remove_all(version_root_of(build(), "B"));
  EXPECT_EQ(active_version_root(build()), std::nullopt);

  // Version A is still on disk, and "../versions/A" even leads to its folder, so these are refused
  // because of the record itself: a missing flag, broken JSON, or a version that is really a path.
  for (const char* record : {R"({"current":"A"})", "{", R"({"current":"..","confirmed":true})",
                             R"({"current":"../versions/A","confirmed":true})"}) {
    write_record(record);
    EXPECT_EQ(active_version_root(build()), std::nullopt) << record;
  }
}

TEST_F(InstalledVersion, CompleteOnlyWithProfileAndEveryArtifactIntact) {
  UpdateManifest manifest = installed("1.0");
  EXPECT_TRUE(installed_version_is_complete(build(), manifest));

  // The new text is as long as the old one, 10 bytes, so only the hash can tell them apart.
  write_file(version_root_of(build(), "1.0") / "mods/a.jar", "jar of 1.1");
  EXPECT_FALSE(installed_version_is_complete(build(), manifest));

  manifest = installed("2.0", /*with_profile=*/false);
  EXPECT_FALSE(installed_version_is_complete(build(), manifest));
  // A folder with the profile's name does not count as a profile.
  fs::create_directories(version_root_of(build(), "2.0") / "launch-profile.json");
  EXPECT_FALSE(installed_version_is_complete(build(), manifest));

  manifest.version = "3.0";  // never installed
  EXPECT_FALSE(installed_version_is_complete(build(), manifest));
}

TEST_F(InstalledVersion, ActivateConfirmedOnlyConfirmsWhatIsAlreadyCurrent) {
  installed("A");
  installed("B");
  // A failed call turns into an empty ActiveVersion here, which then differs from the expected
  // one. The first activation has no previous version to remember.
  EXPECT_EQ(activate_confirmed_version(build(), "A").value_or(ActiveVersion{}),
            (ActiveVersion{"A", std::nullopt, true}));
  EXPECT_EQ(activate_confirmed_version(build(), "B").value_or(ActiveVersion{}),
            (ActiveVersion{"B", "A", true}));

  // Interrupted between activation and confirmation: only the flag changes.
  write_record(R"({"current":"B","previous":"A","confirmed":false})");
  // Activating B afresh would make B its own previous version and lose A, the one to go back to.
  EXPECT_EQ(activate_confirmed_version(build(), "B").value_or(ActiveVersion{}),
            (ActiveVersion{"B", "A", true}));

  EXPECT_ERROR_TEXT(activate_confirmed_version(build(), "C"),
                    "invalid manifest: staged version is absent");
  // A refused activation leaves the record as it was.
  EXPECT_EQ(read_active_version(build()).value_or(ActiveVersion{}),
            (ActiveVersion{"B", "A", true}));
}

TEST(ExpandVersionRoot, ReplacesEveryPlaceholderAndNothingElse) {
  const fs::path root = "/data/versions/1.0";
  EXPECT_EQ(expand_version_root("-Xmx4G", root), "-Xmx4G");
  EXPECT_EQ(expand_version_root("${version_root}/lib:${version_root}/mods", root),
            "/data/versions/1.0/lib:/data/versions/1.0/mods");
  EXPECT_EQ(expand_version_root("${version_root", root), "${version_root");
  // The text is scanned for the exact placeholder, so the extra dollar sign before it and the
  // brace after it stay.
  EXPECT_EQ(expand_version_root("$${version_root}}", root), "$/data/versions/1.0}");
  EXPECT_EQ(expand_version_root("${VERSION_ROOT}", root), "${VERSION_ROOT}");
  // Bytes that are not UTF-8 show as U+FFFD, one per maximal ill-formed part.
  EXPECT_EQ(expand_version_root("${version_root}", "/d/\xff/v"), "/d/\xef\xbf\xbd/v");
  // The first two bytes begin a three-byte character that is cut off, so together they give one
  // U+FFFD. The valid character after the slash is kept.
  EXPECT_EQ(expand_version_root("${version_root}", "/d/\xe2\x82/\xc3\xa9"),
            "/d/\xef\xbf\xbd/\xc3\xa9");
  // UTF-8 does not allow 0xA0 after 0xED, so no two of these bytes belong together and each gives
  // its own U+FFFD.
  EXPECT_EQ(expand_version_root("${version_root}", "/\xed\xa0\x80"),
            "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace quilmora::testing
