/*
 * Turns a folder or a single file into a flat list of entries to publish, following symbolic links
 * and refusing what the rule forbids. list_tree makes one TreeWalk per call; visit checks a path,
 * then records a file or hands a folder to visit_folder, which calls visit for the children, so
 * the first failure ends the whole walk. Names and containment in the base are worked out from the
 * path's text, while the link and secret checks look at what the path resolves to. publishing_rule
 * prepares the data both checks compare with.
 */
#include "tools/publish/source_tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/launcher_error.hpp"

namespace quilmora::publish {

namespace fs = std::filesystem;

namespace {

// Compares text only and never touches the disk. "/a/b" against "/a" gives "b" and passes; "/c"
// gives "../c" and fails. The folder itself gives "." and counts as inside; an empty answer, as
// between an absolute and a relative path, counts as outside.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

class TreeWalk {
 public:
  TreeWalk(const fs::path& base, const SourceRule& rule, const std::vector<fs::path>& skip)
      : m_base(base), m_rule(rule), m_skip(skip) {}

  Result<void, std::string> visit(const fs::path& path);
  std::vector<TreeEntry> take() { return std::move(m_entries); }

 private:
  Result<void, std::string> check_link(const fs::path& path, const std::string& name) const;
  Result<void, std::string> visit_folder(const fs::path& path, const std::string& name,
                                         const struct stat& info);

  // References, so the caller's base, rule and skip list must outlive the walk.
  const fs::path& m_base;
  const SourceRule& m_rule;
  const std::vector<fs::path>& m_skip;
  std::vector<TreeEntry> m_entries;
  // The folders being walked: a link back into one would never end.
  std::vector<FileId> m_open_folders;
};

// A link is refused when what it finally resolves to lies outside the folder
// the rule names: a link to /etc/passwd or to a key must never be served.
Result<void, std::string> TreeWalk::check_link(const fs::path& path,
                                               const std::string& name) const {
  std::error_code error;
  if (m_rule.links_inside.empty() || !fs::is_symlink(fs::symlink_status(path, error))) {
    return {};
  }
  const fs::path target = fs::canonical(path, error);
  if (error) {
    return fail(name + " is a link that cannot be followed: " + error.message());
  }
  if (!lies_inside(target, m_rule.links_inside)) {
    return fail(name + " links to " + target.string() + ", outside " +
                m_rule.links_inside.string() + ": only links inside the folder are published");
  }
  return {};
}

Result<void, std::string> TreeWalk::visit(const fs::path& path) {
  // Matched by spelling and before the other checks, so a skipped link is not even resolved.
  if (std::find(m_skip.begin(), m_skip.end(), path) != m_skip.end()) {
    return {};
  }
  const bool is_base = path == m_base;
  // Lexically: a link is named where it lies, not where it points.
  const fs::path relative = path.lexically_relative(m_base);
  if (!is_base && !lies_inside(path, m_base)) {
    return fail(path.string() + " is not inside " + m_base.string());
  }
  const std::string name = is_base ? std::string() : relative.generic_string();
  if (!is_base) {
    if (auto link = check_link(path, name); !link) {
      return link;
    }
  }
  // stat follows links: mode, size and identity are those of the target.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(errno_text(errno, path.string()));
  }
  if (S_ISDIR(info.st_mode)) {
    return visit_folder(path, name, info);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(path.string() + " is neither a file nor a folder");
  }
  // Device and inode also recognise a hard link, which has no target to resolve. A rule without a
  // secret compares unequal.
  if (m_rule.secret == FileId{info.st_dev, info.st_ino}) {
    return fail(name + " is the secret key " + m_rule.secret_name.string() +
                ": it is never published");
  }
  m_entries.push_back({name, path, static_cast<mode_t>(info.st_mode & 0777), false,
                       static_cast<std::uintmax_t>(info.st_size)});
  return {};
}

Result<void, std::string> TreeWalk::visit_folder(const fs::path& path, const std::string& name,
                                                 const struct stat& info) {
  // Compared by identity, because each lap of a loop spells the same folder with a longer path.
  // Two sibling links to one folder are both walked, since the first is closed by then.
  const FileId folder{info.st_dev, info.st_ino};
  if (std::find(m_open_folders.begin(), m_open_folders.end(), folder) != m_open_folders.end()) {
    return fail(path.string() + " links back into a folder that holds it");
  }
  if (!name.empty()) {
    m_entries.push_back({name + "/", path, static_cast<mode_t>(info.st_mode & 0777), true, 0});
  }
  std::error_code error;
  // Collected first, so no directory stream stays open during the recursion.
  std::vector<fs::path> children;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    children.push_back(it->path());
  }
  if (error) {
    return fail(path.string() + ": " + error.message());
  }
  m_open_folders.push_back(folder);
  for (const fs::path& child : children) {
    if (auto visited = visit(child); !visited) {
      return visited;
    }
  }
  m_open_folders.pop_back();
  return {};
}

}  // namespace

Result<FileId, std::string> file_id_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(errno_text(errno, path.string()));
  }
  return FileId{info.st_dev, info.st_ino};
}

Result<SourceRule, std::string> publishing_rule(const fs::path& source,
                                                const fs::path& secret_key) {
  std::error_code error;
  SourceRule rule;
  // check_link compares canonical targets with this path; a source itself reached through a link
  // would otherwise make its inner links look outside.
  rule.links_inside = fs::canonical(source, error);
  if (error) {
    return fail(source.string() + ": " + error.message());
  }
  auto key = file_id_of(secret_key);
  if (!key) {
    return fail(key.error());
  }
  rule.secret = *key;
  rule.secret_name = secret_key;
  return rule;
}

Result<std::vector<TreeEntry>, std::string> list_tree(const fs::path& base, const fs::path& root,
                                                      const SourceRule& rule,
                                                      const std::vector<fs::path>& skip) {
  TreeWalk walk(base, rule, skip);
  if (auto walked = walk.visit(root); !walked) {
    return fail(walked.error());
  }
  return walk.take();
}

}  // namespace quilmora::publish
