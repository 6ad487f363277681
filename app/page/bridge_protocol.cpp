/*
 * Carries commands and events between the page and the launcher as JSON text. A call starts in the
 * script's invoke, which posts a name and arguments; parse_page_call turns that message into a
 * PageCall, and the answer comes back as JSON for the script to parse. Events go the other way:
 * event_script builds a line of script that calls the deliver function, which runs the listeners
 * registered for that name. Text bound for a script passes through safe_dump, so it stays a
 * literal there.
 */
#include "app/page/bridge_protocol.hpp"

#include "app/commands/app_config.hpp"

namespace quilmora::page {

namespace {

// The user script. It runs before any script of the page, in the page's own
// world, and takes the message channel while nothing else could have
// replaced it.
constexpr std::string_view k_bridge_script = R"js(// Command bridge of the launcher window.
(() => {
  "use strict";

  if (window.quilmora !== undefined) {
    return;
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quilmora;
  if (!channel) {
    return;
  }
  const post = channel.postMessage.bind(channel);

  // The page shows rejection texts as they are, so every failure becomes one.
  const asText = (error) =>
    error instanceof Error ? error.message || String(error) : String(error);

  async function invoke(name, args) {
    let answer;
    try {
      answer = await post(JSON.stringify({ name: String(name), args: args ?? {} }));
    } catch (error) {
      throw asText(error);
    }
    try {
      return JSON.parse(answer);
    } catch {
      throw "invalid answer from the launcher";
    }
  }

  const listeners = new Map();

  async function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") {
      throw "the listener of event `" + name + "` is not a function";
    }
    // One entry per subscription, so the same handler may listen twice and
    // each unsubscribe removes only its own.
    const entry = { handler };
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
    }
    listeners.get(name).add(entry);
    return () => {
      const entries = listeners.get(name);
      if (entries !== undefined) {
        entries.delete(entry);
      }
    };
  }

  // Called by the native side for every event.
  function deliver(name, payload) {
    const entries = listeners.get(name);
    if (entries === undefined) {
      return;
    }
    for (const entry of [...entries]) {
      try {
        entry.handler({ event: name, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__quilmoraDeliver", { value: deliver });
  Object.defineProperty(window, "quilmora", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)js";

// A template because Json and OrderedJson are separate types; the two public overloads both end
// here.
template <typename J>
std::string safe_dump(const J& value) {
  // Compact output with non-ASCII text left as UTF-8, which is why the loop below looks for raw
  // bytes. The replace handler puts U+FFFD for invalid UTF-8, where the default would throw.
  const std::string text = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Outside strings JSON text holds none of these characters, so escaping
    // every occurrence only ever rewrites string contents.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in older script parsers.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The character takes three bytes, E2 80 A8 or E2 80 A9: two are skipped here and the loop's
      // own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(k_app_origin)) {
    return false;
  }
  const std::string_view rest = uri.substr(k_app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_url(std::string_view path) {
  std::string url(k_app_origin);
  // "index.html" and "/index.html" give the same address, and an empty path gives the origin with
  // a single slash.
  if (!path.starts_with('/')) {
    url += '/';
  }
  url += path;
  return url;
}

std::string script_safe_json(const Json& value) {
  return safe_dump(value);
}
std::string script_safe_json(const OrderedJson& value) {
  return safe_dump(value);
}

std::string event_script(std::string_view name, const OrderedJson& payload) {
  // Going through Json quotes and escapes the name, so a quote mark in it cannot end the string
  // literal early.
  const std::string name_text = script_safe_json(Json(std::string(name)));
  // The typeof test makes the script do nothing in a document where the bridge did not install
  // itself.
  return "if (typeof window.__quilmoraDeliver === \"function\") { window.__quilmoraDeliver(" +
         name_text + ", " + script_safe_json(payload) + "); }";
}

std::string_view bridge_user_script() {
  return k_bridge_script;
}

std::string page_content_security_policy() {
  // The page decodes skin pictures itself (Blob + createImageBitmap), so the
  // configured policy needs nothing added: no data: URL is ever loaded.
  return std::string(config::k_content_security_policy);
}

Result<PageCall, std::string> parse_page_call(std::string_view message) {
  auto parsed = parse_strict_json(message);
  if (!parsed) {
    return fail("invalid command call: " + parsed.error());
  }
  ObjectReader reader(*parsed);
  PageCall call;
  std::optional<Json> args;
  // The results of the reads are not checked one by one; finish() reports what went wrong, so call
  // must not be used before it.
  reader.read("name", call.name);
  reader.read_optional("args", args);
  if (auto done = reader.finish(); !done) {
    return fail("invalid command call: " + done.error());
  }
  // Commands therefore get an empty object, not null, when the call carried no arguments.
  call.args = args.value_or(Json::object());
  return call;
}

std::string unknown_command_text(std::string_view name) {
  return "command `" + std::string(name) + "` not found";
}

}  // namespace quilmora::page
