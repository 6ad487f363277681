#include "app/builds/artifact_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app/builds/artifact_reuse.hpp"
#include "app/builds/download.hpp"
#include "app/builds/install_io.hpp"
#include "app/builds/runtime_archive.hpp"
#include "app/net/http_client.hpp"
#include "app/os/os_services.hpp"
#include "core/crypto.hpp"
#include "core/launcher_error.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_part_extension = ".download";

fs::path part_file_of(const fs::path& build_root, const Artifact& artifact) {
  return part_files_dir(build_root) / (artifact.sha256 + std::string(k_part_extension));
}

std::string mismatch_text(const Artifact& artifact) {
  return LauncherError::artifact_mismatch(artifact.path).display();
}

void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

// One content to bring: the artifacts that hold it share one part file.
struct Item {
  const Artifact* artifact = nullptr;  // the first artifact that holds it
  std::size_t first_pos = 0;           // its position in the manifest
  std::size_t last_pos = 0;            // the last wanted position that holds it
  fs::path part;
  bool ready = false;        // the part file holds exactly the content
  std::uint64_t offset = 0;  // bytes of a cut-off download to continue from
  std::unique_ptr<PartDownload> download;
};

class Fetcher {
 public:
  Fetcher(App& app, const ArtifactFetch& fetch) : m_app(app), m_fetch(fetch) {}

  Result<void, std::string> run() {
    if (auto made = make_directories(part_files_dir(m_fetch.build_root)); !made) {
      return made;
    }
    collect_items();
    const ReuseIndex reuse = ReuseIndex::load(m_fetch.build_root, m_fetch.target_root);
    prepare_all(reuse);
    for (std::size_t i = 0; i < m_items.size(); ++i) {
      if (!m_items[i].ready) {
        m_downloads.push_back(i);
        m_progress.total += m_items[i].artifact->size - m_items[i].offset;
      }
    }
    place_ready();
    if (!m_downloads.empty() && !m_failure) {
      if (auto ran = http::stream_in_parallel(plan()); !ran) {
        return ran;
      }
    }
    place_ready();
    if (m_failure) {
      return fail(m_failure->second);
    }
    if (m_placed != m_fetch.wanted.size()) {
      return fail(std::string("not every artifact was brought in"));
    }
    return {};
  }

 private:
  const Artifact& artifact_at(std::size_t pos) const { return m_fetch.manifest.artifacts[pos]; }

  void collect_items() {
    std::map<std::string, std::size_t> by_digest;
    for (const std::size_t pos : m_fetch.wanted) {
      const Artifact& artifact = artifact_at(pos);
      const auto [found, added] = by_digest.try_emplace(artifact.sha256, m_items.size());
      if (added) {
        Item item;
        item.artifact = &artifact;
        item.first_pos = pos;
        item.part = part_file_of(m_fetch.build_root, artifact);
        m_items.push_back(std::move(item));
      }
      m_items[found->second].last_pos = pos;
      m_item_of_wanted.push_back(found->second);
    }
  }

  // Prepares every item, several at once: checking finished part files and
  // local copies is hashing, which spreads over the cores while the disk
  // keeps up. Each item touches its own files only.
  void prepare_all(const ReuseIndex& reuse) {
    const std::size_t workers =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, k_parallel_downloads);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < m_items.size(); i = next++) {
        prepare(m_items[i], reuse);
      }
    };
    // Plain threads joined on every way out: the libc++ of the macOS build
    // offers no std::jthread.
    std::vector<std::thread> helpers;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (std::thread& thread : threads) {
          thread.join();
        }
      }
    } join_all{helpers};
    for (std::size_t k = 1; k < std::min(workers, m_items.size()); ++k) {
      helpers.emplace_back(work);
    }
    work();
  }

  // A finished part file from before, a local copy, or what is left to fetch.
  void prepare(Item& item, const ReuseIndex& reuse) const {
    const Artifact& artifact = *item.artifact;
    std::error_code error;
    const auto status = fs::symlink_status(item.part, error);
    std::uint64_t kept = 0;
    if (!error && status.type() == fs::file_type::regular) {
      kept = fs::file_size(item.part, error);
      if (error || kept > artifact.size) {
        kept = 0;
      }
    } else if (!error && status.type() != fs::file_type::not_found) {
      fs::remove_all(item.part, error);
    }
    if (kept == artifact.size) {
      const auto digest = sha256_file(item.part);
      if (digest && *digest == artifact.sha256) {
        item.ready = true;
        return;
      }
      kept = 0;
    }
    // A copy goes beside the part file, so a failed one leaves a cut-off
    // download to continue.
    fs::path copy = item.part;
    copy.replace_extension(".copy");
    if (reuse.bring(artifact, copy)) {
      fs::rename(copy, item.part, error);
      if (!error) {
        item.ready = true;
        return;
      }
      remove_quietly(copy);
    }
    if (kept == 0) {
      remove_quietly(item.part);
    }
    item.offset = kept;
  }

  http::ParallelStreams plan() {
    http::ParallelStreams plan;
    plan.count = m_downloads.size();
    plan.parallel = m_fetch.parallel;
    plan.start = [this](std::size_t k) { return start(k); };
    plan.finished = [this](std::size_t k, Result<http::Response, std::string> outcome) {
      return finished(k, std::move(outcome));
    };
    plan.stop_from = [this] { return stop_from(); };
    return plan;
  }

  Result<http::StreamJob*, std::string> start(std::size_t k) {
    Item& item = m_items[m_downloads[k]];
    if (!item.download) {
      item.download = std::make_unique<PartDownload>(m_app, m_fetch.channel, item.part,
                                                     k_largest_artifact, &m_progress);
    }
    if (auto begun = item.download->begin(item.artifact->url, item.offset); !begun) {
      return fail(std::move(begun).error());
    }
    return &item.download->job();
  }

  http::AfterJob finished(std::size_t k, Result<http::Response, std::string> outcome) {
    Item& item = m_items[m_downloads[k]];
    if (!outcome) {
      if (item.download && item.download->restart_asked()) {
        // The server would not continue the file: fetch it whole.
        m_progress.total += item.offset;
        item.offset = 0;
        remove_quietly(item.part);
        return http::AfterJob::Again;
      }
      fail_at(item.first_pos, std::move(outcome).error());
      return http::AfterJob::Done;
    }
    if (auto finished = item.download->finish(); !finished) {
      fail_at(item.first_pos, std::move(finished).error());
      return http::AfterJob::Done;
    }
    if (item.download->size() != item.artifact->size ||
        item.download->digest() != item.artifact->sha256) {
      // The final digest decides: bytes that are not the artifact are never
      // continued.
      remove_quietly(item.part);
      fail_at(item.first_pos, mismatch_text(*item.artifact));
      return http::AfterJob::Done;
    }
    item.download.reset();
    item.ready = true;
    place_ready();
    return http::AfterJob::Done;
  }

  // Downloads of artifacts after the first failure in manifest order are no
  // longer needed; those before it run to their end, as one of them may fail
  // first.
  std::size_t stop_from() const {
    if (!m_failure) {
      return m_downloads.size();
    }
    for (std::size_t k = 0; k < m_downloads.size(); ++k) {
      if (m_items[m_downloads[k]].first_pos > m_failure->first) {
        return k;
      }
    }
    return m_downloads.size();
  }

  void fail_at(std::size_t pos, std::string text) {
    if (!m_failure || pos < m_failure->first) {
      m_failure.emplace(pos, std::move(text));
    }
  }

  // Fills the places in manifest order as far as the contents are ready.
  void place_ready() {
    while (m_placed < m_fetch.wanted.size()) {
      const std::size_t pos = m_fetch.wanted[m_placed];
      Item& item = m_items[m_item_of_wanted[m_placed]];
      if (!item.ready || (m_failure && m_failure->first <= pos)) {
        return;
      }
      if (auto placed = place(pos, item); !placed) {
        fail_at(pos, std::move(placed).error());
        return;
      }
      ++m_placed;
    }
  }

  // An entry may have been written over an artifact placed before, within
  // the same tick of the file clock: such a file is hashed again at the
  // commit, whatever its stamp says.
  void forget_checked(const EntrySet& unpacked_files) const {
    if (m_fetch.checked == nullptr) {
      return;
    }
    std::erase_if(*m_fetch.checked, [&](const auto& entry) {
      const auto path = safe_entry_path(entry.first);
      return !path || unpacked_files.contains(*path);
    });
  }

  Result<void, std::string> place(std::size_t pos, const Item& item) const {
    const Artifact& artifact = artifact_at(pos);
    const fs::path destination = m_fetch.target_root / artifact.path;
    if (auto parents = make_directories(destination.parent_path()); !parents) {
      return parents;
    }
    if (artifact.path.ends_with(".zip")) {
      // Unpacked before it takes its place: an archive found in place always
      // had every entry written, even if an unpacking was cut off before.
      const EntrySet skip = m_fetch.skip_entries ? m_fetch.skip_entries(pos) : EntrySet{};
      EntrySet unpacked_files;
      auto unpacked =
          extract_runtime_archive(item.part, m_fetch.target_root, skip, &unpacked_files);
      forget_checked(unpacked_files);
      if (m_fetch.written != nullptr) {
        m_fetch.written->merge(unpacked_files);
      }
      if (!unpacked) {
        return unpacked;
      }
    }
    if (m_fetch.written != nullptr) {
      if (const auto path = safe_entry_path(artifact.path)) {
        m_fetch.written->insert(*path);
      }
    }
    if (pos != item.last_pos) {
      // The same content is wanted further on.
      if (auto copied = os::clone_file(item.part, destination); !copied) {
        return fail(std::move(copied).error());
      }
      return {};
    }
    std::error_code error;
    fs::rename(item.part, destination, error);
    if (error) {
      return fail(errno_text(error.value(), destination.string()));
    }
    if (m_fetch.checked != nullptr) {
      if (const auto stamp = file_stamp(destination)) {
        m_fetch.checked->insert_or_assign(artifact.path, *stamp);
      }
    }
    return {};
  }

  App& m_app;
  const ArtifactFetch& m_fetch;
  BuildProgress m_progress;
  std::vector<Item> m_items;
  std::vector<std::size_t> m_item_of_wanted;  // per wanted position: its item
  std::vector<std::size_t> m_downloads;       // items to fetch, in manifest order
  std::size_t m_placed = 0;                   // wanted positions filled so far
  std::optional<std::pair<std::size_t, std::string>> m_failure;  // manifest position, text
};

}  // namespace

fs::path part_files_dir(const fs::path& build_root) {
  return build_root / "staging" / ".parts";
}

void prune_part_files(const fs::path& build_root, const UpdateManifest& manifest) {
  std::set<std::string> wanted;
  for (const Artifact& artifact : manifest.artifacts) {
    wanted.insert(artifact.sha256 + std::string(k_part_extension));
  }
  std::error_code error;
  fs::directory_iterator it(part_files_dir(build_root), error);
  std::vector<fs::path> unwanted;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (!wanted.contains(it->path().filename().string())) {
      unwanted.push_back(it->path());
    }
  }
  for (const fs::path& path : unwanted) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

void remove_part_files(const fs::path& build_root) {
  std::error_code error;
  fs::remove_all(part_files_dir(build_root), error);
}

bool keep_as_part_file(const fs::path& build_root, const Artifact& artifact, const fs::path& file) {
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (error || status.type() != fs::file_type::regular ||
      fs::file_size(file, error) != artifact.size || error) {
    return false;
  }
  if (!make_directories(part_files_dir(build_root))) {
    return false;
  }
  fs::rename(file, part_file_of(build_root, artifact), error);
  return !error;
}

void keep_finished_files(const fs::path& build_root, const UpdateManifest& manifest,
                         const fs::path& staging) {
  for (const Artifact& artifact : manifest.artifacts) {
    (void)keep_as_part_file(build_root, artifact, staging / artifact.path);
  }
}

Result<void, std::string> fetch_artifacts(App& app, const ArtifactFetch& fetch) {
  Fetcher fetcher(app, fetch);
  return fetcher.run();
}

}  // namespace quilmora
