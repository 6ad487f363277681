// Updates that download only what changed, each measured against its
// baseline in the same run, with a loopback server in this process:
//
//   (a) a build of 200 artifacts of 1 MiB in which 2 changed: the update
//       fetches those 2 only, in at most 0.1 times a full install. It prints
//       whether the work folder's volume clones files; where it does not, the
//       198 copies must reach the disk before the commit, and it prints what
//       copying and flushing them alone takes;
//   (b) 200 artifacts of 256 KiB from a server that waits 25 ms before each
//       answer: the install takes at most 1.25 times `curl --parallel
//       --parallel-max 4` plus `sha256sum` on the same URLs; the same
//       artifacts fetched one at a time are printed beside it;
//   (c) a 512 MiB artifact whose install is killed halfway: the next install
//       fetches at most 55% of it.
//
//   update_bench [work-folder] [a|b|c]   (the last runs one scenario only)
//
// The work folder is emptied first and removed at the end.
//
// Installs run in a child process of their own (this program with
// --install-child), so (c) can kill one.

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/builds/artifact_fetch.hpp"
#include "app/commands/app.hpp"
#include "app/net/http_client.hpp"
#include "app/os/os_services.hpp"
#include "app/os/platform.hpp"
#include "bench/install_child.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quilmora::Json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_kib = 1024;
constexpr std::uint64_t k_mib = 1024 * 1024;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "update_bench: " << what << "\n";
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string filler(std::uint64_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return bytes;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  must(started == 0, "cannot start " + argv.front());
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The build's files in memory, served with Range support, an optional wait
// before each answer, and a count of the artifact bytes sent.
class BuildServer {
 public:
  BuildServer() {
    // As servers in the field do: without it, a small answer waits for the
    // delayed acknowledgement of its headers, 40 ms on Linux.
    m_server.set_tcp_nodelay(true);
    m_server.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (m_delay.count() > 0) {
        std::this_thread::sleep_for(m_delay);
      }
      serve(req, res);
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    must(m_port > 0, "cannot bind a loopback port");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) {
      std::this_thread::yield();
    }
  }
  ~BuildServer() {
    m_server.stop();
    m_thread.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  void set_delay(std::chrono::milliseconds delay) { m_delay = delay; }
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_files[path] = std::make_shared<const std::string>(std::move(bytes));
  }
  // The large artifact of (c) sends its first half and then waits for
  // release_half() before each further chunk.
  void hold_after_half(const std::string& path) { m_held = path; }
  void wait_for_half() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_half_sent; });
  }
  void release_half() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  std::uint64_t artifact_bytes() const { return m_sent.load(); }
  void reset_count() { m_sent = 0; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard lock(m_mutex);
      const auto found = m_files.find(req.matches[1]);
      if (found == m_files.end()) {
        res.status = 404;
        return;
      }
      bytes = found->second;
    }
    const bool counted = req.matches[1] != "manifest.json" && req.matches[1] != "manifest.json.sig";
    const bool held = req.matches[1] == m_held;
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [this, bytes, counted, held](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
                               const std::size_t n = std::min<std::size_t>(length, 256 * k_kib);
                               if (held && offset + n > bytes->size() / 2) {
                                 std::unique_lock lock(m_mutex);
                                 if (!m_half_sent) {
                                   m_half_sent = true;
                                   m_changed.notify_all();
                                 }
                                 m_changed.wait(lock, [&] { return m_released; });
                               }
                               if (!sink.write(bytes->data() + offset, n)) {
                                 return false;
                               }
                               if (counted) {
                                 m_sent += n;
                               }
                               return true;
                             });
  }

  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::chrono::milliseconds m_delay{0};
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, std::shared_ptr<const std::string>> m_files;
  std::string m_held;
  bool m_half_sent = false;
  bool m_released = false;
  std::atomic<std::uint64_t> m_sent{0};
};

struct Signing {
  quilmora::Ed25519Seed seed{};
  std::string public_b64;
};

Signing make_signing() {
  Signing signing;
  const auto seed = quilmora::ed25519_generate_seed();
  must(seed.has_value(), "no random seed");
  signing.seed = *seed;
  const auto key = quilmora::ed25519_public_key(signing.seed);
  must(key.has_value(), "no public key");
  signing.public_b64 = quilmora::base64_encode(
      std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
  return signing;
}

struct File {
  std::string path;
  std::string bytes;
};

// Serves `files` and a signed manifest of `version` naming them.
void publish(BuildServer& server, const Signing& signing, const std::string& version,
             const std::vector<File>& files) {
  Json artifacts = Json::array();
  for (const File& file : files) {
    const std::string served = version + "/" + file.path;
    server.put(served, file.bytes);
    artifacts.push_back({{"path", file.path},
                         {"url", server.url(served)},
                         {"size", file.bytes.size()},
                         {"sha256", quilmora::sha256_hex(file.bytes)},
                         {"side", "client"}});
  }
  const Json manifest = quilmora::bench::main_build_manifest(version, artifacts);
  const std::string text = manifest.dump(2);
  const auto signature = quilmora::ed25519_sign(text, signing.seed);
  must(signature.has_value(), "cannot sign");
  server.put("manifest.json", text);
  server.put("manifest.json.sig", quilmora::base64_encode(*signature) + "\n");
}

// A data root whose main build reads its channel from `server`.
fs::path fresh_data_root(const fs::path& work, const std::string& name, const BuildServer& server,
                         const Signing& signing) {
  const fs::path data = work / name;
  fs::remove_all(data);
  fs::create_directories(data);
  std::ofstream(data / "update-channel.json") << Json{
      {"manifest_url", server.url("manifest.json")},
      {"signature_url", server.url("manifest.json.sig")},
      {"public_key_b64", signing.public_b64}}.dump();
  return data;
}

std::string self_path() {
  const auto self = quilmora::os::running_executable();
  must(self.has_value(), "cannot find this program's own path");
  return self->string();
}

// One install of the main build into `data`, in a child; its seconds.
double install(const fs::path& data, const fs::path& work) {
  const auto start = Clock::now();
  const pid_t pid = spawn({self_path(), "--install-child", data.string()}, work / "install.log");
  must(wait_exit(pid) == 0, "the install failed; see " + (work / "install.log").string());
  return seconds_since(start);
}

std::vector<File> many_files(int count, std::uint64_t size, std::uint64_t seed) {
  std::vector<File> files;
  for (int i = 0; i < count; ++i) {
    files.push_back({"mods/mod-" + std::to_string(i) + ".jar",
                     filler(size, seed + static_cast<std::uint64_t>(i))});
  }
  files.push_back({"launch-profile.json", "{}"});
  return files;
}

constexpr const char* k_no_clones = "no clones: unchanged files are copied, hashed and flushed";

// How the volume of `work` brings in an unchanged file: a clone costs
// nothing and is not hashed again; copied bytes are hashed and must reach the
// disk before the commit.
const char* copies_on(const fs::path& work) {
  std::ofstream(work / "probe") << "probe";
  const auto kind = quilmora::os::clone_file(work / "probe", work / "probe-copy");
  fs::remove(work / "probe");
  fs::remove(work / "probe-copy");
  if (!kind) {
    return "cannot copy a file here";
  }
  return *kind == quilmora::os::CopyKind::SharedBlocks
             ? "clones share blocks: an unchanged checked file is cloned, not hashed again"
             : k_no_clones;
}

// Where a version of the main build landed under `data`.
fs::path installed_version_root(const fs::path& data, const std::string& version) {
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_directory() && entry.path().filename() == version &&
        entry.path().parent_path().filename() == "versions") {
      return entry.path();
    }
  }
  must(false, "no version root of " + version + " under " + data.string());
  return {};
}

// What an update on a volume without clones cannot do without: copying the
// unchanged files of `root` (all but `changed`) one after another and
// flushing the copies, with nothing hashed, fetched or committed. Seconds.
double copy_and_flush(const fs::path& root, const std::vector<std::string>& changed,
                      const fs::path& work) {
  const fs::path scratch = work / "copies";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const auto start = Clock::now();
  int copied = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (!entry.is_regular_file() ||
        std::find(changed.begin(), changed.end(), relative) != changed.end()) {
      continue;
    }
    must(quilmora::os::clone_file(entry.path(), scratch / std::to_string(copied++)).has_value(),
         "cannot copy " + entry.path().string());
  }
  must(quilmora::os::flush_folder_tree(scratch).has_value(), "cannot flush " + scratch.string());
  const double took = seconds_since(start);
  fs::remove_all(scratch);
  return took;
}

void update_of_two_changed(BuildServer& server, const Signing& signing, const fs::path& work) {
  std::vector<File> files = many_files(200, k_mib, 1);
  publish(server, signing, "a1", files);
  const fs::path data = fresh_data_root(work, "data-a", server, signing);
  server.reset_count();
  const double full = install(data, work);
  const std::uint64_t full_bytes = server.artifact_bytes();

  files[17].bytes = filler(k_mib, 10017);
  files[150].bytes = filler(k_mib, 10150);
  publish(server, signing, "a2", files);
  server.reset_count();
  const double update = install(data, work);
  const std::uint64_t update_bytes = server.artifact_bytes();

  std::printf("(a) 200 x 1 MiB, 2 changed\n");
  std::printf("  full install:                %8.3f s, %6.1f MiB fetched\n", full,
              static_cast<double>(full_bytes) / k_mib);
  std::printf("  update:                      %8.3f s, %6.1f MiB fetched (the 2 changed: 2.0)\n",
              update, static_cast<double>(update_bytes) / k_mib);
  std::printf("  ratio:                       %8.3f (goal <= 0.1)\n", update / full);
  const char* copies = copies_on(work);
  std::printf("  this volume:                 %s\n", copies);
  if (copies == k_no_clones) {
    const double alone =
        copy_and_flush(installed_version_root(data, "a1"), {files[17].path, files[150].path}, work);
    std::printf(
        "  the 198 copies and their flush alone, unhashed: %.3f s = %.3f of the full "
        "install\n",
        alone, alone / full);
  }
  std::fflush(stdout);
  fs::remove_all(data);
}

void many_small_with_latency(BuildServer& server, const Signing& signing, const fs::path& work) {
  const std::vector<File> files = many_files(200, 256 * k_kib, 500);
  publish(server, signing, "b1", files);
  server.set_delay(std::chrono::milliseconds(25));

  const fs::path data = fresh_data_root(work, "data-b", server, signing);
  const double launcher = install(data, work);
  fs::remove_all(data);

  // The same artifacts one at a time, through the launcher's own fetch.
  const fs::path sequential_root = work / "sequential";
  fs::remove_all(sequential_root);
  fs::create_directories(sequential_root / "target");
  double sequential = 0;
  {
    quilmora::bench::BenchPlatform platform(sequential_root);
    quilmora::App app(platform, quilmora::UpdaterSettings{});
    quilmora::UpdateManifest manifest;
    manifest.version = "b1";
    std::vector<std::size_t> wanted;
    for (const File& file : files) {
      wanted.push_back(manifest.artifacts.size());
      manifest.artifacts.push_back({file.path, server.url("b1/" + file.path), file.bytes.size(),
                                    quilmora::sha256_hex(file.bytes), quilmora::Side::Client});
    }
    quilmora::ArtifactFetch fetch{sequential_root, manifest, wanted, sequential_root / "target",
                                  "main"};
    fetch.parallel = 1;
    const auto start = Clock::now();
    must(quilmora::fetch_artifacts(app, fetch).has_value(), "the sequential fetch failed");
    sequential = seconds_since(start);
  }
  fs::remove_all(sequential_root);

  // curl, four at a time, then sha256sum.
  const fs::path out = work / "curl-out";
  fs::remove_all(out);
  fs::create_directories(out);
  std::ofstream list(work / "curl.list");
  for (const File& file : files) {
    list << "url = \"" << server.url("b1/" + file.path) << "\"\noutput = \""
         << (out / file.path).string() << "\"\n";
  }
  list.close();
  const std::string script = "curl -sS --fail --create-dirs --parallel --parallel-max 4 -K '" +
                             (work / "curl.list").string() + "' && cd '" + out.string() +
                             "' && find . -type f -exec sha256sum {} + >/dev/null";
  const auto start = Clock::now();
  must(wait_exit(spawn({"/bin/sh", "-c", script}, work / "curl.log")) == 0,
       "curl failed; see " + (work / "curl.log").string());
  const double tools = seconds_since(start);
  fs::remove_all(out);
  server.set_delay(std::chrono::milliseconds(0));

  std::printf("(b) 200 x 256 KiB, 25 ms before each answer\n");
  std::printf("  launcher install:            %8.3f s\n", launcher);
  std::printf("  curl --parallel 4 + sha256:  %8.3f s\n", tools);
  std::printf("  one at a time (as before):   %8.3f s\n", sequential);
  std::printf("  ratio to curl:               %8.3f (goal <= 1.25)\n", launcher / tools);
  std::fflush(stdout);
}

void killed_halfway(BuildServer& server, const Signing& signing, const fs::path& work) {
  const std::vector<File> files = {{"runtime/big.bin", filler(512 * k_mib, 99)},
                                   {"launch-profile.json", "{}"}};
  publish(server, signing, "c1", files);
  server.hold_after_half("c1/runtime/big.bin");
  const fs::path data = fresh_data_root(work, "data-c", server, signing);
  const fs::path part =
      data / "staging" / ".parts" / (quilmora::sha256_hex(files[0].bytes) + ".download");

  server.reset_count();
  const pid_t pid = spawn({self_path(), "--install-child", data.string()}, work / "install.log");
  server.wait_for_half();
  // The child writes what it received; kill it once its part file holds
  // what was sent before the hold (less one buffer still in flight).
  const std::uint64_t sent = server.artifact_bytes();
  for (;;) {
    std::error_code error;
    const std::uint64_t kept = fs::file_size(part, error);
    if (!error && kept + 2 * k_mib >= sent) {
      break;
    }
    int status = 0;
    must(::waitpid(pid, &status, WNOHANG) == 0, "the install to kill ended by itself");
    std::this_thread::yield();
  }
  ::kill(pid, SIGKILL);
  wait_exit(pid);
  server.release_half();
  std::error_code error;
  const std::uint64_t kept = fs::file_size(part, error);

  server.hold_after_half("");
  server.reset_count();
  install(data, work);
  const std::uint64_t fetched = server.artifact_bytes();
  std::printf("(c) 512 MiB artifact, install killed halfway\n");
  std::printf("  kept by the killed install:  %8.1f MiB\n", static_cast<double>(kept) / k_mib);
  std::printf("  fetched by the next install: %8.1f MiB = %5.1f%% (goal <= 55%%)\n",
              static_cast<double>(fetched) / k_mib,
              100.0 * static_cast<double>(fetched) / static_cast<double>(512 * k_mib));
  fs::remove_all(data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--install-child") {
    return quilmora::bench::install_child(argv[2]);
  }
  if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
    // Never an option taken for the work folder, which is emptied.
    std::cerr << "usage: update_bench [work-folder] [a|b|c]\n";
    return 2;
  }
  quilmora::http::http_global_init();
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "update_bench";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string only = argc > 2 ? argv[2] : "";
  const Signing signing = make_signing();
  BuildServer server;
  if (only.empty() || only == "a") {
    update_of_two_changed(server, signing, work);
  }
  if (only.empty() || only == "b") {
    many_small_with_latency(server, signing, work);
  }
  if (only.empty() || only == "c") {
    killed_halfway(server, signing, work);
  }
  fs::remove_all(work);
  return 0;
}
