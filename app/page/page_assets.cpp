/*
 * Finds a page file by exact, case-sensitive path; the result points into the table behind
 * page_assets() and is no copy.
 */
#include "app/page/page_assets.hpp"

#include <algorithm>

namespace quilmora {

const PageAsset* find_page_asset(std::string_view path) {
  const auto assets = page_assets();
  const auto found = std::find_if(assets.begin(), assets.end(),
                                  [&](const PageAsset& asset) { return asset.path == path; });
  return found == assets.end() ? nullptr : &*found;
}

}  // namespace quilmora
