#include "shell/macos/macos_platform.hpp"

#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <string>

#include "app/commands/app_config.hpp"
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

MacPlatform::MacPlatform() : m_events(std::make_shared<PageEvents>()) {}

Result<std::filesystem::path, std::string> MacPlatform::data_root() const {
  return platform_data_root(config::k_bundle_identifier);
}

Result<std::filesystem::path, std::string> MacPlatform::resource_dir() const {
  return bundled_resource_dir();
}

void MacPlatform::emit_event(std::string_view name, const OrderedJson& payload) {
  m_events->emit(name, payload);
}

void MacPlatform::request_restart() {
  std::function<void()> handler = m_restart;
  dispatch_async(dispatch_get_main_queue(), ^{
    if (handler) {
      try {
        handler();
      } catch (...) {
        // Nothing can be reported from here; the launcher keeps running.
      }
    }
  });
}

}  // namespace quilmora::macos
