// quilmora-demo-server: the demo community for the first run (see
// demo_community.hpp). Prints its addresses, then serves until SIGINT or
// SIGTERM.
//
//   quilmora-demo-server --site DIR [--reports FILE]

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "demo/server/demo_community.hpp"

int main(int argc, char** argv) {
  std::filesystem::path site;
  std::filesystem::path reports;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--site") {
      site = argv[i + 1];
    } else if (option == "--reports") {
      reports = argv[i + 1];
    } else {
      std::fprintf(stderr, "quilmora-demo-server: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (site.empty() || argc % 2 == 0 || !std::filesystem::is_directory(site)) {
    std::fprintf(stderr, "usage: quilmora-demo-server --site DIR [--reports FILE]\n");
    return 2;
  }
  // The signals are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quilmora::demo::DemoCommunity community(site, reports);
  std::printf("auth_api %s\nsite %s\nreports %s\nready\n", community.auth_api().c_str(),
              community.site_url().c_str(), community.report_url().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
