#include "app/builds/running_games.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace quilmora {
namespace {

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
  return all.running.try_emplace(std::string(build.event_channel), 0).second;
}

void set_game_slot_pid(const GameBuild& build, pid_t pid) {
  Slots& all = slots();
  std::lock_guard lock(all.mutex);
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

}  // namespace quilmora
