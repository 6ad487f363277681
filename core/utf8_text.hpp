#pragma once
// Byte text from files and the page turned into well-formed UTF-8, and cuts
// that never split a character. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quilmora {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF, no sequence cut short.
bool is_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommendation), so a character
// cut at the start of a file tail becomes one or more replacement characters.
std::string utf8_lossy(std::string_view bytes);

// The first `max_chars` Unicode scalar values of `text` (all of it when it is
// shorter). A character is never split: a lead byte and its continuation
// bytes count as one.
std::string_view cut_to_chars(std::string_view text, std::size_t max_chars);

}  // namespace quilmora
