#pragma once
// The application configuration, compiled in. Nothing of it is read from disk
// or the environment at run time.

#include <string_view>

namespace quilmora::config {

// The product's name, as the menus and the title bar show it.
inline constexpr std::string_view k_product_name = "Minecraft";
// The CMake project version, the version's one source; tests read it from
// here too, so bumping it there changes nothing else.
inline constexpr std::string_view k_version = QUILMORA_VERSION_TEXT;
inline constexpr std::string_view k_bundle_identifier = "game.quilmora.launcher";

inline constexpr std::string_view k_window_label = "main";
inline constexpr std::string_view k_window_title = "Minecraft";
inline constexpr int k_window_width = 1180;
inline constexpr int k_window_height = 760;
inline constexpr int k_window_min_width = 760;
inline constexpr int k_window_min_height = 620;

inline constexpr std::string_view k_content_security_policy =
    "default-src 'self'; style-src 'self'; script-src 'self'";

}  // namespace quilmora::config
