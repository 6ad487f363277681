#pragma once
// The page files compiled into the executable.

#include <span>
#include <string_view>

namespace quilmora {

struct PageAsset {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view mime;
  std::string_view bytes;
};

std::span<const PageAsset> page_assets();
// nullptr when no page file has that path.
const PageAsset* find_page_asset(std::string_view path);

}  // namespace quilmora
