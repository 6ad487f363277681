#include "shell/macos/macos_platform.hpp"

#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <string>

#include "app/page/bridge_protocol.hpp"

namespace quilmora::macos {

struct PageEvents::View {
  __weak WKWebView* web_view = nil;
};

PageEvents::PageEvents() : m_view(std::make_shared<View>()) {}
PageEvents::~PageEvents() = default;

void PageEvents::attach(void* web_view) {
  m_view->web_view = (__bridge WKWebView*)web_view;
}

void PageEvents::detach() {
  m_view->web_view = nil;
}

void PageEvents::emit(std::string_view name, const OrderedJson& payload) {
  // Called on the dispatcher's threads, which have no autorelease pool of
  // their own (a download sends many events).
  @autoreleasepool {
    try {
      NSString* script =
          [[NSString alloc] initWithUTF8String:page::event_script(name, payload).c_str()];
      if (script == nil) {
        return;  // the script is always UTF-8; nothing to send otherwise
      }
      // The block keeps the weak slot alive, not the events object.
      std::shared_ptr<View> slot = m_view;
      dispatch_async(dispatch_get_main_queue(), ^{
        if (WKWebView* view = slot->web_view; view != nil) {
          [view evaluateJavaScript:script completionHandler:nil];
        }
      });
    } catch (...) {
      // Events are best effort: one that cannot even be built is dropped.
    }
  }
}

void run_on_ui(std::function<void()> task) {
  dispatch_async(dispatch_get_main_queue(), ^{
    try {
      task();
    } catch (...) {
      // A task reports its own failures; nothing more can be done here.
    }
  });
}

WindowPlatform window_platform(const std::shared_ptr<PageEvents>& events) {
  return WindowPlatform(
      [events](std::string_view name, const OrderedJson& payload) { events->emit(name, payload); },
      &run_on_ui);
}

}  // namespace quilmora::macos
