// The URL rule: whatever it accepts, the address it hands on must be accepted
// again and come back unchanged, so the host that was judged is the host
// that is contacted.

#include <string>

#include "core/url_policy.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  const std::string_view url = fuzz::as_text(data, size);
  const auto checked = checked_request_url(url);
  if (checked.has_value() != validate_update_url(url).has_value()) {
    fuzz::broken("the two entry points of the URL rule disagree");
  }
  if (checked) {
    const auto again = checked_request_url(*checked);
    if (!again) {
      fuzz::broken("the address the URL rule produced is refused by it");
    }
    if (*again != *checked) {
      fuzz::broken("the address the URL rule produced changes when checked again");
    }
  }
  return 0;
}
