// Installs a build of about 1 GiB from nginx on loopback with the launcher's
// install command, and fetches the same files with the plain tools (curl,
// `openssl dgst -sha256` twice, unzip) in the same run, so the two times are
// comparable. Then compares the cost per artifact on 1,000 small artifacts
// against one curl process that fetches the same list over one connection.
//
//   install_bench [work-folder] [build-MiB]
//
// The work folder is emptied first.
//
// Goals: install time at most 1.05 times the tools', and a peak memory of at
// most 64 MiB whatever the build's size. Each side runs in a child process of
// its own, so its peak resident memory is its own.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/net/http_client.hpp"
#include "app/os/platform.hpp"
#include "bench/install_child.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quilmora::Json;

constexpr std::uint64_t k_mib = 1024 * 1024;

struct ChildRun {
  int exit_code = -1;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `argv` with output to `log`, waits for it, and takes its own peak
// resident size from the kernel.
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& log = "/dev/null",
                   const fs::path& cwd = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = usage.ru_maxrss;
  return run;
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "install_bench: " << what << "\n";
    std::exit(1);
  }
}

void run_ok(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  const ChildRun run = run_child(argv, "/dev/null", cwd);
  must(run.exit_code == 0, argv.front() + " failed");
}

std::string read_all(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_all(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that compress about as well as game files do: a pseudo-random stream
// over a small alphabet.
void write_filler(const fs::path& path, std::uint64_t size, std::uint64_t seed, bool random) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(k_mib, '\0');
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    for (std::size_t i = 0; i < n; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      block[i] = random ? static_cast<char>(state) : static_cast<char>('A' + (state >> 58));
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// nginx in the foreground, with a prefix and a configuration of its own.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root) : m_port(free_port()) {
    const fs::path conf = dir / "nginx.conf";
    const std::string d = dir.string();
    write_all(conf,
              "daemon off;\nmaster_process off;\nworker_processes 1;\n"
              "error_log " +
                  d + "/error.log;\npid " + d +
                  "/nginx.pid;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
                  "  default_type application/octet-stream;\n"
                  "  client_body_temp_path " +
                  d + "/body;\n  proxy_temp_path " + d +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  d + "/fastcgi;\n  uwsgi_temp_path " + d +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  d +
                  "/scgi;\n"
                  "  server { listen 127.0.0.1:" +
                  std::to_string(m_port) + "; root " + root.string() + "; }\n}\n");
    const std::vector<std::string> argv = {"/usr/sbin/nginx", "-p", d, "-c", conf.string()};
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    must(posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) == 0,
         "cannot start nginx");
    for (int i = 0; i < 200; ++i) {
      auto probe = quilmora::http::send({.url = url("/")});
      if (probe.has_value()) {
        return;
      }
      ::usleep(20000);
    }
    must(false, "nginx did not answer; see " + d + "/error.log");
  }
  ~Nginx() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  int m_port;
  pid_t m_pid = 0;
};

struct Published {
  std::vector<std::string> paths;  // relative to the web root, in install order
  std::vector<std::string> zips;
};

// Writes the manifest of `version` for `files` (inside `www`) and signs it.
void publish(const fs::path& www, const fs::path& key_dir, const Nginx& nginx,
             const std::string& version, const std::vector<std::string>& files) {
  Json artifacts = Json::array();
  for (const std::string& file : files) {
    auto digest = quilmora::sha256_file(www / file);
    must(digest.has_value(), "cannot hash " + file);
    artifacts.push_back({{"path", file},
                         {"url", nginx.url("/" + file)},
                         {"size", fs::file_size(www / file)},
                         {"sha256", *digest},
                         {"side", "client"}});
  }
  const Json manifest = quilmora::bench::main_build_manifest(version, artifacts);
  write_all(www / "manifest.json", manifest.dump(2));
  run_ok({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (key_dir / "key.pem").string(), "-in",
          (www / "manifest.json").string(), "-out", (key_dir / "manifest.sig").string()});
  write_all(www / "manifest.json.sig",
            quilmora::base64_encode(read_all(key_dir / "manifest.sig")) + "\n");
}

std::string public_key_b64(const fs::path& key_dir) {
  run_ok({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (key_dir / "key.pem").string()});
  run_ok({"openssl", "pkey", "-in", (key_dir / "key.pem").string(), "-pubout", "-outform", "DER",
          "-out", (key_dir / "pub.der").string()});
  const std::string der = read_all(key_dir / "pub.der");
  must(der.size() >= 32, "bad public key");
  return quilmora::base64_encode(der.substr(der.size() - 32));
}

struct Sides {
  ChildRun launcher;
  ChildRun tools;
};

// Fresh folders for both sides, then one run of each; the better of `rounds`.
Sides measure(const fs::path& work, const std::string& self, const std::string& channel,
              const Nginx& nginx, const Published& build, int rounds) {
  Sides best{{-1, 1e18, 0}, {-1, 1e18, 0}};
  for (int round = 0; round < rounds; ++round) {
    const fs::path data = work / "data";
    fs::remove_all(data);
    write_all(data / "update-channel.json", channel);
    const ChildRun launcher =
        run_child({self, "--install-child", data.string()}, work / "install.log");
    must(launcher.exit_code == 0,
         "the launcher's install failed; see " + (work / "install.log").string());

    // The tools: one curl over one connection, both digests, unzip.
    const fs::path out = work / "tools";
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream list(work / "curl.list");
    for (const std::string& path : build.paths) {
      list << "url = \"" << nginx.url("/" + path) << "\"\noutput = \"" << (out / path).string()
           << "\"\n";
    }
    list.close();
    std::string digests = "openssl dgst -sha256";
    for (const std::string& path : build.paths) {
      digests += " '" + (out / path).string() + "'";
    }
    std::string unzips = "true";
    for (const std::string& zip : build.zips) {
      unzips += " && unzip -q -o '" + (out / zip).string() + "' -d '" + out.string() + "'";
    }
    const std::string script = "curl -sS --fail --create-dirs -K '" +
                               (work / "curl.list").string() + "' && " + digests +
                               " >/dev/null && " + digests + " >/dev/null && " + unzips;
    const ChildRun tools = run_child({"/bin/sh", "-c", script}, work / "tools.log");
    must(tools.exit_code == 0, "the tools failed; see " + (work / "tools.log").string());

    if (launcher.seconds < best.launcher.seconds) {
      best.launcher = launcher;
    }
    if (tools.seconds < best.tools.seconds) {
      best.tools = tools;
    }
    best.launcher.peak_kib = std::max(best.launcher.peak_kib, launcher.peak_kib);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--install-child") {
    return quilmora::bench::install_child(argv[2]);
  }
  if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
    // Never an option taken for the work folder, which is emptied.
    std::cerr << "usage: install_bench [work-folder] [build-MiB]\n";
    return 2;
  }
  quilmora::http::http_global_init();
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "install_bench";
  const std::uint64_t build_mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  // The benchmark starts itself again for each install (no /proc on macOS).
  const auto self_path = quilmora::os::running_executable();
  if (!self_path) {
    std::cerr << "cannot tell where this benchmark's executable is\n";
    return 1;
  }
  const std::string self = self_path->string();
  fs::remove_all(work);
  const fs::path www = work / "www";
  const fs::path keys = work / "keys";
  fs::create_directories(www);
  fs::create_directories(keys);

  // The build: one archive of thousands of files (half the size) and one
  // large jar (the other half), plus the launch profile.
  std::cerr << "making a build of " << build_mib << " MiB in " << work << "\n";
  const std::uint64_t half = build_mib * k_mib / 2;
  const int archive_files = 4000;
  const fs::path tree = work / "tree";
  for (int i = 0; i < archive_files; ++i) {
    write_filler(
        tree / ("game/assets/" + std::to_string(i % 40) + "/file-" + std::to_string(i) + ".bin"),
        half / archive_files, static_cast<std::uint64_t>(i), false);
  }
  write_all(tree / "launch-profile.json", "{}");
  run_ok({"zip", "-q", "-r", "-1", (www / "runtime.zip").string(), "."}, tree);
  fs::remove_all(tree);
  write_filler(www / "game/client.jar", half, 7, true);

  const std::string key = public_key_b64(keys);
  Nginx nginx(work / "nginx", www);
  const std::string channel = Json{
      {"manifest_url", nginx.url("/manifest.json")},
      {"signature_url", nginx.url("/manifest.json.sig")},
      {"public_key_b64", key}}.dump();

  const Published big{{"runtime.zip", "game/client.jar"}, {"runtime.zip"}};
  publish(www, keys, nginx, "big", big.paths);
  const std::uint64_t bytes =
      fs::file_size(www / "runtime.zip") + fs::file_size(www / "game/client.jar");
  const Sides whole = measure(work, self, channel, nginx, big, 2);

  // 1,000 small artifacts.
  Published small;
  for (int i = 0; i < 1000; ++i) {
    const std::string path =
        "small/" + std::to_string(i % 10) + "/part-" + std::to_string(i) + ".dat";
    write_filler(www / path, 4096, static_cast<std::uint64_t>(i) + 100, true);
    small.paths.push_back(path);
  }
  small.paths.push_back("launch-profile.json");
  write_all(www / "launch-profile.json", "{}");
  publish(www, keys, nginx, "small", small.paths);
  const Sides many = measure(work, self, channel, nginx, small, 2);

  // The small case's tools side also hashes and so on; the baseline asked for
  // is one curl process alone over one connection.
  std::ofstream list(work / "curl.list");
  for (const std::string& path : small.paths) {
    list << "url = \"" << nginx.url("/" + path) << "\"\noutput = \""
         << (work / "curl-only" / path).string() << "\"\n";
  }
  list.close();
  ChildRun curl_only{-1, 1e18, 0};
  for (int round = 0; round < 2; ++round) {
    fs::remove_all(work / "curl-only");
    const ChildRun run =
        run_child({"curl", "-sS", "--fail", "--create-dirs", "-K", (work / "curl.list").string()});
    must(run.exit_code == 0, "curl failed on the small list");
    if (run.seconds < curl_only.seconds) {
      curl_only = run;
    }
  }

  const double n = static_cast<double>(small.paths.size());
  std::printf("build: %.0f MiB in 2 artifacts (archive of %d files + jar)\n",
              static_cast<double>(bytes) / k_mib, archive_files);
  std::printf("  launcher install:            %8.2f s, peak memory %6.1f MiB\n",
              whole.launcher.seconds, whole.launcher.peak_kib / 1024.0);
  std::printf("  curl + 2x openssl + unzip:   %8.2f s\n", whole.tools.seconds);
  std::printf("  ratio:                       %8.3f (goal <= 1.05; memory goal <= 64 MiB)\n",
              whole.launcher.seconds / whole.tools.seconds);
  std::printf("%zu small artifacts of 4 KiB:\n", small.paths.size());
  std::printf("  launcher install:            %8.2f s = %6.3f ms per artifact, peak %6.1f MiB\n",
              many.launcher.seconds, many.launcher.seconds * 1000 / n,
              many.launcher.peak_kib / 1024.0);
  std::printf("  curl + 2x openssl + unzip:   %8.2f s = %6.3f ms per artifact\n",
              many.tools.seconds, many.tools.seconds * 1000 / n);
  std::printf("  one curl, one connection:    %8.2f s = %6.3f ms per artifact\n", curl_only.seconds,
              curl_only.seconds * 1000 / n);
  std::printf("  per-artifact ratio vs curl:  %8.2f\n", many.launcher.seconds / curl_only.seconds);
  fs::remove_all(work / "data");
  fs::remove_all(work / "tools");
  return 0;
}
