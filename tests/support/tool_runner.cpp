/*
 * Starts a child process with both output streams on one pipe, collects what it prints until the
 * pipe closes, then reaps it and keeps its exit code. The checked variant turns a nonzero code
 * into a test failure. The ZIP fixture builder rests on that variant: it hands the entries to a
 * Python script through a JSON file beside the archive and deletes that file afterwards.
 */
#include "tests/support/tool_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

extern char** environ;

namespace quilmora::testing {

ToolRun run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  ToolRun run;
  int pipe_fds[2];
#if defined(__APPLE__)
  // No pipe2 there: this helper's children are started one at a time, so
  // nothing can inherit the ends between the two steps.
  if (::pipe(pipe_fds) != 0) {
    return run;
  }
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return run;
  }
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 do not inherit close-on-exec, so the tool keeps them while the original
  // pipe ends close when it starts.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // The pointers borrow from argv, which outlives the call; the list must end in a null pointer.
  // argv needs at least the tool's name, since args[0] is what gets looked up.
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the result is compared with 0.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    run.output = "cannot start " + argv.front();
    return run;
  }
  char buffer[4096];
  // Drained before waitpid: a tool that fills the pipe would otherwise block while the parent
  // waits for its exit. The read returns 0 only when no write end is left open, which is why the
  // parent closed its own above.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal has no exit code, so the initial -1 stays.
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

std::string run_tool_ok(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  ToolRun run = run_tool(argv, cwd);
  if (run.exit_code != 0) {
    std::string line;
    for (const std::string& arg : argv) {
      line += arg + " ";
    }
    // Does not stop the test: the output is still returned to the caller.
    ADD_FAILURE() << line << "exited with " << run.exit_code << ":\n" << run.output;
  }
  return run.output;
}

void write_zip_with_python(const std::filesystem::path& archive,
                           const std::vector<ZipEntrySpec>& entries) {
  nlohmann::json spec = nlohmann::json::array();
  for (const ZipEntrySpec& entry : entries) {
    // Data goes through Latin-1 so that any byte survives the JSON trip.
    std::string latin1;
    // Each byte becomes the UTF-8 form of the code point with the same value: 0xe9 turns into 0xc3
    // 0xa9, and the script's latin-1 encoding gives 0xe9 back.
    for (const unsigned char c : entry.data) {
      if (c < 0x80) {
        latin1.push_back(static_cast<char>(c));
      } else {
        latin1.push_back(static_cast<char>(0xc0 | (c >> 6)));
        latin1.push_back(static_cast<char>(0x80 | (c & 0x3f)));
      }
    }
    spec.push_back({{"name", entry.name},
                    {"data", latin1},
                    {"system", entry.system},
                    {"attributes", entry.external_attributes},
                    {"deflate", entry.deflate}});
  }
  const std::filesystem::path spec_path = archive.string() + ".spec.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(spec_path) << spec.dump();
  // zipfile fills in 0o600 for zero attributes, so the central directory is
  // patched afterwards to carry exactly the attributes asked for.
  static constexpr const char* k_script = R"(
import json, struct, sys, zipfile
spec = json.load(open(sys.argv[2], encoding="utf-8"))
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    for entry in spec:
        info = zipfile.ZipInfo(entry["name"], date_time=(2026, 1, 1, 0, 0, 0))
        info.create_system = entry["system"]
        info.external_attr = entry["attributes"]
        info.compress_type = zipfile.ZIP_DEFLATED if entry["deflate"] else zipfile.ZIP_STORED
        archive.writestr(info, entry["data"].encode("latin-1"))
data = bytearray(open(sys.argv[1], "rb").read())
end = data.rfind(b"PK\x05\x06")
offset = struct.unpack_from("<I", data, end + 16)[0]
for entry in spec:
    assert data[offset:offset + 4] == b"PK\x01\x02"
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, offset + 28)
    struct.pack_into("<I", data, offset + 38, entry["attributes"])
    offset += 46 + name_len + extra_len + comment_len
open(sys.argv[1], "wb").write(bytes(data))
)";
  // After -c the script's own arguments start at sys.argv[1]: the archive, then the spec. Its
  // patching loop pairs central directory records with entries by position, which holds because
  // both follow the order of the spec.
  run_tool_ok({k_system_python, "-c", k_script, archive.string(), spec_path.string()});
  std::filesystem::remove(spec_path);
}

}  // namespace quilmora::testing
