#pragma once
// UTF-8 text: checking it, turning byte text from files and the page into
// well-formed UTF-8, counting and cutting it without splitting a character,
// and trimming Unicode white space. The launcher's one UTF-8 decoder. Pure;
// any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quilmora {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF, no sequence cut short.
bool is_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at the start of `text`: 1 to 4, or
// 0 when it is ill-formed (overlong, surrogate, past U+10FFFF, cut short) or
// `text` is empty.
std::size_t utf8_sequence_length(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommendation), so a character
// cut at the start of a file tail becomes one or more replacement characters.
std::string utf8_lossy(std::string_view bytes);

// The first `max_chars` Unicode scalar values of `text` (all of it when it is
// shorter). A character is never split: a lead byte and its continuation
// bytes count as one.
std::string_view cut_to_chars(std::string_view text, std::size_t max_chars);

// The number of Unicode scalar values in `text`; each byte of an ill-formed
// sequence counts as one.
std::size_t count_chars(std::string_view text);

// `text` without Unicode white space (the White_Space property: the ASCII
// spaces, tab and line breaks, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000) at either end. Bytes that are
// not UTF-8 count as non-space. Empty when `text` is blank.
std::string_view trim_white_space(std::string_view text);

}  // namespace quilmora
