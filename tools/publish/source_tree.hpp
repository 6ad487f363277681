#pragma once
// Walking the files a community is about to publish. Symbolic links are
// followed, so a file is published as the bytes it points to and named where
// the link lies; a rule can hold those links inside one folder and keep one
// file (the signing key) out, whatever name or link reaches it.
//
// Internal to quilmora-publish. Failures are English texts naming the file.
// Single-threaded use.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quilmora::publish {

// A file as the file system knows it, whatever path reaches it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The file `path` names, links followed.
Result<FileId, std::string> file_id_of(const std::filesystem::path& path);

struct SourceRule {
  // Every link must resolve to a path inside this folder (canonical); empty:
  // links may point anywhere.
  std::filesystem::path links_inside;
  // A file never to be published, and the name to give it in the refusal.
  std::optional<FileId> secret;
  std::filesystem::path secret_name;
};

// The rule for publishing `source` signed with `secret_key`: links stay in
// `source`, and the key itself is refused.
Result<SourceRule, std::string> publishing_rule(const std::filesystem::path& source,
                                                const std::filesystem::path& secret_key);

struct TreeEntry {
  std::string name;            // relative to the base, '/' separated; folders end with '/'
  std::filesystem::path file;  // where it is read from
  mode_t mode = 0;             // permission bits
  bool folder = false;
  std::uintmax_t size = 0;  // of a file
};

// `root` (a folder, walked recursively, or a file) as entries named relative
// to `base`, in the folders' own order; `root` itself has no entry when it is
// `base`. Folders listed in `skip` (lexically normal, like `root`) are left
// out with everything in them. Fails on the first entry that is neither file
// nor folder, that lies outside `base`, that breaks `rule`, or on a link back
// into a folder that holds it (the walk would never end).
Result<std::vector<TreeEntry>, std::string> list_tree(
    const std::filesystem::path& base, const std::filesystem::path& root, const SourceRule& rule,
    const std::vector<std::filesystem::path>& skip = {});

}  // namespace quilmora::publish
