// The launcher's own JSON documents, each read by its strict reader. The first
// byte picks the reader ('0' to '5'); the rest is the document.

#include <string_view>

#include "app/accounts/session_store.hpp"
#include "app/launch/launch_profile.hpp"
#include "app/self_update/release_feed.hpp"
#include "core/manifest.hpp"
#include "core/strict_json.hpp"
#include "core/version_store.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  if (size == 0) {
    return 0;
  }
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)parse_update_channel(text);
      break;
    case 1:
      (void)parse_launch_profile(text);
      break;
    case 2:
      (void)parse_active_version(text);
      break;
    case 3:
      if (auto session = parse_stored_session(text)) {
        // What was read must be written back and read again unchanged.
        auto written = session_to_json(*session);
        if (!written) {
          fuzz::broken("a session that was read cannot be written");
        }
        auto again = parse_stored_session(*written);
        if (!again || !(*again == *session)) {
          fuzz::broken("a written session does not read back the same");
        }
      }
      break;
    case 4:
      (void)read_release_feed(text, "0.2.6", "linux-x86_64");
      break;
    default:
      if (auto value = parse_strict_json(text)) {
        // An accepted value is copied and compared, as readers do.
        const Json copy = *value;
        if (copy != *value) {
          fuzz::broken("a parsed value differs from its copy");
        }
      }
      break;
  }
  return 0;
}
