// quilmora-demo-server: the demo community for the first run (see
// demo_community.hpp). Prints its addresses, then serves until SIGINT or
// SIGTERM.
//
//   quilmora-demo-server --site DIR [--reports FILE] [--state FILE]
//                        [--drasl-port N] [--site-port N]
//
// The ports are the ones wanted; when one is taken another is used, and
// stderr says so.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "demo/server/demo_community.hpp"

namespace {

constexpr char k_usage[] =
    "usage: quilmora-demo-server --site DIR [--reports FILE] [--state FILE] [--drasl-port N] "
    "[--site-port N]\n";

// A port number 1..65535, or 0 when `text` is not one.
int parse_port(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return 0;
  }
  return port;
}

void say_if_moved(const char* server, int wanted, int got) {
  if (wanted != 0 && wanted != got) {
    std::fprintf(stderr, "quilmora-demo-server: port %d is taken; the %s listens on %d\n", wanted,
                 server, got);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quilmora::demo::DemoOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--site") {
      options.site = value;
    } else if (option == "--reports") {
      options.report_log = value;
    } else if (option == "--state") {
      options.state_file = value;
    } else if (option == "--drasl-port" || option == "--site-port") {
      const int port = parse_port(value);
      if (port == 0) {
        std::fprintf(stderr, "quilmora-demo-server: %s wants a port number, not %s\n",
                     option.c_str(), value);
        return 2;
      }
      (option == "--drasl-port" ? options.drasl_port : options.site_port) = port;
    } else {
      std::fprintf(stderr, "quilmora-demo-server: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (options.site.empty() || argc % 2 == 0 || !std::filesystem::is_directory(options.site)) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  // The signals are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto opened = quilmora::demo::DemoCommunity::open(options);
  if (!opened) {
    std::fprintf(stderr, "quilmora-demo-server: %s\n", opened.error().c_str());
    return 1;
  }
  const quilmora::demo::DemoCommunity& community = **opened;
  say_if_moved("Drasl server", options.drasl_port, community.drasl_port());
  say_if_moved("site", options.site_port, community.site_port());
  std::printf("auth_api %s\nsite %s\nreports %s\nready\n", community.auth_api().c_str(),
              community.site_url().c_str(), community.report_url().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
