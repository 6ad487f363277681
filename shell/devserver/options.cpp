/*
 * Turns the argument list into an Options value or the first error met, and makes the token used
 * when none is given. Arguments are read as pairs of name and value, and nothing after the first
 * error is looked at. The port, token and resource folder are checked; the two updater values pass
 * through as given.
 */
#include "shell/devserver/options.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <set>

#include "core/launcher_error.hpp"

namespace quilmora::devserver {

const char* const k_usage =
    "usage: quilmora-devserver [--port N] [--token T] [--resources DIR]\n"
    "                          [--updater-endpoint URL] [--updater-pubkey BASE64]\n";

namespace {

// The token travels unencoded in the printed address's query and in a
// header, so it is kept to characters that need no escaping in either.
bool is_token_text(const std::string& token) {
  // The loop below would accept an empty text, which in Options means that a random token is to be
  // made.
  if (token.empty()) {
    return false;
  }
  for (const char c : token) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved) {
      return false;
    }
  }
  return true;
}

Result<std::uint16_t, std::string> parse_port(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // For an unsigned value from_chars takes no sign, and it stops at the first character that is no
  // digit: "80x" yields 80 with `stop` at the x, so comparing it with `end` refuses the text.
  if (text.empty() || error != std::errc() || stop != end || value > 65535) {
    return fail("--port: expected a number from 0 to 65535, got \"" + text + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    const bool known = option == "--port" || option == "--token" || option == "--resources" ||
                       option == "--updater-endpoint" || option == "--updater-pubkey";
    if (!known) {
      return fail("unknown option \"" + option + "\"");
    }
    if (!seen.insert(option).second) {
      return fail(option + ": given more than once");
    }
    if (i + 1 >= args.size()) {
      return fail(option + ": missing value");
    }
    // The next argument is the value whatever it looks like: in "--token --port" the token is the
    // text "--port".
    const std::string& value = args[++i];
    if (option == "--port") {
      auto port = parse_port(value);
      if (!port) {
        return fail(port.error());
      }
      options.port = *port;
    } else if (option == "--token") {
      if (!is_token_text(value)) {
        return fail(std::string("--token: use one or more letters, digits, '-', '.', '_' or '~'"));
      }
      options.token = value;
    } else if (option == "--resources") {
      if (value.empty()) {
        return fail(std::string("--resources: missing value"));
      }
      options.resources = std::filesystem::path(value);
    } else if (option == "--updater-endpoint") {
      options.updater_endpoint = value;
    } else {
      options.updater_pubkey = value;
    }
  }
  return options;
}

Result<std::string, std::string> random_token() {
  std::array<unsigned char, 16> bytes{};
  // getentropy is the portable face of getrandom (Linux) and of the macOS
  // kernel source; it never returns short for 256 bytes or less.
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    return fail(errno_text(errno, "cannot read random bytes for the token"));
  }
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // The high half of the byte comes first: 0x3f gives '3' and then 'f', so 16 bytes make 32
    // digits.
    token.push_back(k_hex[byte >> 4]);
    token.push_back(k_hex[byte & 0x0f]);
  }
  return token;
}

}  // namespace quilmora::devserver
