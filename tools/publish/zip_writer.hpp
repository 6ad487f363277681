#pragma once
// Writes ZIP archives the way the launcher unpacks them: one entry per file
// and folder below a root, names relative to a base folder with '/'
// separators, Unix permission bits in the external attributes, deflated,
// with a fixed time stamp so that the same files make the same archive.
//
// Single-threaded use.

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tools/publish/source_tree.hpp"

namespace quilmora::publish {

struct ZipInput {
  std::filesystem::path base;                // entry names are relative to this
  std::vector<std::filesystem::path> roots;  // folders (recursively) or files below `base`
  SourceRule rule;                           // where links may point, and what is never packed
};

// Writes the archive to `archive`, which must not exist. Files are stored in
// name order. A symbolic link is stored as what it points to, when `rule`
// allows it. Fails with a text naming the file or the ZIP writer's error; a
// failed archive is removed.
Result<void, std::string> write_zip(const std::filesystem::path& archive, const ZipInput& input);

}  // namespace quilmora::publish
