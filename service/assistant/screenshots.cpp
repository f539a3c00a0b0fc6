#include "service/assistant/screenshots.hpp"

#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <system_error>

#include "common/private_file.hpp"
#include "service/assistant/clipboard.hpp"
#include "service/assistant/terminal_endpoint.hpp"
#include "service/assistant/text_util.hpp"

namespace ombrel::service {

namespace fs = std::filesystem;

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t triple = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

namespace {

struct PngReadSource {
  const unsigned char* data;
  std::size_t size;
  std::size_t offset;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngReadSource*>(png_get_io_ptr(png));
  if (source->offset + length > source->size) png_error(png, "truncated");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

void pngQuiet(png_structp, png_const_charp) {}

[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

std::optional<Bitmap> decodePng(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  Bitmap bitmap;
  std::vector<png_bytep> rows;
  PngReadSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &source, pngRead);
  // Keep libpng's own ceilings in line with ours, and bound ancillary chunks.
  png_set_user_limits(png, 1'000'000, 1'000'000);
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (width == 0 || height == 0 || uint64_t(width) * height > Screenshots::maximumPixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(width) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  bitmap.width = width;
  bitmap.height = height;
  bitmap.channels = 4;
  bitmap.pixels.resize(std::size_t(width) * height * 4);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = bitmap.pixels.data() + std::size_t(y) * width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return bitmap;
}

std::optional<Bitmap> decodeJpeg(std::string_view bytes) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  auto size = static_cast<unsigned long>(bytes.size());
  std::optional<Bitmap> result;
  if (tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colorspace) == 0 && width > 0 &&
      height > 0 && uint64_t(width) * uint64_t(height) <= Screenshots::maximumPixels) {
    Bitmap bitmap;
    bitmap.width = static_cast<uint32_t>(width);
    bitmap.height = static_cast<uint32_t>(height);
    bitmap.channels = 3;
    bitmap.pixels.resize(std::size_t(width) * std::size_t(height) * 3);
    if (tjDecompress2(handle, data, size, bitmap.pixels.data(), width, 0, height, TJPF_RGB, TJFLAG_ACCURATEDCT) == 0)
      result = std::move(bitmap);
  }
  tjDestroy(handle);
  return result;
}

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void pngFlush(png_structp) {}

// Creates the folder and any missing parents, each owner-only (0700).
std::error_code makeOwnerOnlyFolders(const fs::path& folder) {
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int e = errno;
    if (e == EEXIST) {
      std::error_code ec;
      if (fs::is_directory(current, ec)) continue;
    }
    return std::error_code(e, std::generic_category());
  }
  return {};
}

}  // namespace

std::optional<Bitmap> decodeImage(std::string_view bytes) {
  static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), pngSignature, 8) == 0) return decodePng(bytes);
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return decodeJpeg(bytes);
  return std::nullopt;
}

std::optional<std::string> encodePng(const Bitmap& bitmap) {
  if (bitmap.width == 0 || bitmap.height == 0 || (bitmap.channels != 3 && bitmap.channels != 4) ||
      bitmap.pixels.size() != std::size_t(bitmap.width) * bitmap.height * std::size_t(bitmap.channels))
    return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::string out;
  std::vector<png_bytep> rows(bitmap.height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, bitmap.width, bitmap.height, 8,
               bitmap.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::size_t stride = std::size_t(bitmap.width) * std::size_t(bitmap.channels);
  for (uint32_t y = 0; y < bitmap.height; ++y)
    rows[y] = const_cast<png_bytep>(bitmap.pixels.data() + std::size_t(y) * stride);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string Screenshots::fileName() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return std::to_string(milliseconds) + "-" + text::uuid(false) + ".png";
}

Screenshots::Saved Screenshots::save(std::string_view base64, const fs::path& folder) {
  auto bytes = decodeBase64(base64);
  if (!bytes) throw TerminalFailure("The image could not be read");
  auto bitmap = decodeImage(*bytes);
  if (!bitmap) throw TerminalFailure("The image could not be read");
  auto png = encodePng(*bitmap);
  if (!png) throw TerminalFailure("The image could not be read");

  std::error_code ec = makeOwnerOnlyFolders(folder);
  if (ec) throw fs::filesystem_error("Could not create the screenshots folder", folder, ec);
  fs::path file = folder / fileName();
  ec = writePrivate(file, std::string_view(*png));
  if (ec) throw fs::filesystem_error("Could not write the screenshot", file, ec);
  return Saved{std::move(*png), std::move(file)};
}

bool Screenshots::autoCopy(const fs::path& folder) {
  std::string content;
  if (readFile(folder / "auto-copy", content)) return true;
  return content != "false";
}

bool Screenshots::copy(const std::string& png) { return Clipboard::shared().writeImage(png); }

}  // namespace ombrel::service
