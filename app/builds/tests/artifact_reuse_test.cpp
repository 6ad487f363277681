#include "app/builds/artifact_reuse.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/os/os_services.hpp"
#include "core/crypto.hpp"
#include "core/version_store.hpp"
#include "tests/support/cloning_volume.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Two contents of one size: a check by size alone cannot tell them apart.
const std::string k_held(64 * 1024, 'h');
const std::string k_other(64 * 1024, 'o');

enum class Stamp { AsNow, Stale, None };

struct TrustCase {
  std::string name;
  const std::string* recorded;  // what the version's list says the file held
  Stamp stamp;                  // the stamp recorded with it
  const std::string* wanted;    // the artifact to bring
  bool brought_by_clone;        // when the copy shares the file's blocks
  bool brought_by_copy;         // when its bytes were copied
};

// The active version holds `k_held` at "mods/a.jar"; its list says what the
// case says. Answers "" when `bring` agreed with every case, else the cases
// that it did not agree with.
std::string failed_trust_cases(const fs::path& dir, bool shares_blocks) {
  // The second case is the one that shows a clone is not hashed again: the
  // list says the file held `k_other`, and only hashing would see `k_held`.
  const std::vector<TrustCase> cases = {
      {"checked and unchanged", &k_held, Stamp::AsNow, &k_held, true, true},
      {"believed when unchanged", &k_other, Stamp::AsNow, &k_other, true, false},
      {"changed since it was checked", &k_other, Stamp::Stale, &k_other, false, false},
      {"checked with another content", &k_held, Stamp::AsNow, &k_other, false, false},
      {"no stamp recorded", &k_other, Stamp::None, &k_other, false, false},
  };
  std::string failures;
  int round = 0;
  for (const TrustCase& c : cases) {
    const fs::path root = dir / ("build-" + std::to_string(round++));
    const fs::path file = version_root_of(root, "1") / "mods" / "a.jar";
    fs::create_directories(file.parent_path());
    write_file(file, k_held);
    if (!atomic_json(active_record_path(root), ActiveVersion{"1", std::nullopt, true})) {
      return "cannot write active.json";
    }
    UpdateManifest listed;
    listed.version = "1";
    listed.artifacts.push_back({"mods/a.jar", "", k_held.size(), sha256_hex(*c.recorded)});
    CheckedFiles checked;
    auto stamp = file_stamp(file);
    if (!stamp) {
      return "no stamp of " + file.string();
    }
    if (c.stamp == Stamp::Stale) {
      stamp->modified_ns -= 1;
    }
    if (c.stamp != Stamp::None) {
      checked.emplace("mods/a.jar", *stamp);
    }
    if (!record_installed_manifest(root, listed, checked)) {
      return "cannot write the list";
    }

    const Artifact wanted{"mods/a.jar", "", c.wanted->size(), sha256_hex(*c.wanted)};
    const fs::path copy = root / "copy";
    const bool brought = ReuseIndex::load(root, version_root_of(root, "2")).bring(wanted, copy);
    if (brought != (shares_blocks ? c.brought_by_clone : c.brought_by_copy)) {
      failures += c.name + (brought ? ": brought; " : ": not brought; ");
    }
    if (!brought && fs::exists(copy)) {
      failures += c.name + ": the failed copy stayed; ";
    }
  }
  return failures;
}

// How this folder's volume copies a file.
std::optional<os::CopyKind> copy_kind_in(const fs::path& dir) {
  write_file(dir / "probe", "probe");
  const auto kind = os::clone_file(dir / "probe", dir / "probe-copy");
  fs::remove(dir / "probe");
  fs::remove(dir / "probe-copy");
  return kind ? std::optional(*kind) : std::nullopt;
}

// A clone that shares the blocks of a file this launcher checked, unchanged
// since, is taken as it is; every other copy is hashed as a download is. On
// the temporary folder's volume (ext4 here: bytes are copied; APFS: clones),
// and on a volume with clones where this process can make one.
TEST(ReuseIndex, TakesACloneOfAnUnchangedCheckedFileAndHashesEveryOtherCopy) {
  TempDir dir;
  const auto kind = copy_kind_in(dir.path());
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(failed_trust_cases(dir.path(), *kind == os::CopyKind::SharedBlocks), "");

  const auto on_clones = testing::answer_on_a_cloning_volume([](const fs::path& volume) {
    if (copy_kind_in(volume) != os::CopyKind::SharedBlocks) {
      return std::string("the volume made no clone");
    }
    return failed_trust_cases(volume, true);
  });
  if (on_clones) {
    EXPECT_EQ(*on_clones, "");
  } else {
    std::cout << "no volume with clones here: only the temporary folder's was tried\n";
  }
}

}  // namespace
}  // namespace quilmora
