/*
 * Supplies the browser side of the devserver's command bridge and puts it into the page. The
 * script takes the launcher token from the page's own address and sends it back with each request:
 * as a header on POST /invoke, and in the query of /events, since an EventSource cannot set
 * headers. DevServer runs the injection once, when it is built, and serves the stored result,
 * while the script goes out from its own route.
 */
#include "shell/devserver/bridge.hpp"

#include <regex>

namespace quilmora::devserver {

// The view points at static storage, so it stays valid after the return and callers need not copy
// it.
std::string_view bridge_script() {
  // Served as a file, never inlined: the page's content policy allows scripts
  // from its own origin only.
  static constexpr std::string_view k_script = R"js(// Command bridge of the loopback devserver.
(() => {
  "use strict";

  const token = new URLSearchParams(window.location.search).get("token") ?? "";

  // The page shows rejection texts as they are, so every failure becomes one.
  const asText = (error) =>
    error instanceof Error ? error.message || String(error) : String(error);

  async function invoke(name, args) {
    let response;
    let body;
    try {
      response = await fetch("/invoke/" + encodeURIComponent(String(name)), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Launcher-Token": token },
        body: JSON.stringify(args ?? {}),
        cache: "no-store",
      });
      body = await response.text();
    } catch (error) {
      throw asText(error);
    }
    let value = null;
    if (body !== "") {
      try {
        value = JSON.parse(body);
      } catch {
        throw "invalid answer from the launcher (HTTP " + response.status + ")";
      }
    }
    if (response.ok) {
      return value;
    }
    throw typeof value === "string" ? value : "HTTP " + response.status;
  }

  let source = null;
  let opened = null;

  // Handlers get { event, payload }, as in the window. One stream serves every listener. Resolves once the stream is open, so no
  // event sent after listen() settles can be missed.
  function openStream() {
    if (opened === null) {
      source = new EventSource("/events?token=" + encodeURIComponent(token));
      opened = new Promise((resolve, reject) => {
        source.addEventListener("open", () => resolve(source), { once: true });
        source.addEventListener("error", () => {
          if (source.readyState === EventSource.CLOSED) {
            opened = null;
            reject("the launcher's event stream is not available");
          }
        });
      });
    }
    return opened;
  }

  async function listen(event, handler) {
    const stream = await openStream();
    const name = String(event);
    const listener = (message) => {
      let payload;
      try {
        payload = JSON.parse(message.data);
      } catch {
        return;
      }
      handler({ event: name, payload });
    };
    stream.addEventListener(name, listener);
    return () => stream.removeEventListener(name, listener);
  }

  Object.defineProperty(window, "quilmora", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)js";
  return k_script;
}

std::string inject_bridge_script(std::string_view html) {
  const std::string tag = "<script src=\"" + std::string(k_bridge_path) + "\"></script>";
  // A named copy, because the match holds iterators into the searched string and std::regex_search
  // refuses a temporary with std::smatch.
  const std::string page(html);
  // Matches src="app.js", "./app.js" or "/app.js?v=2" in either letter case, but not "/js/app.js".
  // Static, so the pattern is compiled once.
  static const std::regex k_app_script(
      R"re(<script\b[^>]*\bsrc\s*=\s*["']?(\./|/)?app\.js(\?[^"'\s>]*)?["']?[^>]*>)re",
      std::regex::icase);
  std::smatch match;
  // Stays at the end unless a search succeeds; an empty page then yields the tag alone.
  std::size_t at = page.size();
  if (std::regex_search(page, match, k_app_script)) {
    at = static_cast<std::size_t>(match.position(0));
  } else {
    static const std::regex k_body_end(R"(</body\s*>)", std::regex::icase);
    if (std::regex_search(page, match, k_body_end)) {
      at = static_cast<std::size_t>(match.position(0));
    }
  }
  std::string out;
  out.reserve(page.size() + tag.size());
  // For "<p></body>" `at` is 3, giving "<p>", the tag, "</body>". With `at` equal to the page size
  // the last append is valid and adds nothing.
  out.append(page, 0, at).append(tag).append(page, at, std::string::npos);
  return out;
}

}  // namespace quilmora::devserver
