#pragma once
// Runs a piece of a test in a forked child, so what it changes in the process
// (its descriptors, its mount namespace, its user) stays there.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

namespace quilmora::testing {

// Runs `body` in a forked child and returns its exit status, or -1 when it
// did not exit normally.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a forked child after `prepare` and returns the text the body
// answered, "child status N" when the child failed otherwise, or nothing when
// `prepare` failed.
inline std::optional<std::string> answer_of_child(const std::function<bool()>& prepare,
                                                  const std::function<std::string()>& body) {
  int results[2];
  if (pipe(results) != 0) {
    return "no pipe";
  }
  constexpr int k_not_prepared = 2;
  const int status = run_in_child([&] {
    close(results[0]);
    if (!prepare()) {
      return k_not_prepared;
    }
    const std::string text = body();
    return write(results[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  close(results[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got = 0; (got = read(results[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(results[0]);
  if (status == k_not_prepared) {
    return std::nullopt;
  }
  return status == 0 ? text : "child status " + std::to_string(status);
}

// Runs `body` in a forked child as a user without root's rights (root's
// child becomes nobody; any other user stays as it is) and returns the text
// the body answered, "child status N" when the child failed otherwise, or
// nothing when root could not become nobody.
inline std::optional<std::string> answer_of_unprivileged_child(
    const std::function<std::string()>& body) {
  return answer_of_child(
      [] { return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }, body);
}

}  // namespace quilmora::testing
