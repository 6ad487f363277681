#pragma once
// Cleaning of skin pictures. Every skin that passes through the launcher, in
// either direction, is decoded and written anew here, so that only its pixels
// survive: no text, time, colour profile, animation or trailing bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quilmora {

inline constexpr std::size_t k_max_skin_png_bytes = 1'048'576;

namespace skin_text {
inline constexpr std::string_view k_png_too_large = "PNG скина должен быть меньше 1 МБ";
inline constexpr std::string_view k_not_png = "Файл не является корректным PNG";
inline constexpr std::string_view k_wrong_size =
    "Нужен Minecraft Java skin PNG размером 64×64 или 64×32";
inline constexpr std::string_view k_undecodable = "Не удалось декодировать PNG скина";
inline constexpr std::string_view k_header_unwritable = "Не удалось подготовить PNG скина";
inline constexpr std::string_view k_data_unwritable = "Не удалось очистить PNG скина";
}  // namespace skin_text

// A new PNG holding only the header, the image data and the end chunk of a
// 64×64 or 64×32 picture given as PNG `bytes` (1 to 1,048,576 bytes): 8 bits
// per sample, not interlaced, palette expanded to RGB, transparency as alpha,
// grey kept grey, and of an animated PNG only the first image. Fails with the
// user's text. The same input always gives the same bytes. Memory: a copy of
// the input and libpng's fixed state for one 64-pixel row at a time, whatever
// the chunks declare (only the critical chunks and transparency reach libpng;
// every declared length is checked against the bytes present). Thread-safe.
Result<std::string, std::string> sanitize_skin_png(std::string_view bytes);

}  // namespace quilmora
