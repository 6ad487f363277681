#pragma once
// The page's command bridge as served by the loopback devserver: a script
// that defines `window.quilmora` over POST /invoke and GET /events.

#include <string>
#include <string_view>

namespace quilmora::devserver {

inline constexpr std::string_view k_bridge_path = "/bridge.js";

// The script served at `k_bridge_path`.
std::string_view bridge_script();

// `html` with a script tag for the bridge placed just before the tag that
// loads app.js, so the bridge exists when the page's own script runs. Without
// such a tag, before </body> (or at the end). Nothing else of the page changes.
std::string inject_bridge_script(std::string_view html);

}  // namespace quilmora::devserver
