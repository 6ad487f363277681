// Skin pictures from the user or the skin server. A cleaned picture must be
// clean already: cleaning it again gives the same bytes.

#include <string_view>

#include "app/skins/skin_png.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  auto cleaned = sanitize_skin_png(fuzz::as_text(data, size));
  if (cleaned) {
    auto again = sanitize_skin_png(*cleaned);
    if (!again) {
      fuzz::broken("a cleaned skin is refused when cleaned again");
    }
    if (*again != *cleaned) {
      fuzz::broken("cleaning a cleaned skin changes it");
    }
  }
  return 0;
}
