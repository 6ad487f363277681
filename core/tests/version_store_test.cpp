#include "core/version_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class VersionStore : public ::testing::Test {
 protected:
  // Stages `version` with the given files and returns the manifest for them.
  UpdateManifest stage(const std::string& version,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    UpdateManifest manifest;
    manifest.version = version;
    for (const auto& [path, contents] : files) {
      const fs::path file = staging_dir_of(root(), version) / path;
      fs::create_directories(file.parent_path());
      write_file(file, contents);
      manifest.artifacts.push_back({path, "https://cdn.example/" + path, contents.size(),
                                    sha256_hex(contents), Side::Client});
    }
    fs::create_directories(staging_dir_of(root(), version));
    return manifest;
  }

  void install(const std::string& version) {
    const UpdateManifest manifest = stage(version, {{"a.jar", "jar of " + version}});
    ASSERT_OK(commit_staged_version(root(), version, staging_dir_of(root(), version), manifest));
  }

  std::string active_text() const { return read_file(active_record_path(root())); }
  const fs::path& root() const { return m_dir.path(); }

  TempDir m_dir;
};

TEST_F(VersionStore, FirstActivationWritesTheRecordWithoutPrevious) {
  install("1.0");
  auto record = activate_version(root(), "1.0");
  ASSERT_OK(record);
  EXPECT_EQ(*record, (ActiveVersion{"1.0", std::nullopt, false}));
  EXPECT_EQ(active_text(),
            "{\n  \"current\": \"1.0\",\n  \"previous\": null,\n  \"confirmed\": false\n}\n");
  EXPECT_FALSE(fs::exists(atomic_temp_path(active_record_path(root()))));
}

TEST_F(VersionStore, ActivationRemembersTheReplacedVersion) {
  install("A");
  install("B");
  ASSERT_OK(activate_version(root(), "A"));
  ASSERT_OK(confirm_active_version(root()));
  EXPECT_EQ(activate_version(root(), "B").value_or(ActiveVersion{}),
            (ActiveVersion{"B", "A", false}));
  EXPECT_EQ(activate_version(root(), "B").value_or(ActiveVersion{}),
            (ActiveVersion{"B", "B", false}));
  EXPECT_EQ(active_text(),
            "{\n  \"current\": \"B\",\n  \"previous\": \"B\",\n  \"confirmed\": false\n}\n");
  EXPECT_EQ(confirm_active_version(root()).value_or(ActiveVersion{}),
            (ActiveVersion{"B", "B", true}));
  EXPECT_EQ(read_active_version(root()).value_or(ActiveVersion{}), (ActiveVersion{"B", "B", true}));
}

TEST_F(VersionStore, CorruptRecordStopsConfirmationButNotActivation) {
  install("1.0");
  write_file(active_record_path(root()), "{\"current\": \"0.9\", ");
  auto confirmed = confirm_active_version(root());
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().kind(), LauncherError::Kind::Json);
  EXPECT_EQ(read_file(active_record_path(root())), "{\"current\": \"0.9\", ");

  EXPECT_EQ(activate_version(root(), "1.0").value_or(ActiveVersion{}),
            (ActiveVersion{"1.0", std::nullopt, false}));
  EXPECT_OK(confirm_active_version(root()));
}

TEST_F(VersionStore, ConfirmationNeedsARecord) {
  auto confirmed = confirm_active_version(root());
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().kind(), LauncherError::Kind::Io);
  EXPECT_NE(confirmed.error().display().find("No such file or directory"), std::string::npos);
}

TEST_F(VersionStore, ActivationNeedsAnInstalledFolder) {
  for (const char* version : {"9.9", "..", ".", "", "../versions", "a/b"}) {
    EXPECT_ERROR_TEXT(activate_version(root(), version),
                      "invalid manifest: staged version is absent")
        << version;
  }
  write_file(version_root_of(root(), "file"), "not a folder");
  EXPECT_ERROR_TEXT(activate_version(root(), "file"), "invalid manifest: staged version is absent");
  EXPECT_FALSE(fs::exists(active_record_path(root())));
}

TEST_F(VersionStore, VersionThatIsNotUtf8IsRefusedAndNotRewritten) {
  install("A");
  install("\xff");
  ASSERT_OK(activate_version(root(), "A"));
  const std::string before = active_text();

  // Written with a replacement character, the record would name a folder that
  // does not exist; the write is refused instead and the old record stays.
  auto refused = activate_version(root(), "\xff");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Json);
  EXPECT_EQ(active_text(), before);

  auto direct = atomic_json(active_record_path(root()), ActiveVersion{"B", "\xfe", true});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), LauncherError::Kind::Json);
  EXPECT_EQ(active_text(), before);
}

TEST_F(VersionStore, RecordReadingIgnoresUnknownKeysButNeedsItsOwn) {
  EXPECT_EQ(parse_active_version(R"({"current":"a","confirmed":true,"note":1})")
                .value_or(ActiveVersion{}),
            (ActiveVersion{"a", std::nullopt, true}));
  EXPECT_EQ(parse_active_version(R"({"current":"a","previous":"z","confirmed":false})")
                .value_or(ActiveVersion{}),
            (ActiveVersion{"a", "z", false}));
  for (const char* text :
       {R"({"previous":"z","confirmed":false})", R"({"current":"a"})",
        R"({"current":"a","previous":3,"confirmed":false})", R"({"current":"a","confirmed":"yes"})",
        R"({"current":"a","current":"b","confirmed":true})", "[]", ""}) {
    auto parsed = parse_active_version(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind(), LauncherError::Kind::Json) << text;
  }
}

TEST_F(VersionStore, OversizedRecordIsNotReadIntoMemory) {
  install("1.0");
  write_file(active_record_path(root()), "{\"current\":\"x\",\"confirmed\":true,\"pad\":\"" +
                                             std::string(2 << 20, 'p') + "\"}");
  auto read = read_active_version(root());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), LauncherError::Kind::Io);
  EXPECT_EQ(activate_version(root(), "1.0").value_or(ActiveVersion{}),
            (ActiveVersion{"1.0", std::nullopt, false}));
}

TEST_F(VersionStore, CommitMovesTheStagingFolderWhole) {
  const UpdateManifest manifest =
      stage("2.0", {{"mods/a.jar", "aaaa"}, {"runtime/bin/java", "#!java"}});
  write_file(staging_dir_of(root(), "2.0") / "launch-profile.json", "{}");
  auto committed = commit_staged_version(root(), "2.0", staging_dir_of(root(), "2.0"), manifest);
  ASSERT_OK(committed);
  EXPECT_EQ(*committed, version_root_of(root(), "2.0"));
  EXPECT_FALSE(fs::exists(staging_dir_of(root(), "2.0")));
  EXPECT_EQ(read_file(*committed / "mods/a.jar"), "aaaa");
  EXPECT_EQ(read_file(*committed / "launch-profile.json"), "{}");
}

TEST_F(VersionStore, CommitChecksTheIdentityBeforeHashing) {
  // Both staged files are wrong; the identity failure must come first.
  UpdateManifest manifest = stage("2.0", {{"a.jar", "aaaa"}});
  manifest.artifacts[0].sha256 = std::string(64, '0');
  const std::string mismatch = "invalid manifest: staged version identity mismatch";
  EXPECT_ERROR_TEXT(commit_staged_version(root(), "2.1", staging_dir_of(root(), "2.0"), manifest),
                    mismatch);
  fs::remove_all(staging_dir_of(root(), "2.0"));
  EXPECT_ERROR_TEXT(commit_staged_version(root(), "2.0", staging_dir_of(root(), "2.0"), manifest),
                    mismatch);
  EXPECT_FALSE(fs::exists(versions_dir(root())));
}

TEST_F(VersionStore, CommitRefusesAChangedByteAndKeepsTheStaging) {
  const UpdateManifest manifest = stage("2.0", {{"mods/a.jar", "aaaa"}, {"mods/b.jar", "bbbb"}});
  write_file(staging_dir_of(root(), "2.0") / "mods/b.jar", "bbbc");
  EXPECT_ERROR_TEXT(commit_staged_version(root(), "2.0", staging_dir_of(root(), "2.0"), manifest),
                    "artifact integrity mismatch: mods/b.jar");
  EXPECT_TRUE(fs::exists(staging_dir_of(root(), "2.0") / "mods/a.jar"));
  EXPECT_FALSE(fs::exists(version_root_of(root(), "2.0")));
}

// A stamp stands for a check made earlier only while the file is the same
// one, unchanged: a replaced or rewritten file is hashed again.
TEST_F(VersionStore, CommitHashesAgainWhatChangedSinceItsStamp) {
  const struct {
    const char* what;
    void (*change)(const fs::path& file);
  } cases[] = {
      {"replaced by another file of the same size",
       [](const fs::path& file) {
         write_file(fs::path(file.string() + ".new"), "bbbc");
         fs::rename(fs::path(file.string() + ".new"), file);
       }},
      {"rewritten with another size", [](const fs::path& file) { write_file(file, "bbbbb"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging_dir_of(root(), "2.0"));
    const UpdateManifest manifest = stage("2.0", {{"mods/a.jar", "aaaa"}, {"mods/b.jar", "bbbb"}});
    const fs::path staging = staging_dir_of(root(), "2.0");
    CheckedFiles checked;
    for (const char* path : {"mods/a.jar", "mods/b.jar"}) {
      auto stamp = file_stamp(staging / path);
      ASSERT_TRUE(stamp.has_value());
      checked.emplace(path, *stamp);
    }
    c.change(staging / "mods/b.jar");
    EXPECT_ERROR_TEXT(commit_staged_version(root(), "2.0", staging, manifest, checked),
                      "artifact integrity mismatch: mods/b.jar");
    EXPECT_FALSE(fs::exists(version_root_of(root(), "2.0")));
  }
  const UpdateManifest manifest = stage("3.0", {{"mods/a.jar", "aaaa"}});
  const fs::path staging = staging_dir_of(root(), "3.0");
  const CheckedFiles checked{{"mods/a.jar", *file_stamp(staging / "mods/a.jar")}};
  ASSERT_OK(commit_staged_version(root(), "3.0", staging, manifest, checked));
  EXPECT_EQ(read_file(version_root_of(root(), "3.0") / "mods/a.jar"), "aaaa");
}

TEST_F(VersionStore, CommitRefusesAnInstalledVersion) {
  install("2.0");
  const UpdateManifest manifest = stage("2.0", {{"a.jar", "new"}});
  EXPECT_ERROR_TEXT(commit_staged_version(root(), "2.0", staging_dir_of(root(), "2.0"), manifest),
                    "invalid manifest: version is already installed");
  EXPECT_EQ(read_file(version_root_of(root(), "2.0") / "a.jar"), "jar of 2.0");
  EXPECT_TRUE(fs::exists(staging_dir_of(root(), "2.0") / "a.jar"));
}

TEST_F(VersionStore, StagedFileCheckComparesTheSizeBeforeHashing) {
  const UpdateManifest manifest = stage("1.0", {{"a.jar", "0123456789"}});
  const fs::path dir = staging_dir_of(root(), "1.0");
  Artifact artifact = manifest.artifacts[0];
  EXPECT_OK(verify_staged_artifact(dir, artifact));

  artifact.size = 11;
  EXPECT_ERROR_TEXT(verify_staged_artifact(dir, artifact), "artifact integrity mismatch: a.jar");

  // A folder cannot be hashed: with a size other than its own the check must
  // fail as a mismatch without trying; with its own size, hashing is tried.
  fs::create_directories(dir / "folder");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "folder").c_str(), &info), 0);
  Artifact folder{"folder", "https://cdn.example/f", static_cast<std::uint64_t>(info.st_size) + 1,
                  std::string(64, '0'), Side::Both};
  EXPECT_ERROR_TEXT(verify_staged_artifact(dir, folder), "artifact integrity mismatch: folder");
  folder.size = static_cast<std::uint64_t>(info.st_size);
  auto hashed = verify_staged_artifact(dir, folder);
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(hashed.error().kind(), LauncherError::Kind::Io);

  Artifact missing = manifest.artifacts[0];
  missing.path = "gone.jar";
  auto gone = verify_staged_artifact(dir, missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), LauncherError::Kind::Io);
}

TEST_F(VersionStore, FailedWriteLeavesTheRecordIntact) {
  install("A");
  install("B");
  ASSERT_OK(activate_version(root(), "A"));
  const std::string before = active_text();
  const fs::path temp = atomic_temp_path(active_record_path(root()));

  // The temporary file cannot be created: a folder is in its place.
  fs::create_directories(temp);
  auto blocked = activate_version(root(), "B");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), LauncherError::Kind::Io);
  EXPECT_EQ(active_text(), before);
  fs::remove(temp);

  // A link in its place is not followed, so nothing outside is written.
  const fs::path elsewhere = root() / "elsewhere.txt";
  write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, temp);
  EXPECT_FALSE(confirm_active_version(root()).has_value());
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_EQ(active_text(), before);
  fs::remove(temp);

  // A leftover temporary file is simply truncated by the next write.
  write_file(temp, std::string(5000, 'x'));
  EXPECT_OK(activate_version(root(), "B"));
  EXPECT_EQ(read_active_version(root()).value_or(ActiveVersion{}),
            (ActiveVersion{"B", "A", false}));
  EXPECT_FALSE(fs::exists(temp));
}

TEST(AtomicJson, WritesPrettyTextInKeyOrderAndRefusesBadUtf8) {
  TempDir dir;
  OrderedJson document = OrderedJson::object();
  document["zeta"] = 1;
  document["alpha"] = OrderedJson::array({"x"});
  ASSERT_OK(atomic_json(dir / "session.json", document));
  EXPECT_EQ(read_file(dir / "session.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\"\n  ]\n}\n");
  EXPECT_EQ(atomic_temp_path(dir / "session"), dir / "session.json.tmp");

  document["alpha"] = "\xff";
  auto refused = atomic_json(dir / "session.json", document);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Json);
  EXPECT_EQ(read_file(dir / "session.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\"\n  ]\n}\n");

  auto no_folder = atomic_json(dir / "missing" / "x.json", document);
  ASSERT_FALSE(no_folder.has_value());
}

TEST(AtomicWrite, CreatesTheFileWithTheRequestedMode) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  ASSERT_OK(atomic_write_file(dir / "secret.json", "{}", 0600));
  ASSERT_OK(atomic_write_file(dir / "open.json", "{}"));
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "secret.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "open.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// O_CREAT keeps the bits of a file that is already there; a private file
// must not inherit wider ones from a temporary file left by a crash.
TEST(AtomicWrite, AnOldTemporaryFileLosesTheBitsTheModeDoesNotGrant) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t old_bits;
    mode_t mode;
    mode_t expected;
  } cases[] = {
      {"secret.json", 0666, 0600, 0600},
      {"narrow.json", 0640, 0600, 0600},
      {"open.json", 0644, 0666, 0644},  // never widened either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / c.name;
    write_file(atomic_temp_path(target), "left over from a crash");
    ASSERT_EQ(::chmod(atomic_temp_path(target).c_str(), c.old_bits), 0);
    ASSERT_OK(atomic_write_file(target, "{}", c.mode));
    EXPECT_EQ(read_file(target), "{}");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.expected);
  }
}

}  // namespace
}  // namespace quilmora