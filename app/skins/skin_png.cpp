#include "app/skins/skin_png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quilmora {
namespace {

// libpng reports errors by longjmp. The functions that hold a setjmp frame
// below keep only C state (no object with a destructor lives across the
// jump), and hand their results over in these plain structs.

enum class PngStatus { Ok, NotPng, WrongSize, Undecodable, HeaderUnwritable, DataUnwritable };

struct MemoryInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t offset;
};

struct DecodedImage {
  png_uint_32 width;
  png_uint_32 height;
  int color_type;
  std::size_t row_bytes;
  unsigned char* pixels;  // malloc'ed, height * row_bytes
};

struct MemoryOutput {
  unsigned char* data;  // malloc'ed
  std::size_t size;
  std::size_t capacity;
};

// Nothing PNG-shaped is larger than this many bytes in a chunk we keep
// (text, profiles and the like are dropped); it bounds decompression too.
constexpr png_alloc_size_t k_max_chunk_allocation = 256 * 1024;

void silent_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void silent_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<MemoryInput*>(png_get_io_ptr(png));
  if (input->size - input->offset < length) {
    png_error(png, "unexpected end of file");
  }
  std::memcpy(out, input->data + input->offset, length);
  input->offset += length;
}

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<MemoryOutput*>(png_get_io_ptr(png));
  if (output->capacity - output->size < length) {
    std::size_t capacity = output->capacity == 0 ? 4096 : output->capacity;
    while (capacity - output->size < length) {
      capacity *= 2;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(output->data, capacity));
    if (grown == nullptr) {
      png_error(png, "out of memory");
    }
    output->data = grown;
    output->capacity = capacity;
  }
  std::memcpy(output->data + output->size, data, length);
  output->size += length;
}

void flush_memory(png_structp) {}

constexpr std::string_view k_png_signature = "\x89PNG\r\n\x1a\n";

std::uint32_t read_u32(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

// What libpng gets to see of `bytes`: the signature, every critical chunk
// (header, palette, image data, end, and unknown critical ones, which libpng
// refuses) and the transparency chunk, up to the end chunk. Every other
// ancillary chunk (text, compressed text, profiles, animation, ...) plays no
// part in the pixels and is dropped here, so it costs nothing: libpng would
// allocate what a chunk declares before reading it (a 44-byte file declaring
// a 2 GiB text chunk), and would keep every text chunk it inflated. An
// ancillary chunk that declares more bytes than are there ends the stream
// before it, so libpng never allocates for a length it cannot have. Nothing
// when there is no PNG signature. The result is never larger than the input.
std::optional<std::string> critical_chunks(std::string_view bytes) {
  if (!bytes.starts_with(k_png_signature)) {
    return std::nullopt;
  }
  std::string out(k_png_signature);
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t offset = k_png_signature.size();
  while (bytes.size() - offset >= 12) {
    const std::uint32_t length = read_u32(data + offset);
    const std::string_view type = bytes.substr(offset + 4, 4);
    const bool wanted = (static_cast<unsigned char>(type[0]) & 0x20) == 0 || type == "tRNS";
    // Lengths are at most 2^31 - 1; the chunk needs its type and CRC too.
    if (length > 0x7fffffffU || length > bytes.size() - offset - 12) {
      // A wanted chunk cut short still goes to libpng, which finds the end
      // of the file in it (a cut image is "undecodable", not "no PNG"): it
      // reads image data in small pieces and checks the few fixed sizes of
      // the other critical chunks before reading them. Anything else ends
      // the stream here.
      if (wanted && length <= 0x7fffffffU) {
        out.append(bytes.substr(offset));
      }
      break;
    }
    const std::string_view whole = bytes.substr(offset, std::size_t{length} + 12);
    if (wanted) {
      out.append(whole);
    }
    offset += whole.size();
    if (type == "IEND") {
      break;
    }
  }
  return out;
}

// Reads up to the image data, checks the size, then decodes. On success the
// caller owns `image->pixels`.
PngStatus decode_png(const unsigned char* data, std::size_t size, DecodedImage* image) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
  if (png == nullptr) {
    return PngStatus::NotPng;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PngStatus::NotPng;
  }
  MemoryInput input{data, size, 0};
  png_bytep* volatile rows = nullptr;
  unsigned char* volatile pixels = nullptr;
  volatile PngStatus failure = PngStatus::NotPng;

  if (setjmp(png_jmpbuf(png))) {
    std::free(rows);
    std::free(pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    return failure;
  }
  png_set_read_fn(png, &input, read_from_memory);
  // Any size the format allows must reach the size check below, so that an
  // oversized picture is told it has the wrong size rather than that it is no
  // PNG. Nothing is allocated by the header: rows are allocated only after
  // the check, for a 64-pixel-wide picture.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, k_max_chunk_allocation);
  // Chunks we do not know (animation control among them) are skipped unread.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width != 64 || (height != 64 && height != 32)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngStatus::WrongSize;
  }

  failure = PngStatus::Undecodable;
  // Palette to RGB, transparency chunk to alpha, low bit depths to 8.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const std::size_t row_bytes = png_get_rowbytes(png, info);
  pixels = static_cast<unsigned char*>(std::malloc(row_bytes * height));
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (pixels == nullptr || rows == nullptr) {
    png_error(png, "out of memory");
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = pixels + y * row_bytes;
  }
  png_read_image(png, rows);

  image->width = width;
  image->height = height;
  image->color_type = png_get_color_type(png, info);
  image->row_bytes = row_bytes;
  image->pixels = pixels;
  std::free(rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return PngStatus::Ok;
}

// Writes `image` as a PNG of IHDR, IDAT and IEND only. On success the caller
// owns `output->data`.
PngStatus encode_png(const DecodedImage* image, MemoryOutput* output) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
  if (png == nullptr) {
    return PngStatus::HeaderUnwritable;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return PngStatus::HeaderUnwritable;
  }
  png_bytep* volatile rows = nullptr;
  volatile PngStatus failure = PngStatus::HeaderUnwritable;
  if (setjmp(png_jmpbuf(png))) {
    std::free(rows);
    png_destroy_write_struct(&png, &info);
    std::free(output->data);
    output->data = nullptr;
    output->size = 0;
    return failure;
  }
  png_set_write_fn(png, output, write_to_memory, flush_memory);
  png_set_IHDR(png, info, image->width, image->height, 8, image->color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);

  failure = PngStatus::DataUnwritable;
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * image->height));
  if (rows == nullptr) {
    png_error(png, "out of memory");
  }
  for (png_uint_32 y = 0; y < image->height; ++y) {
    rows[y] = image->pixels + y * image->row_bytes;
  }
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  std::free(rows);
  png_destroy_write_struct(&png, &info);
  return PngStatus::Ok;
}

std::string status_text(PngStatus status) {
  switch (status) {
    case PngStatus::Ok:
      break;
    case PngStatus::NotPng:
      return std::string(skin_text::k_not_png);
    case PngStatus::WrongSize:
      return std::string(skin_text::k_wrong_size);
    case PngStatus::Undecodable:
      return std::string(skin_text::k_undecodable);
    case PngStatus::HeaderUnwritable:
      return std::string(skin_text::k_header_unwritable);
    case PngStatus::DataUnwritable:
      return std::string(skin_text::k_data_unwritable);
  }
  return {};
}

}  // namespace

Result<std::string, std::string> sanitize_skin_png(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > k_max_skin_png_bytes) {
    return fail(std::string(skin_text::k_png_too_large));
  }
  const std::optional<std::string> chunks = critical_chunks(bytes);
  if (!chunks) {
    return fail(std::string(skin_text::k_not_png));
  }
  DecodedImage image{};
  const auto* data = reinterpret_cast<const unsigned char*>(chunks->data());
  if (const PngStatus decoded = decode_png(data, chunks->size(), &image);
      decoded != PngStatus::Ok) {
    return fail(status_text(decoded));
  }
  MemoryOutput output{};
  const PngStatus encoded = encode_png(&image, &output);
  std::free(image.pixels);
  if (encoded != PngStatus::Ok) {
    return fail(status_text(encoded));
  }
  std::string png(reinterpret_cast<const char*>(output.data), output.size);
  std::free(output.data);
  return png;
}

}  // namespace quilmora
