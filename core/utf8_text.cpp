/*
 * Walks byte text one UTF-8 sequence at a time. sequence_length judges the bytes at an offset, and
 * the checking, repairing, counting and trimming loops act on its answer. When it returns 0, the
 * loops that go on skip its count of bad bytes, which is at least 1, so they always advance.
 * cut_to_chars does not decode and only looks for bytes that start a character.
 */
#include "core/utf8_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace quilmora {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the well-formed sequence at `at`, or 0 when it is ill-formed; in
// that case `bad` is the length of the maximal ill-formed subpart (>= 1).
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t offset) -> unsigned char {
    return static_cast<unsigned char>(text[at + offset]);
  };
  const unsigned char lead = byte(0);
  bad = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  // Some leads narrow the range of the second byte only. After E0 it starts at A0, because E0 80
  // to E0 9F would be overlong forms; F0 is limited to 90 and up for the same reason.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    return 0;
  }
  for (std::size_t offset = 1; offset < need; ++offset) {
    if (at + offset >= text.size()) {
      bad = offset;
      return 0;
    }
    const unsigned char next = byte(offset);
    const unsigned char min = offset == 1 ? low : 0x80;
    const unsigned char max = offset == 1 ? high : 0xBF;
    if (next < min || next > max) {
      // The offending byte is not counted, since it may start the next character: E2 82 41 gives
      // bad = 2, and 41 is then read as "A".
      bad = offset;
      return 0;
    }
  }
  return need;
}

// The scalar value of the well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  static constexpr unsigned char k_lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The mask strips the length marker from the lead byte, and each later byte adds six bits: E2 82
  // AC gives 2, then 0x82, then 0x20AC.
  char32_t value = static_cast<unsigned char>(text[at]) & k_lead_bits[length];
  for (std::size_t offset = 1; offset < length; ++offset) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + offset]) & 0x3F);
  }
  return value;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  std::size_t bad = 0;
  return text.empty() ? 0 : sequence_length(text, 0, bad);
}

bool is_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t length = sequence_length(bytes, at, bad);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t length = sequence_length(bytes, at, bad);
    if (length == 0) {
      out += k_replacement;
      at += bad;
      continue;
    }
    out.append(bytes.substr(at, length));
    at += length;
  }
  return out;
}

std::string_view cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(static_cast<unsigned char>(text[at]))) {
      continue;
    }
    // Tested at the start of the next character, so the previous one is complete. With a limit of
    // 2, the bytes 61 C3 A9 62 are cut before 62, at offset 3.
    if (chars == max_chars) {
      return text.substr(0, at);
    }
    ++chars;
  }
  return text;
}

std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t bad = 1;
    const std::size_t length = sequence_length(text, at, bad);
    chars += length == 0 ? bad : 1;
    at += length == 0 ? bad : length;
  }
  return chars;
}

std::string_view trim_white_space(std::string_view text) {
  // These starting values mean that nothing was found: if no non-space turns up, start stays past
  // end and the result is empty. Otherwise start keeps the first non-space and end moves past the
  // latest one, so inner spaces survive.
  std::size_t start = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t bad = 1;
    const std::size_t length = sequence_length(text, at, bad);
    const std::size_t step = length == 0 ? bad : length;
    if (length == 0 || !u_isUWhiteSpace(static_cast<UChar32>(decode(text, at, length)))) {
      start = std::min(start, at);
      end = at + step;
    }
    at += step;
  }
  return start < end ? text.substr(start, end - start) : std::string_view{};
}

}  // namespace quilmora
