#include "shell/macos/macos_shell.hpp"

#import <Cocoa/Cocoa.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <exception>
#include <mutex>
#include <utility>

#include "app/commands/app_config.hpp"
#include "app/page/bridge_protocol.hpp"
#include "app/page/page_reloads.hpp"
#include "core/utf8_text.hpp"

namespace {

using quilmora::CommandDispatcher;
using quilmora::CommandResult;
using quilmora::PageAsset;

NSString* to_ns_string(std::string_view text) {
  const std::string valid =
      quilmora::is_utf8(text) ? std::string(text) : quilmora::utf8_lossy(text);
  NSString* converted = [[NSString alloc] initWithBytes:valid.data()
                                                 length:valid.size()
                                               encoding:NSUTF8StringEncoding];
  return converted != nil ? converted : @"";
}

std::string to_std_string(NSString* text) {
  const char* utf8 = text != nil ? text.UTF8String : nullptr;
  return utf8 != nullptr ? std::string(utf8) : std::string();
}

NSError* not_found_error() {
  return [NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist userInfo:nil];
}

using ReplyBlock = void (^)(id _Nullable reply, NSString* _Nullable error_message);

// The dispatcher's side of one page call. WebKit's reply handler must be
// called at most once and on the main thread; the dispatcher answers at most
// once, from its own threads. A call it never answers (a restarting
// self-update) gives the handler back to WebKit on the main queue, unanswered.
//
// Long work holds an activity from its start to its answer, so App Nap does
// not slow an install down while the window is hidden. The dispatcher's
// threads have no autorelease pool of their own: each entry from them drains
// its own.
class PendingReply {
 public:
  PendingReply(ReplyBlock reply, bool keep_awake) : m_reply(reply) {
    if (keep_awake) {
      m_activity = [NSProcessInfo.processInfo
          beginActivityWithOptions:NSActivityUserInitiated
                            reason:@"Downloading and installing for the player"];
    }
  }
  ~PendingReply() {
    @autoreleasepool {
      end_activity();
      if (m_reply != nil) {
        ReplyBlock held = m_reply;
        m_reply = nil;
        dispatch_async(dispatch_get_main_queue(), ^{
          (void)held;
        });
      }
    }
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const CommandResult& result) noexcept {
    @autoreleasepool {
      ReplyBlock reply = nil;
      {
        std::lock_guard lock(m_mutex);
        reply = m_reply;
        m_reply = nil;
      }
      if (reply == nil) {
        return;
      }
      end_activity();
      bool ok = false;
      NSString* text = @"the launcher could not send the answer";
      try {
        if (result.has_value()) {
          // The bridge script parses the value's JSON text itself.
          text = to_ns_string(
              result.value().dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
          ok = true;
        } else {
          text = to_ns_string(result.error());
        }
      } catch (...) {
        ok = false;
      }
      dispatch_async(dispatch_get_main_queue(), ^{
        if (ok) {
          reply(text, nil);
        } else {
          reply(nil, text);
        }
      });
    }
  }

 private:
  void end_activity() noexcept {
    id<NSObject> activity = nil;
    {
      std::lock_guard lock(m_mutex);
      activity = m_activity;
      m_activity = nil;
    }
    if (activity != nil) {
      [NSProcessInfo.processInfo endActivity:activity];
    }
  }

  std::mutex m_mutex;
  ReplyBlock m_reply;
  id<NSObject> m_activity = nil;
};

}  // namespace

// Answers the page's command calls: window.webkit.messageHandlers.quilmora
// .postMessage(text) returns a promise that the reply settles (macOS 11).
@interface QMBridgeHandler : NSObject <WKScriptMessageHandlerWithReply>
- (instancetype)initWithDispatcher:(CommandDispatcher*)dispatcher
                         keepAwake:(std::function<bool(std::string_view)>)keepAwake;
@end

@implementation QMBridgeHandler {
  CommandDispatcher* _dispatcher;
  std::function<bool(std::string_view)> _keepAwake;
}

- (instancetype)initWithDispatcher:(CommandDispatcher*)dispatcher
                         keepAwake:(std::function<bool(std::string_view)>)keepAwake {
  self = [super init];
  if (self != nil) {
    _dispatcher = dispatcher;
    _keepAwake = std::move(keepAwake);
  }
  return self;
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable, NSString* _Nullable))replyHandler {
  std::shared_ptr<PendingReply> pending;
  try {
    // Calls are taken from the app's own page only, never from a frame or
    // a page of another origin.
    NSString* frame_url = message.frameInfo.request.URL.absoluteString;
    if (!message.frameInfo.isMainFrame || frame_url == nil ||
        !quilmora::page::is_app_origin(to_std_string(frame_url))) {
      replyHandler(nil, @"command calls are accepted from the launcher's own page only");
      return;
    }
    if (![message.body isKindOfClass:[NSString class]]) {
      replyHandler(nil, @"invalid command call");
      return;
    }
    NSString* body = message.body;
    auto call = quilmora::page::parse_page_call(to_std_string(body));
    if (!call) {
      replyHandler(nil, to_ns_string(call.error()));
      return;
    }
    pending = std::make_shared<PendingReply>(replyHandler, _keepAwake && _keepAwake(call->name));
    const std::string name = call->name;
    const auto outcome =
        _dispatcher->dispatch(std::move(call->name), std::move(call->args),
                              [pending](CommandResult result) { pending->answer(result); });
    if (outcome == CommandDispatcher::Dispatch::UnknownCommand) {
      pending->answer(CommandResult(quilmora::fail(quilmora::page::unknown_command_text(name))));
    }
  } catch (const std::exception& error) {
    if (pending) {
      pending->answer(CommandResult(quilmora::fail(std::string(error.what()))));
    } else {
      replyHandler(nil, to_ns_string(error.what()));
    }
  } catch (...) {
    if (pending) {
      pending->answer(CommandResult(quilmora::fail(std::string("the call could not be handled"))));
    } else {
      replyHandler(nil, @"the call could not be handled");
    }
  }
}

@end

// Serves the page compiled into the executable under quilmora://app/, with
// the content policy as a response header. Every task is answered inside
// startURLSchemeTask, so none is still running when WebKit stops one.
@interface QMSchemeHandler : NSObject <WKURLSchemeHandler>
- (instancetype)initWithFind:(std::function<const PageAsset*(std::string_view)>)find
                   startPath:(std::string)startPath;
@end

@implementation QMSchemeHandler {
  std::function<const PageAsset*(std::string_view)> _find;
  std::string _startPath;
  NSString* _policy;
}

- (instancetype)initWithFind:(std::function<const PageAsset*(std::string_view)>)find
                   startPath:(std::string)startPath {
  self = [super init];
  if (self != nil) {
    _find = std::move(find);
    _startPath = std::move(startPath);
    _policy = to_ns_string(quilmora::page::page_content_security_policy());
  }
  return self;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  NSURL* url = task.request.URL;
  const PageAsset* asset = nullptr;
  NSString* mime = nil;
  try {
    if (url != nil && quilmora::page::is_app_origin(to_std_string(url.absoluteString))) {
      std::string path = to_std_string(url.path);
      if (path.empty() || path == "/") {
        path = _startPath;
      }
      asset = _find(path);
      if (asset != nullptr) {
        mime = to_ns_string(asset->mime);
      }
    }
  } catch (...) {
    asset = nullptr;
  }
  if (asset == nullptr || mime == nil) {
    [task didFailWithError:not_found_error()];
    return;
  }
  NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                            statusCode:200
                                                           HTTPVersion:@"HTTP/1.1"
                                                          headerFields:@{
                                                            @"Content-Type" : mime,
                                                            @"Content-Security-Policy" : _policy,
                                                          }];
  if (response == nil) {
    [task didFailWithError:not_found_error()];
    return;
  }
  // The page files are compiled in and live as long as the process.
  NSData* body = [NSData dataWithBytesNoCopy:const_cast<char*>(asset->bytes.data())
                                      length:asset->bytes.size()
                                freeWhenDone:NO];
  [task didReceiveResponse:response];
  [task didReceiveData:body];
  [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  // Nothing runs on: every task was finished when it started.
}

@end

// Keeps the view on the app's own page and in its one window.
@interface QMViewDelegate : NSObject <WKNavigationDelegate, WKUIDelegate>
- (instancetype)initWithPageLoaded:(std::function<void()>)onPageLoaded;
@end

@implementation QMViewDelegate {
  std::function<void()> _onPageLoaded;
  quilmora::page::PageReloads _reloads;
}

- (instancetype)initWithPageLoaded:(std::function<void()>)onPageLoaded {
  self = [super init];
  if (self != nil) {
    _onPageLoaded = std::move(onPageLoaded);
  }
  return self;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  bool allowed = false;
  try {
    NSString* target = action.request.URL.absoluteString;
    allowed = target != nil && quilmora::page::is_app_origin(to_std_string(target));
  } catch (...) {
    allowed = false;
  }
  decisionHandler(allowed ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  if (_onPageLoaded) {
    try {
      _onPageLoaded();
    } catch (...) {
      // An observer's failure is no reason to stop the window.
    }
  }
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  // The page's process ended under it: show the page again rather than an
  // empty window, unless the page takes its process down at every load.
  if (_reloads.allow(quilmora::page::PageReloads::Clock::now())) {
    [webView reload];
  }
}

// A file input (the skin workshop's "upload a PNG"): without this, WebKit
// acts as if the player cancelled. The page takes PNG pictures only.
- (void)webView:(WKWebView*)webView
    runOpenPanelWithParameters:(WKOpenPanelParameters*)parameters
              initiatedByFrame:(WKFrameInfo*)frame
             completionHandler:(void (^)(NSArray<NSURL*>* _Nullable URLs))completionHandler {
  NSOpenPanel* panel = [NSOpenPanel openPanel];
  panel.canChooseFiles = YES;
  panel.canChooseDirectories = NO;
  panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
  panel.allowedContentTypes = @[ UTTypePNG ];
  // WebKit's handler is called exactly once, with nil for a cancel.
  void (^finish)(NSModalResponse) = ^(NSModalResponse response) {
    completionHandler(response == NSModalResponseOK ? panel.URLs : nil);
  };
  if (NSWindow* window = webView.window; window != nil) {
    [panel beginSheetModalForWindow:window completionHandler:finish];
  } else {
    finish([panel runModal]);
  }
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  return nil;  // the launcher has exactly one window
}

@end

namespace quilmora::macos {

struct MacShell::Objects {
  NSWindow* window = nil;
  WKWebView* view = nil;
  QMBridgeHandler* bridge = nil;
  QMSchemeHandler* scheme = nil;
  QMViewDelegate* view_delegate = nil;  // the view holds its delegates weakly
  std::shared_ptr<PageEvents> events;
};

MacShell::MacShell() : m_objects(std::make_unique<Objects>()) {}

Result<std::unique_ptr<MacShell>, std::string> MacShell::create(CommandDispatcher& dispatcher,
                                                                std::shared_ptr<PageEvents> events,
                                                                ShellOptions options) {
  std::unique_ptr<MacShell> shell(new MacShell());
  Objects& objects = *shell->m_objects;
  objects.events = std::move(events);

  // The view copies its configuration: it is finished before the view is made.
  WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
  objects.scheme = [[QMSchemeHandler alloc] initWithFind:options.find_asset
                                               startPath:options.start_path];
  @try {
    [configuration setURLSchemeHandler:objects.scheme
                          forURLScheme:to_ns_string(page::k_app_scheme)];
  } @catch (NSException* exception) {
    return fail("the page's scheme could not be registered: " + to_std_string(exception.reason));
  }
  WKUserContentController* content = [[WKUserContentController alloc] init];
  WKUserScript* script =
      [[WKUserScript alloc] initWithSource:to_ns_string(page::bridge_user_script())
                             injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                          forMainFrameOnly:YES];
  [content addUserScript:script];
  objects.bridge = [[QMBridgeHandler alloc] initWithDispatcher:&dispatcher
                                                     keepAwake:options.keeps_app_awake];
  @try {
    [content addScriptMessageHandlerWithReply:objects.bridge
                                 contentWorld:WKContentWorld.pageWorld
                                         name:to_ns_string(page::k_message_channel)];
  } @catch (NSException* exception) {
    return fail("the command bridge could not be registered: " + to_std_string(exception.reason));
  }
  configuration.userContentController = content;
  configuration.preferences.javaScriptCanOpenWindowsAutomatically = NO;

  const NSRect frame = NSMakeRect(0, 0, config::k_window_width, config::k_window_height);
  objects.window = [[NSWindow alloc]
      initWithContentRect:frame
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                          NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                  backing:NSBackingStoreBuffered
                    defer:NO];
  if (objects.window == nil) {
    return fail(std::string("the window could not be made"));
  }
  // Under ARC the window object is ours; closing must not free it as well.
  objects.window.releasedWhenClosed = NO;
  objects.window.identifier = to_ns_string(config::k_window_label);
  objects.window.title = to_ns_string(config::k_window_title);
  objects.window.contentMinSize =
      NSMakeSize(config::k_window_min_width, config::k_window_min_height);

  objects.view = [[WKWebView alloc] initWithFrame:frame configuration:configuration];
  if (objects.view == nil) {
    return fail(std::string("the web view could not be made"));
  }
  objects.view_delegate = [[QMViewDelegate alloc] initWithPageLoaded:options.on_page_loaded];
  objects.view.navigationDelegate = objects.view_delegate;
  objects.view.UIDelegate = objects.view_delegate;
  objects.window.contentView = objects.view;

  // Not centred: the system's cascade from the top left of the screen's
  // usable area, as new document windows are placed.
  NSScreen* screen = NSScreen.mainScreen;
  if (screen != nil) {
    const NSRect usable = screen.visibleFrame;
    [objects.window cascadeTopLeftFromPoint:NSMakePoint(NSMinX(usable), NSMaxY(usable))];
  }

  objects.events->attach((__bridge void*)objects.view);
  NSURL* start = [NSURL URLWithString:to_ns_string(page::app_url(options.start_path))];
  if (start == nil) {
    return fail(std::string("the page's address is not valid"));
  }
  [objects.view loadRequest:[NSURLRequest requestWithURL:start]];
  [objects.window makeKeyAndOrderFront:nil];
  return shell;
}

MacShell::~MacShell() {
  Objects& objects = *m_objects;
  if (objects.events) {
    objects.events->detach();
  }
  if (objects.view != nil) {
    [objects.view.configuration.userContentController
        removeScriptMessageHandlerForName:to_ns_string(page::k_message_channel)
                             contentWorld:WKContentWorld.pageWorld];
    objects.view.navigationDelegate = nil;
    objects.view.UIDelegate = nil;
  }
  if (objects.window != nil) {
    [objects.window close];
  }
}

}  // namespace quilmora::macos
