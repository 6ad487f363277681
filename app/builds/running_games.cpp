/*
 * Tracks running games in two places: a map in memory for this process, and a small JSON file in
 * the build root that outlasts it. A slot goes from absent to claimed with pid 0, then to the real
 * pid, and back to absent on release. The file pairs the pid with the start stamp of its process,
 * and a reader compares both with the live process and deletes the file when they differ. Neither
 * side updates the other, so callers keep both.
 */
#include "app/builds/running_games.hpp"

#include <fcntl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "app/os/os_services.hpp"
#include "core/atomic_file.hpp"
#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_record_file = "running-game.json";
constexpr std::size_t k_largest_record = 4096;

fs::path record_of(const fs::path& build_root) {
  return build_root / k_record_file;
}

struct Slots {
  std::mutex mutex;
  // Keyed by the build's event channel, which names each build once.
  std::unordered_map<std::string, pid_t> running;  // pid 0: claimed, not started yet
};

Slots& slots() {
  static auto* all = new Slots;  // outlives detached game watch threads
  return *all;
}

}  // namespace

bool claim_game_slot(const GameBuild& build) {
  Slots& all = slots();
  std::lock_guard lock(all.mutex);
  // try_emplace inserts when the key is absent and tells whether it did, so the test and the claim
  // are one step under the lock. Two launches at once cannot both get true.
  return all.running.try_emplace(std::string(build.event_channel), 0).second;
}

void set_game_slot_pid(const GameBuild& build, pid_t pid) {
  Slots& all = slots();
  std::lock_guard lock(all.mutex);
  // Looks the slot up instead of using operator[], which would bring back a slot that was released
  // in the meantime.
  auto slot = all.running.find(std::string(build.event_channel));
  if (slot != all.running.end()) {
    slot->second = pid;
  }
}

void release_game_slot(const GameBuild& build) {
  Slots& all = slots();
  std::lock_guard lock(all.mutex);
  all.running.erase(std::string(build.event_channel));
}

bool game_running(const GameBuild& build) {
  Slots& all = slots();
  std::lock_guard lock(all.mutex);
  return all.running.contains(std::string(build.event_channel));
}

bool any_game_running() {
  Slots& all = slots();
  std::lock_guard lock(all.mutex);
  return !all.running.empty();
}

void record_started_game(const fs::path& build_root, pid_t pid) {
  const auto started = os::process_start_stamp(pid);
  if (!started) {
    return;  // already ended
  }
  OrderedJson record = OrderedJson::object();
  record["pid"] = static_cast<std::int64_t>(pid);
  record["started"] = *started;
  // Whole or not at all for a reader, by the rename; not flushed to disk, as
  // after a power cut no game runs anyway. A launch waits for none of it.
  const fs::path path = record_of(build_root);
  const fs::path temp = atomic_temp_path(path);
  const UniqueFd file(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  std::error_code error;
  if (!file || !file.write_all(record.dump())) {
    fs::remove(temp, error);
    return;
  }
  fs::rename(temp, path, error);
}

void forget_started_game(const fs::path& build_root) {
  std::error_code error;
  fs::remove(record_of(build_root), error);
}

std::optional<RecordedGame> recorded_game(const fs::path& build_root) {
  const fs::path path = record_of(build_root);
  std::error_code error;
  // symlink_status also sees a link whose target is gone. Such a record fails to read below and is
  // removed; plain exists would take it for absent and leave it.
  if (!fs::exists(fs::symlink_status(path, error))) {
    return std::nullopt;
  }
  std::optional<RecordedGame> game;
  if (auto bytes = read_file_bytes(path, k_largest_record)) {
    if (auto record = parse_strict_json(*bytes);
        record && record->is_object() && record->contains("pid") && record->contains("started")) {
      const Json& id = record->at("pid");
      const Json& stamp = record->at("started");
      // The range is tested before the cast: 0x7fffffff is the largest signed 32-bit value, so
      // 2147483648 is refused and does not turn negative.
      if (id.is_number_unsigned() && id.get<std::uint64_t>() <= 0x7fffffffU &&
          stamp.is_number_unsigned()) {
        game =
            RecordedGame{static_cast<pid_t>(id.get<std::uint64_t>()), stamp.get<std::uint64_t>()};
      }
    }
  }
  // A process that is gone has no stamp, which is unequal to any number, and a later process with
  // the same id has another one.
  if (game && os::process_start_stamp(game->pid) == game->started) {
    return game;
  }
  forget_started_game(build_root);
  return std::nullopt;
}

bool recorded_game_running(const fs::path& build_root) {
  return recorded_game(build_root).has_value();
}

}  // namespace quilmora
