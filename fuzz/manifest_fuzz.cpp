// A manifest and its detached signature as served: the whole input is read as
// a manifest of either build, and (trimmed) as the Base64 signature text.

#include <string_view>

#include "core/manifest.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  const std::string_view bytes = fuzz::as_text(data, size);

  (void)parse_and_validate_manifest(bytes);
  const BuildIdentity skyrend = skyrend_build_identity();
  if (auto manifest = parse_and_validate_manifest_for(bytes, skyrend.minecraft, skyrend.neoforge,
                                                      skyrend.java)) {
    // What validation lets through is what the install writes below the
    // version root.
    for (const Artifact& artifact : manifest->artifacts) {
      const std::string_view path = artifact.path;
      if (path.empty() || path.front() == '/' || path.back() == '/' ||
          path.find("//") != std::string_view::npos || path == "." || path == ".." ||
          path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
        fuzz::broken("a validated artifact path is unsafe or names no file");
      }
    }
  }

  const std::string_view signature = bytes.substr(0, bytes.find_first_of("\r\n"));
  const Ed25519PublicKey key{};
  if (verify_manifest_signature(bytes, signature, key)) {
    fuzz::broken("a signature verified under the all-zero key");
  }
  return 0;
}
