// minisign public keys and signature files, as shipped in the settings and
// served with release packages. The input is read as each of the three
// texts; a signature that parses is then checked over a fixed message.

#include <string_view>

#include "core/minisign.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  const std::string_view text = fuzz::as_text(data, size);
  auto key = parse_minisign_public_key(text);
  (void)parse_minisign_public_key_base64(text);
  if (auto signature = parse_minisign_signature(text)) {
    if (signature->signature.size() != 64 || signature->global_signature.size() != 64) {
      fuzz::broken("a parsed signature has the wrong length");
    }
    const MinisignPublicKey zero_key{};
    if (verify_minisign("quilmora", *signature, key ? *key : zero_key)) {
      fuzz::broken("a signature read from fuzz input verified");
    }
  }
  return 0;
}
