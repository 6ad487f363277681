// Redaction against an attacker who writes the text around a secret. The
// first byte picks a secret in one of the forms the rules name and where in
// the rest it is put; whatever stands before and after it, the secret must
// not come out.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/redaction.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

constexpr std::string_view k_secret = "QZSECRETQZ";

constexpr std::array<std::string_view, 14> k_forms = {
    "password=QZSECRETQZ",
    "Bearer QZSECRETQZ",
    "Authorization: Basic QZSECRETQZ",
    "Authorization: Bearer QZSECRETQZ",
    "access_token: QZSECRETQZ",
    "refresh-token = QZSECRETQZ",
    "session=QZSECRETQZ",
    "\"password\":\"QZSECRETQZ\"",
    "\"accessToken\": \"QZSECRETQZ\"",
    "\"clientToken\" : \"x QZSECRETQZ\"",
    "\"apiToken\":\"QZSECRETQZ\"",
    "{\\\"accessToken\\\":\\\"QZSECRETQZ\\\"}",
    "Authorization: Bearer a,QZSECRETQZ",
    "password=,QZSECRETQZ",
};

std::size_t occurrences(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(k_secret); at != std::string_view::npos;
       at = text.find(k_secret, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  const std::string_view text = fuzz::as_text(data, size);
  // Redaction alone must never fail or lose the text it does not touch.
  (void)redact_log(text);
  if (size < 2) {
    return 0;
  }
  const std::string_view form = k_forms[data[0] % k_forms.size()];
  const std::string_view rest = text.substr(2);
  const std::size_t split = static_cast<std::size_t>(data[1]) * (rest.size() + 1) / 256;
  std::string input(rest.substr(0, split));
  input += form;
  input += rest.substr(split);
  const std::string output = redact_log(input);
  // Text that stood in the clear around the secret may hold the marker too;
  // the inserted one must be gone.
  if (occurrences(output) >= occurrences(input)) {
    fuzz::broken("a secret survived redaction");
  }
  return 0;
}
