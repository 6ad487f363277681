/*
 * Takes a URL apart and rebuilds it from parsed pieces, so that the host handed to curl is the one
 * that was judged, not the caller's spelling. normalise strips and splits the text, parse_host
 * turns the host into a name or an address, is_local_network decides whether plain http may be
 * used for it, and curl_serialise checks that curl reads the same host from the rebuilt string. A
 * refusal travels up as an empty optional until checked_request_url turns it into an error. The
 * network test must come after parse_host, because it looks at the parsed value.
 */
#include "core/url_policy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilmora {
namespace {

// ---------------------------------------------------------------------------
// Host reading as a WHATWG URL parser does it for the special schemes. curl's
// own URL parser is older and laxer (it keeps "0x7f.1" as a name and leaves
// the rest to the resolver), so the host is read here, judged, and written
// back into curl's URL in its normalised form before anything is fetched.

struct Host {
  // The kind says which value below is meaningful: ipv4 only for Ipv4, ipv6 only for Ipv6.
  // parse_host sets text for all three.
  enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
  std::string text;  // serialised: ASCII domain, dotted quad, or "[...]"
  std::uint32_t ipv4 = 0;
  std::array<unsigned char, 16> ipv6{};
};

// Takes an unsigned char because plain char may be signed: a byte such as 0xC3 would then be
// negative and pass as a control character.
bool is_c0_or_space(unsigned char c) {
  return c <= 0x20;
}

bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Precondition: ascii_hex accepted the character. 'F' is lowered to 'f' first and gives 5 + 10 =
// 15.
int hex_value(char c) {
  if (ascii_digit(c))
    return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Keeps empty parts and returns at least one element, so callers may use back() without a check:
// "1.2." gives "1", "2" and an empty part. The views point into the argument's characters and must
// not outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 host: decimal, octal with a leading 0, hexadecimal with
// 0x. Values past 2^32 are clamped; they fail the range check either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  // The size test keeps a lone "0" decimal. A bare "0x" leaves no digits, so the loop below does
  // not run and the value is 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (radix == 16 && ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    }
    // A digit outside the radix ends the parse, with no second try as decimal: "09" is octal by
    // its leading 0 and is refused.
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps long input from wrapping the 64-bit value, which never
    // exceeds 2^32 * 16 + 15 before the clamp.
    if (value > 0xffffffffULL) {
      value = 0x100000000ULL;
    }
  }
  return value;
}

// Decides whether the host must be an IPv4 address. There is no way back to a name afterwards:
// "foo.1" ends in a number, parse_ipv4 fails on "foo", and parse_host refuses the host.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    // An empty host has a single empty part; popping it would leave back() below with nothing to
    // read.
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (const char c : last.substr(2)) {
      if (!ascii_hex(c)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

// Accepts one to four parts, where the last one fills all the bytes the earlier ones leave: in
// "127.1" the 1 covers the low three bytes, giving 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  const std::size_t count = numbers.size();
  // The last part may use 5 - count bytes, so its limit is 2^24 with two parts and 2^8 with four.
  // A lone part is tested against 2^32, exactly the clamped value from parse_ipv4_number, so
  // overflow is caught here.
  if (numbers.back() >= (1ULL << (8 * (5 - count)))) {
    return std::nullopt;
  }
  std::uint64_t address = numbers.back();
  // Puts each earlier part in its own byte from the top: "10.1.2" adds 10 << 24 and 1 << 16 to 2,
  // which is 10.1.0.2.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

// Decodes once and copies malformed escapes as they are. "%2541" becomes "%41", and parse_host
// refuses the '%' that is left.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii_hex(text[i + 1]) && ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Applied after decoding and IDNA mapping, so a delimiter written as "%2F" or "%40" cannot enter
// the host and move the place where curl sees it end.
bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1f || c == 0x7f) {
    return true;
  }
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// UTS #46 processing as the URL standard configures it: non-transitional,
// bidi and joiner checks on, hyphen and DNS length checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> guard(idna, uidna_close);
  // Punycode can be longer than the UTF-8 input, hence the spare room. If the result still does
  // not fit, ICU sets a failure status and the host is refused, not cut.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > out.size()) {
    return std::nullopt;
  }
  // ICU reports these findings in info.errors, apart from status. Masking them lets a name such as
  // "ab--c" through, while any other error bit refuses it.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(length));
  // Mapping can remove every character, for example a host made only of a soft hyphen. The
  // empty-label error is masked above, so this test has to catch it.
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

std::string dotted_quad(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Brackets select IPv6. Everything else is decoded and mapped before the number test, so a
// disguised address is still recognised: "%31%32%37.1" decodes to "127.1" and becomes 127.0.0.1.
std::optional<Host> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return std::nullopt;
    }
    const std::string inner(input.substr(1, input.size() - 2));
    // inet_pton takes the same forms as the URL standard's IPv6 parser
    // (compression, embedded dotted quad without leading zeros) and, like it,
    // no zone index.
    if (::inet_pton(AF_INET6, inner.c_str(), host.ipv6.data()) != 1) {
      return std::nullopt;
    }
    // Printing the parsed bytes gives one spelling per address: "[0:0:0:0:0:0:0:1]" becomes
    // "[::1]".
    char buffer[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, host.ipv6.data(), buffer, sizeof buffer) == nullptr) {
      return std::nullopt;
    }
    host.kind = Host::Kind::Ipv6;
    host.text = std::string("[") + buffer + "]";
    return host;
  }
  const auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) {
    return std::nullopt;
  }
  for (const char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) {
      return std::nullopt;
    }
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *address;
    host.text = dotted_quad(*address);
    return host;
  }
  host.kind = Host::Kind::Domain;
  host.text = *ascii;
  return host;
}

// Looks only at the parsed host and resolves nothing, so a ".lan" name passes whatever address it
// has. The comparison is case-sensitive and relies on domain_to_ascii having lower-cased the name.
bool is_local_network(const Host& host) {
  switch (host.kind) {
    case Host::Kind::Domain:
      return host.text.size() >= 4 && host.text.compare(host.text.size() - 4, 4, ".lan") == 0;
    case Host::Kind::Ipv4: {
      const std::uint32_t a = host.ipv4;
      return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) ||
             (a >> 16) == ((192u << 8) | 168u);
    }
    case Host::Kind::Ipv6: {
      static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
      return host.ipv6 == loopback;
    }
  }
  return false;
}

// curl handles and curl strings need different release functions, hence two deleters; they cover
// the early returns in curl_serialise.
struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// Hands the normalised URL to curl's parser, which is the one the request will
// use, and takes back its serialisation. Refused if curl reads another host.
std::optional<std::string> curl_serialise(const std::string& url, const std::string& host) {
  std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw_host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlFree> host_guard(raw_host);
  // curl returns an IPv6 host with its brackets, the same form as Host::text, so the strings
  // compare directly.
  if (host != raw_host) {
    return std::nullopt;
  }
  char* raw_url = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw_url, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlFree> url_guard(raw_url);
  return std::string(raw_url);
}

// The URL standard's path and special-query percent-encode sets.
bool needs_percent_encoding(unsigned char c, bool in_query) {
  // Bytes are encoded singly, so the two bytes C3 A9 become "%C3%A9". '%' itself is not in the
  // set, which keeps existing escapes from being encoded twice.
  if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') {
    return true;
  }
  return in_query ? c == '\'' : (c == '`' || c == '{' || c == '}');
}

std::optional<std::string> normalise(std::string_view url) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks go
  // everywhere.
  std::size_t begin = 0;
  std::size_t end = url.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(url[begin])))
    ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(url[end - 1])))
    --end;
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') {
      text.push_back(url[i]);
    }
  }

  const std::size_t colon = text.find(':');
  // Without a scheme, "localhost:80" still has a colon, so it gets past this test with the scheme
  // "localhost" and is refused by the http/https test below.
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(text[0])) {
    return std::nullopt;
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    scheme.push_back(ascii_lower(c));
  }
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  // Any '#' starts a fragment, even an empty one.
  if (text.find('#') != std::string::npos) {
    return std::nullopt;
  }

  // The special schemes skip any run of slashes and backslashes before the
  // authority, which ends at the next slash, backslash or '?'.
  std::size_t pos = colon + 1;
  while (pos < text.size() && (text[pos] == '/' || text[pos] == '\\'))
    ++pos;
  std::size_t authority_end = text.find_first_of("/\\?", pos);
  if (authority_end == std::string::npos)
    authority_end = text.size();
  std::string_view authority(text.data() + pos, authority_end - pos);

  // The last '@' ends the user information, so any earlier one belongs to the user part and not to
  // the host.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // Non-empty user or password: refused. "http://:@host" carries neither.
    if (!userinfo.empty() && userinfo != ":") {
      return std::nullopt;
    }
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    // Colons inside the brackets belong to the address, so a port is looked for only after the
    // ']'.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host_text = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const std::size_t port_colon = authority.find(':');
             port_colon != std::string_view::npos) {
    // The first colon starts the port here. A second one, as in "a:1:2", lands in port_text and
    // fails the digit test.
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  if (host_text.empty()) {
    return std::nullopt;
  }

  // Stays empty when the port is missing, blank or the scheme's default, so all three spellings
  // give the same rebuilt URL.
  std::optional<std::uint32_t> port;
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (const char c : port_text) {
      if (!ascii_digit(c)) {
        return std::nullopt;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps value at or below 655359, so a long run of digits cannot
      // wrap it round to a valid port.
      if (value > 65535) {
        return std::nullopt;
      }
    }
    const std::uint32_t default_port = scheme == "http" ? 80 : 443;
    if (value != default_port) {
      port = value;
    }
  }

  const auto host = parse_host(host_text);
  if (!host) {
    return std::nullopt;
  }
  if (scheme == "http" && !is_local_network(*host)) {
    return std::nullopt;
  }

  // Path and query: backslashes in the path read as slashes, and the bytes a
  // browser percent-encodes are encoded the same way.
  std::string rest;
  // A view into text, which must not change from here on. It is empty when nothing follows the
  // authority.
  const std::string_view raw_rest = std::string_view(text).substr(authority_end);
  const std::size_t query = raw_rest.find('?');
  for (std::size_t i = 0; i < raw_rest.size(); ++i) {
    const char c = raw_rest[i];
    // The first '?' itself counts as path, where it is not encoded, so it is copied through as the
    // separator.
    const bool in_query = query != std::string_view::npos && i > query;
    if (!in_query && c == '\\') {
      rest.push_back('/');
    } else if (needs_percent_encoding(static_cast<unsigned char>(c), in_query)) {
      static constexpr char k_hex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      rest += {'%', k_hex[byte >> 4], k_hex[byte & 0x0f]};
    } else {
      rest.push_back(c);
    }
  }
  // A request needs a path even if the URL has none: "?q=1" becomes "/?q=1".
  if (rest.empty() || rest.front() == '?') {
    rest.insert(0, "/");
  }

  std::string rebuilt = scheme + "://" + host->text;
  if (port) {
    rebuilt += ":" + std::to_string(*port);
  }
  rebuilt += rest;
  return curl_serialise(rebuilt, host->text);
}

}  // namespace

CoreResult<std::string> checked_request_url(std::string_view url) {
  auto normalised = normalise(url);
  if (!normalised) {
    return fail(LauncherError::unsafe_url(std::string(url)));
  }
  return std::move(*normalised);
}

// Runs the whole of checked_request_url and drops the string, so the two functions cannot disagree
// about a URL.
CoreResult<void> validate_update_url(std::string_view url) {
  if (auto checked = checked_request_url(url); !checked) {
    return fail(std::move(checked).error());
  }
  return {};
}

}  // namespace quilmora
