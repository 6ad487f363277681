#pragma once
// The window's side of the command bridge that does not touch GTK: the script
// injected into the page, the script that hands an event to it, the origin
// rule, and the content policy the page is served with.
//
// Every function is pure and thread-safe.

#include <string>
#include <string_view>

#include "core/strict_json.hpp"

namespace quilmora::page {

// The page's scheme and origin. The page lives at quilmora://app/index.html.
inline constexpr std::string_view k_app_scheme = "quilmora";
inline constexpr std::string_view k_app_origin = "quilmora://app";
// The script message channel the bridge posts calls on.
inline constexpr std::string_view k_message_channel = "quilmora";

// Whether `uri` belongs to the app's own page: scheme "quilmora", host "app",
// no user information and no port, followed by nothing or a path, query or
// fragment. Letter case counts: WebKit hands URIs over normalised.
bool is_app_origin(std::string_view uri);

// The address the window opens for `path` ("/index.html").
std::string app_url(std::string_view path);

// `value` as JSON text that can be placed anywhere in a script, even inside an
// HTML <script> element, and stays one literal: besides JSON's own escapes,
// <, >, &, U+2028 and U+2029 are written as \u escapes. Invalid UTF-8 in
// strings becomes U+FFFD instead of failing.
std::string script_safe_json(const Json& value);
std::string script_safe_json(const OrderedJson& value);

// The script run in the page for one event: it hands `name` and `payload` to
// every listener the page registered through `quilmora.listen`. Safe for any
// name and payload (see script_safe_json).
std::string event_script(std::string_view name, const OrderedJson& payload);

// The user script that defines `window.quilmora` with `invoke(name, args)`
// (a promise of the command's JSON value, rejected with the error text itself)
// and `listen(event, handler)` (a promise of the function that unsubscribes;
// the handler gets `{event, payload}`). Injected at document start.
std::string_view bridge_user_script();

// The content policy sent with every page file: the configured policy as it
// is. The page decodes skin pictures itself and never loads a data: URL, so
// nothing needs adding.
std::string page_content_security_policy();

// A page message, as the bridge script posts it: {"name": text, "args": object}.
struct PageCall {
  std::string name;
  Json args;
};

// Reads one message. Fails with the bridge's text when it is not such an
// object; `args` absent or null means {}.
Result<PageCall, std::string> parse_page_call(std::string_view message);

// The bridge's text for a call whose name no command has.
std::string unknown_command_text(std::string_view name);

}  // namespace quilmora::page
