/*
 * Feeds pictures to sanitize_skin_png and examines what comes out, both as a list of chunks and as
 * decoded pixels. chunks_of walks the raw bytes, while read_back has libpng decode them, so a
 * wrong structure and a wrong picture show up separately. Good pictures come from fixtures with
 * their expected pixels stored beside them; broken ones are fixtures too, or are put together by
 * header_only_png and png_chunk, which can state sizes that the data does not have. Refusals are
 * compared by their exact text.
 */
#include "app/skins/skin_png.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "tests/support/result_matchers.hpp"
#include "tests/support/skin_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

class SkinPngTest : public ::testing::Test {
 protected:
  static std::string fixture(const std::string& name) { return testing::skin_fixture(name); }
};

struct Chunk {
  // The four letters of the type and the length the chunk declares, which chunks_of copies without
  // checking it against the file.
  std::string type;
  std::size_t length;
};

// The chunk list of a PNG, and whether anything follows IEND.
std::vector<Chunk> chunks_of(const std::string& png, bool* trailing) {
  std::vector<Chunk> chunks;
  // The signature takes the first 8 bytes, so the first chunk starts here.
  std::size_t at = 8;
  // A chunk costs 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC. Fewer bytes than
  // that cannot hold another one.
  while (at + 12 <= png.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    chunks.push_back({png.substr(at + 4, 4), length});
    // A length running past the end leaves `at` beyond the size, which ends the loop and also
    // reports as trailing.
    at += 12 + length;
    if (chunks.back().type == "IEND") {
      break;
    }
  }
  *trailing = at != png.size();
  return chunks;
}

struct Rgba {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  // No real header holds -1, so a picture that could not be read cannot match an expected colour
  // type or interlace method by chance.
  int color_type = -1;
  int bit_depth = 0;
  int interlace = -1;
  std::string pixels;
};

// Reads a PNG back with libpng's simplified reader, as 8-bit RGBA.
Rgba read_back(const std::string& png) {
  Rgba out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    // Records the failure but does not stop the test; the caller gets a zero size and no pixels.
    ADD_FAILURE() << image.message;
    return out;
  }
  // libpng converts to this format whatever the file holds, so grey and palette pictures can be
  // compared with RGBA bytes too.
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
  }
  // The header as written.
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  // The signature, chunk length and chunk type fill bytes 0 to 15. Width is at 16 and height at
  // 20, which puts bit depth at 24, colour type at 25 and interlace at 28. They are taken from the
  // raw bytes because the decoded image is already in the requested format.
  out.bit_depth = p[24];
  out.color_type = p[25];
  out.interlace = p[28];
  return out;
}

TEST_F(SkinPngTest, KeepsOnlyThePixelsOfAcceptedPictures) {
  struct Case {
    const char* name;
    int color_type;  // of the cleaned picture
    png_uint_32 height;
  };
  // A palette with transparency comes out as RGBA, grey stays grey, and 16-bit samples become
  // 8-bit while the colour type is kept.
  const Case cases[] = {
      {"palette_trns", PNG_COLOR_TYPE_RGBA, 32},
      {"grey", PNG_COLOR_TYPE_GRAY, 64},
      {"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 64},
      {"grey16", PNG_COLOR_TYPE_GRAY, 64},
      {"rgba", PNG_COLOR_TYPE_RGBA, 64},
      {"rgba16", PNG_COLOR_TYPE_RGBA, 64},
      {"interlaced", PNG_COLOR_TYPE_RGBA, 64},
      {"chunks", PNG_COLOR_TYPE_RGBA, 64},
      {"animated", PNG_COLOR_TYPE_RGBA, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = fixture(std::string(c.name) + ".png");
    auto clean = sanitize_skin_png(input);
    ASSERT_OK(clean);

    // Starts as the wrong answer, so the check below passes only if chunks_of cleared it.
    bool trailing = true;
    std::vector<std::string> types;
    for (const Chunk& chunk : chunks_of(*clean, &trailing)) {
      // Image data may be split over several IDAT chunks in a row; a run of one type counts once.
      if (types.empty() || types.back() != chunk.type) {
        types.push_back(chunk.type);
      }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_FALSE(trailing);

    const Rgba decoded = read_back(*clean);
    EXPECT_EQ(decoded.width, 64U);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.bit_depth, 8);
    EXPECT_EQ(decoded.color_type, c.color_type);
    EXPECT_EQ(decoded.interlace, PNG_INTERLACE_NONE);
    // 16-bit samples are rounded by both readers; the rest must match exactly.
    const std::string expected = fixture(std::string(c.name) + ".rgba");
    if (std::string(c.name).find("16") == std::string::npos) {
      EXPECT_TRUE(decoded.pixels == expected) << "pixels differ";
    } else {
      // The sizes must agree before the loop, which indexes both strings by the length of one.
      ASSERT_EQ(decoded.pixels.size(), expected.size());
      int worst = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // Without the unsigned casts, neighbours such as 127 and 128 would be compared as 127 and
        // -128 where char is signed, a difference of 255 instead of 1.
        worst = std::max(worst, std::abs(static_cast<unsigned char>(decoded.pixels[i]) -
                                         static_cast<unsigned char>(expected[i])));
      }
      EXPECT_LE(worst, 1);
    }

    // Cleaning is repeatable and changes nothing the second time.
    auto again = sanitize_skin_png(input);
    ASSERT_OK(again);
    EXPECT_TRUE(*again == *clean);
    auto twice = sanitize_skin_png(*clean);
    ASSERT_OK(twice);
    EXPECT_TRUE(*twice == *clean);
  }
}

TEST_F(SkinPngTest, TakesTheFirstImageOfAnAnimation) {
  auto clean = sanitize_skin_png(fixture("animated.png"));
  ASSERT_OK(clean);
  const Rgba decoded = read_back(*clean);
  ASSERT_GE(decoded.pixels.size(), 4U);
  // Bytes 0 and 2 are the red and blue of the top left pixel, here those of the first image.
  EXPECT_EQ(static_cast<unsigned char>(decoded.pixels[0]), 200);
  EXPECT_EQ(static_cast<unsigned char>(decoded.pixels[2]), 10);
}

// A PNG whose header says `width` x `height` (8-bit RGBA), followed by an
// empty image data chunk and the end chunk: enough to read its header.
std::string header_only_png(std::uint32_t width, std::uint32_t height) {
  // PNG numbers are big-endian: 64 becomes the bytes 00 00 00 40.
  const auto be32 = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    // The CRC covers type and data but not the length in front of them.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
  };
  // 13 bytes: two sizes of 4, then bit depth 8, colour type 6 (RGBA), and zeros for compression,
  // filter and interlace.
  const std::string ihdr = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "") +
         chunk("IEND", "");
}

TEST_F(SkinPngTest, RefusesWithTheExactText) {
  // The cases show which check answers first. An empty input gets the size text, not the one for a
  // broken PNG. A header with wrong dimensions is refused for them although its image data is
  // empty; with 64 by 64 the same file gets as far as decoding and fails there.
  const std::pair<std::string, std::string_view> cases[] = {
      {fixture("big.png"), "Нужен Minecraft Java skin PNG размером 64×64 или 64×32"},
      {header_only_png(2'000'000, 64), "Нужен Minecraft Java skin PNG размером 64×64 или 64×32"},
      {header_only_png(64, 0x7fffffff), "Нужен Minecraft Java skin PNG размером 64×64 или 64×32"},
      {header_only_png(64, 64), "Не удалось декодировать PNG скина"},
      {fixture("truncated_idat.png"), "Не удалось декодировать PNG скина"},
      {fixture("bad_crc.png"), "Файл не является корректным PNG"},
      {"GIF89a not a png at all", "Файл не является корректным PNG"},
      {fixture("rgba.png").substr(0, 20), "Файл не является корректным PNG"},
      {"", "PNG скина должен быть меньше 1 МБ"},
  };
  for (const auto& [input, text] : cases) {
    // The inputs are binary, so a failing case is identified by its length.
    EXPECT_ERROR_TEXT(sanitize_skin_png(input), std::string(text)) << input.size() << " bytes";
  }
}

// A chunk as it stands in a file: length, type, data, CRC.
std::string png_chunk(const std::string& type, const std::string& data,
                      std::uint32_t declared_length) {
  const auto be32 = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  // The length is written as the caller gave it, while the CRC matches the real data; only the
  // length is then a lie.
  return be32(declared_length) + body + be32(crc);
}
std::string png_chunk(const std::string& type, const std::string& data) {
  return png_chunk(type, data, static_cast<std::uint32_t>(data.size()));
}

std::string zlib_compressed(const std::string& data) {
  // compress2 needs room for the worst case, and overwrites `size` with the bytes it really used.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(
      compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9),
      Z_OK);
  out.resize(size);
  return out;
}

// Chunks that declare more than they hold, or that cost far more than their
// size once read (text libpng would allocate or inflate and keep), never
// reach the decoder; the pixels come out as from the plain picture. What these
// inputs cost in memory is measured by bench/skin_png_bench.
TEST_F(SkinPngTest, AncillaryChunksCostNothingAndDeclaredLengthsAreChecked) {
  const std::string rgba = fixture("rgba.png");
  // The IHDR chunk is 25 bytes: 12 around 13 of data. Cutting after it lets extra chunks be put
  // between the header and the image.
  const std::string signature_and_header = rgba.substr(0, 8 + 25);
  const std::string after_header = rgba.substr(8 + 25);
  auto plain = sanitize_skin_png(rgba);
  ASSERT_OK(plain);

  // 11 bytes are the length, the type and the three letters, without the CRC. With the 33 bytes
  // before them this makes 44.
  const std::string declares_2gib = png_chunk("tEXt", "abc", 0x7ffffff0).substr(0, 11);
  std::string inflating_text;
  // The keyword k, its ending NUL and compression method 0. The explicit count of 3 keeps the
  // NULs, which would otherwise end the string.
  const std::string ztxt =
      png_chunk("zTXt", std::string("k\0\0", 3) + zlib_compressed(std::string(255 * 1024, 'a')));
  // Each chunk inflates to 261,120 bytes, so together they hold about 260 MB of text in a file
  // that still fits the size limit.
  for (int i = 0; i < 999; ++i) {
    inflating_text += ztxt;
  }
  std::string many_empty;
  for (int i = 0; i < 20'000; ++i) {
    many_empty += png_chunk("quLm", "");
  }

  struct Case {
    const char* name;
    std::string input;
    bool cleaned;  // else "not a PNG"
  };
  // An overlong length before the image data makes the file invalid. In the second case it stands
  // where the 12-byte IEND was, after the image, and the picture is still cleaned.
  const Case cases[] = {
      {"44 bytes declaring a 2 GiB text chunk", signature_and_header + declares_2gib, false},
      {"declared length past the end after the image",
       rgba.substr(0, rgba.size() - 12) + png_chunk("tEXt", "k\0v", 0x10000), true},
      {"999 compressed text chunks", signature_and_header + inflating_text + after_header, true},
      {"20,000 empty unknown chunks", signature_and_header + many_empty + after_header, true},
      {"a length above 2^31 - 1", signature_and_header + png_chunk("tEXt", "k\0v", 0x80000003),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the size limit from being what answers, so the chunk handling is what is tested.
    ASSERT_LE(c.input.size(), k_max_skin_png_bytes);
    auto clean = sanitize_skin_png(c.input);
    if (c.cleaned) {
      ASSERT_OK(clean);
      EXPECT_TRUE(*clean == *plain);
    } else {
      EXPECT_ERROR_TEXT(clean, std::string("Файл не является корректным PNG"));
    }
  }
}

TEST_F(SkinPngTest, SizeLimitIsExact) {
  std::string padded = fixture("rgba.png");
  ASSERT_LT(padded.size(), k_max_skin_png_bytes);
  // Zero bytes after IEND are tolerated, which lets a valid picture be padded to exactly the
  // limit. One byte more is refused.
  padded.resize(k_max_skin_png_bytes, '\0');
  EXPECT_OK(sanitize_skin_png(padded));
  padded.push_back('\0');
  EXPECT_ERROR_TEXT(sanitize_skin_png(padded), std::string("PNG скина должен быть меньше 1 МБ"));
}

}  // namespace
}  // namespace quilmora
