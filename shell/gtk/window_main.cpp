#include "shell/gtk/window_main.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/launcher/assembly.hpp"
#include "app/os/platform.hpp"
#include "app/page/page_assets.hpp"
#include "app/self_update/self_update.hpp"
#include "core/launcher_error.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

using namespace quilmora;

struct Run {
  Launcher* launcher = nullptr;
  GMainLoop* loop = nullptr;
  bool setup_failed = false;
  bool restart = false;
};

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be inside a download or a server call; they hold
  // nothing that must be finished, and waiting for them could hang the exit.
  _exit(status);
}

gboolean run_setup(gpointer data) noexcept {
  auto* run = static_cast<Run*>(data);
  if (auto setup = run->launcher->start(); !setup) {
    std::fprintf(stderr, "Minecraft Launcher could not start: %s\n", setup.error().c_str());
    run->setup_failed = true;
    g_main_loop_quit(run->loop);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_quit_signal(gpointer data) noexcept {
  g_main_loop_quit(static_cast<Run*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

namespace quilmora::gtk {

int run_window(char** argv, UpdaterSettings (*updater_settings)(const Platform& platform)) {
  prepare_launcher_process();
  // No arguments go to GTK: the launcher reads none of its own either.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "failed to build Minecraft Launcher: cannot open the display\n");
    return 1;
  }

  const auto events = std::make_shared<PageEvents>();
  WindowPlatform platform = window_platform(events);
  Launcher launcher(platform, updater_settings(platform));

  Run run;
  run.launcher = &launcher;
  run.loop = g_main_loop_new(nullptr, FALSE);

  ShellOptions options;
  if (const PageAsset* icon = find_page_asset("/icons/icon.png"); icon != nullptr) {
    options.icon_png = icon->bytes;
  }
  // One line per finished load, for scripts that wait for the window.
  options.on_page_loaded = [] {
    std::fputs("page loaded\n", stdout);
    std::fflush(stdout);
  };
  options.on_closed = [&run] { g_main_loop_quit(run.loop); };
  auto shell = GtkShell::create(launcher.dispatcher(), events, std::move(options));
  if (!shell) {
    std::fprintf(stderr, "failed to build Minecraft Launcher: %s\n", shell.error().c_str());
    return 1;
  }
  platform.set_restart_handler([&run] {
    run.restart = true;
    g_main_loop_quit(run.loop);
  });
  g_unix_signal_add(SIGINT, &on_quit_signal, &run);
  g_unix_signal_add(SIGTERM, &on_quit_signal, &run);
  // Before anything else the loop does, so no page call is served earlier.
  g_idle_add_full(G_PRIORITY_HIGH, &run_setup, &run, nullptr);

  g_main_loop_run(run.loop);

  if (run.setup_failed) {
    end_process(1);
  }
  launcher.stop();
  if (run.restart) {
    os::exec_running_executable(argv);
    std::fprintf(stderr, "Minecraft Launcher could not restart: %s\n", errno_text(errno).c_str());
    end_process(1);
  }
  end_process(0);
}

}  // namespace quilmora::gtk
