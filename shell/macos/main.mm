// The launcher's process on macOS: builds the application, creates the
// window and runs the setup step once the event loop has started, serves the
// page until the user quits, a signal or a self-update ends the application,
// and runs the exit handler on the way out.
//
// AppKit ends the process from inside its loop ([NSApp terminate:]), so the
// exit handler runs in the delegate rather than after [NSApp run]. After a
// self-update the termination waits (NSTerminateLater) until the exit handler
// has run and LaunchServices has opened the new app, so its window comes to
// the front as an app opened by the player does.

#import <Cocoa/Cocoa.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/commands/app_config.hpp"
#include "app/commands/command_registry.hpp"
#include "app/launcher/assembly.hpp"
#include "app/os/platform.hpp"
#include "shell/macos/macos_platform.hpp"
#include "shell/macos/macos_shell.hpp"

namespace {

using namespace quilmora;

// Everything the run needs; made once in main and never freed: the process
// ends with _exit while worker threads may still use it.
struct Run {
  char** argv = nullptr;
  std::shared_ptr<macos::PageEvents> events;
  WindowPlatform* platform = nullptr;
  Launcher* launcher = nullptr;
  std::unique_ptr<macos::MacShell> shell;
  bool setup_done = false;
  bool exit_done = false;
  bool restart = false;
  bool relaunching = false;
};

Run* g_run = nullptr;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be inside a download or a server call; they hold
  // nothing that must be finished, and waiting for them could hang the exit.
  _exit(status);
}

NSMenuItem* menu_item(NSString* title, SEL action, NSString* key) {
  return [[NSMenuItem alloc] initWithTitle:title action:action keyEquivalent:key];
}

// The standard application menu and an Edit menu: without the Edit menu's key
// equivalents, copy and paste do nothing in the page's fields.
void install_menus() {
  NSMenu* bar = [[NSMenu alloc] init];

  NSMenuItem* app_item = [[NSMenuItem alloc] init];
  NSMenu* app_menu = [[NSMenu alloc] init];
  // The product's name, as the title bar shows it, not the executable's.
  NSString* name = [[NSString alloc] initWithBytes:config::k_product_name.data()
                                            length:config::k_product_name.size()
                                          encoding:NSUTF8StringEncoding];
  [app_menu addItem:menu_item([@"About " stringByAppendingString:name],
                              @selector(orderFrontStandardAboutPanel:), @"")];
  [app_menu addItem:[NSMenuItem separatorItem]];
  [app_menu addItem:menu_item([@"Hide " stringByAppendingString:name], @selector(hide:), @"h")];
  NSMenuItem* hide_others = menu_item(@"Hide Others", @selector(hideOtherApplications:), @"h");
  hide_others.keyEquivalentModifierMask = NSEventModifierFlagCommand | NSEventModifierFlagOption;
  [app_menu addItem:hide_others];
  [app_menu addItem:menu_item(@"Show All", @selector(unhideAllApplications:), @"")];
  [app_menu addItem:[NSMenuItem separatorItem]];
  [app_menu
      addItem:menu_item([@"Quit " stringByAppendingString:name], @selector(terminate:), @"q")];
  app_item.submenu = app_menu;
  [bar addItem:app_item];

  // Target nil: the first responder, the web view, handles them.
  NSMenuItem* edit_item = [[NSMenuItem alloc] init];
  NSMenu* edit_menu = [[NSMenu alloc] initWithTitle:@"Edit"];
  [edit_menu addItem:menu_item(@"Undo", @selector(undo:), @"z")];
  [edit_menu addItem:menu_item(@"Redo", @selector(redo:), @"Z")];
  [edit_menu addItem:[NSMenuItem separatorItem]];
  [edit_menu addItem:menu_item(@"Cut", @selector(cut:), @"x")];
  [edit_menu addItem:menu_item(@"Copy", @selector(copy:), @"c")];
  [edit_menu addItem:menu_item(@"Paste", @selector(paste:), @"v")];
  [edit_menu addItem:menu_item(@"Select All", @selector(selectAll:), @"a")];
  edit_item.submenu = edit_menu;
  [bar addItem:edit_item];

  NSMenuItem* window_item = [[NSMenuItem alloc] init];
  NSMenu* window_menu = [[NSMenu alloc] initWithTitle:@"Window"];
  [window_menu addItem:menu_item(@"Minimize", @selector(performMiniaturize:), @"m")];
  [window_menu addItem:menu_item(@"Zoom", @selector(performZoom:), @"")];
  [window_menu addItem:menu_item(@"Close", @selector(performClose:), @"w")];
  window_item.submenu = window_menu;
  [bar addItem:window_item];

  NSApp.mainMenu = bar;
  NSApp.windowsMenu = window_menu;
}

NSString* to_ns_string(const std::string& text) {
  NSString* converted = [[NSString alloc] initWithBytes:text.data()
                                                 length:text.size()
                                               encoding:NSUTF8StringEncoding];
  return converted != nil ? converted : @"";
}

// LaunchServices gives up on no app it was asked to open; should it not
// answer at all, the old launcher still quits after this long.
constexpr int64_t k_relaunch_answer_limit_seconds = 30;

// Opens the app at the running executable's pinned path (after a
// self-update: the new one) as a new instance, with this run's arguments,
// and calls `done` once on the main thread when LaunchServices has answered.
// Where LaunchServices cannot open it, the executable is started directly.
void relaunch_app(char** argv, void (^done)(void)) {
  __block bool finished = false;
  void (^finish)(void) = ^{
    if (!finished) {
      finished = true;
      done();
    }
  };
  const auto executable = os::running_executable();
  if (!executable) {
    std::fputs("Minecraft Launcher could not restart: its own path is unknown\n", stderr);
    finish();
    return;
  }
  const std::string bundle = os::bundle_dir_of(os::running_platform().bundle, *executable).string();
  NSURL* url = [NSURL fileURLWithPath:to_ns_string(bundle) isDirectory:YES];
  NSWorkspaceOpenConfiguration* configuration = [NSWorkspaceOpenConfiguration configuration];
  // Without it LaunchServices would only bring this, the quitting instance,
  // to the front.
  configuration.createsNewApplicationInstance = YES;
  configuration.activates = YES;
  NSMutableArray<NSString*>* arguments = [NSMutableArray array];
  for (char** arg = argv != nullptr && argv[0] != nullptr ? argv + 1 : argv;
       arg != nullptr && *arg != nullptr; ++arg) {
    [arguments addObject:to_ns_string(*arg)];
  }
  configuration.arguments = arguments;
  [NSWorkspace.sharedWorkspace
      openApplicationAtURL:url
             configuration:configuration
         completionHandler:^(NSRunningApplication* _Nullable app, NSError* _Nullable error) {
           // On a queue of LaunchServices' own: back to the main thread.
           (void)app;
           NSString* reason = error != nil ? error.localizedDescription : nil;
           dispatch_async(dispatch_get_main_queue(), ^{
             if (reason != nil) {
               std::fprintf(stderr,
                            "Minecraft Launcher could not be reopened (%s); starting it directly\n",
                            reason.UTF8String);
               if (auto started = os::start_running_executable(argv); !started) {
                 std::fprintf(stderr, "Minecraft Launcher could not restart: %s\n",
                              started.error().c_str());
               }
             }
             finish();
           });
         }];
  dispatch_after(
      dispatch_time(DISPATCH_TIME_NOW, k_relaunch_answer_limit_seconds * int64_t{NSEC_PER_SEC}),
      dispatch_get_main_queue(), ^{
        if (!finished) {
          std::fputs("Minecraft Launcher: no answer from the system about the restart\n", stderr);
        }
        finish();
      });
}

// SIGTERM and SIGINT end the application in the orderly way. A dispatch
// source does not stop the default action, so the signals are ignored first.
void route_quit_signals() {
  static dispatch_source_t sources[2];
  const int signals[2] = {SIGTERM, SIGINT};
  for (int index = 0; index < 2; ++index) {
    std::signal(signals[index], SIG_IGN);
    sources[index] =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signals[index]),
                               0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(sources[index], ^{
      [NSApp terminate:nil];
    });
    dispatch_resume(sources[index]);
  }
}

}  // namespace

@interface QMAppDelegate : NSObject <NSApplicationDelegate>
@end

@implementation QMAppDelegate

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  Run& run = *g_run;
  macos::ShellOptions options;
  // One line per finished load, for scripts that wait for the window.
  options.on_page_loaded = [] {
    std::fputs("page loaded\n", stdout);
    std::fflush(stdout);
  };
  // Downloads and installs run on the worker pools; App Nap must not slow
  // them while the window is hidden.
  options.keeps_app_awake = [launcher = run.launcher](std::string_view command) {
    const CommandSpec* spec = launcher->registry().find(command);
    return spec != nullptr &&
           (spec->mode == CommandMode::Worker || spec->mode == CommandMode::Blocking);
  };
  auto shell = macos::MacShell::create(run.launcher->dispatcher(), run.events, std::move(options));
  if (!shell) {
    std::fprintf(stderr, "failed to build Minecraft Launcher: %s\n", shell.error().c_str());
    end_process(1);
  }
  run.shell = std::move(*shell);
  run.platform->set_restart_handler([] {
    g_run->restart = true;
    [NSApp terminate:nil];
  });
  route_quit_signals();
  if (@available(macOS 14.0, *)) {
    [NSApp activate];
  } else {
    [NSApp activateIgnoringOtherApps:YES];
  }
  // The window exists; no page call is served before this returns.
  if (auto setup = run.launcher->start(); !setup) {
    std::fprintf(stderr, "Minecraft Launcher could not start: %s\n", setup.error().c_str());
    end_process(1);
  }
  run.setup_done = true;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return YES;
}

// The launcher keeps no window state to restore, and this is the safe answer
// (macOS 12 and later ask).
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
  return YES;
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  Run& run = *g_run;
  if (run.relaunching) {
    return NSTerminateLater;  // already on its way out; the answer comes
  }
  if (!run.restart) {
    return NSTerminateNow;
  }
  run.relaunching = true;
  // The marker goes first: the new instance must not take this run for one
  // that crashed.
  if (run.setup_done) {
    run.launcher->stop();
  }
  run.exit_done = true;
  relaunch_app(run.argv, ^{
    // Never before this method has returned NSTerminateLater.
    dispatch_async(dispatch_get_main_queue(), ^{
      [NSApp replyToApplicationShouldTerminate:YES];
    });
  });
  return NSTerminateLater;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  Run& run = *g_run;
  if (run.setup_done && !run.exit_done) {
    run.launcher->stop();
  }
  end_process(0);
}

@end

int main(int /*argc*/, char** argv) {
  prepare_launcher_process();
  // A peer that closes its connection mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  @autoreleasepool {
    [NSApplication sharedApplication];
    // A bare executable (no LaunchServices start) is not a regular app by
    // default: it would get no Dock icon, menu bar or key window.
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    install_menus();

    auto events = std::make_shared<macos::PageEvents>();
    auto* platform = new WindowPlatform(macos::window_platform(events));
    auto* launcher = new Launcher(*platform, UpdaterSettings::compiled_in());
    g_run = new Run();
    g_run->argv = argv;
    g_run->events = events;
    g_run->platform = platform;
    g_run->launcher = launcher;

    // NSApplication holds its delegate weakly.
    static QMAppDelegate* delegate = [[QMAppDelegate alloc] init];
    NSApp.delegate = delegate;
    [NSApp run];
  }
  // [NSApp run] only returns if something stops the loop without ending the
  // application; end in order all the same.
  if (g_run->setup_done && !g_run->exit_done) {
    g_run->launcher->stop();
  }
  end_process(0);
}
