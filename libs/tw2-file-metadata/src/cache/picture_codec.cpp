#include "cache/picture_codec.hpp"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <stb/stb_image.h>

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"

namespace tw2::file_metadata {
namespace cache_detail {

std::expected<RgbaImage, std::string> decode_picture(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_image(bytes, std::nullopt);
  if (!decoded) return std::unexpected(decoded.error());
  return RgbaImage{std::move(decoded->rgba), decoded->width, decoded->height};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_header_size(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0, channels = 0;
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) ||
      stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) {
    if (w > 0 && h > 0) return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  return std::nullopt;
}

namespace {

// Whether the picture is photograph-like: most pixels differ from their left
// neighbour (drawings, icons and screenshots repeat theirs; photographs and
// rendered textures rarely do, maps with flat seas about half the time), and
// it has more than 256 colours (line drawings, however dense, blend a few).
bool picture_is_photo_like(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride) {
  std::uint64_t same = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba + std::size_t{y} * stride;
    for (std::uint32_t x = 1; x < width; ++x) same += std::memcmp(row + 4 * (x - 1), row + 4 * x, 4) == 0;
  }
  if (same * 100 >= std::uint64_t{width} * height * 55) return false;
  // Open addressing over 1024 slots; colour 0 marks a free slot, so it is
  // counted apart.
  std::array<std::uint32_t, 1024> slots{};
  unsigned colours = 0;
  bool zero = false;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba + std::size_t{y} * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t c;
      std::memcpy(&c, row + 4 * x, 4);
      if (c == 0) {
        colours += !zero, zero = true;
      } else {
        for (std::uint32_t i = (c * 2654435761u) >> 22;; i = (i + 1) & 1023) {
          if (slots[i] == c) break;
          if (slots[i] == 0) {
            slots[i] = c, ++colours;
            break;
          }
        }
      }
      if (colours > 256) return true;
    }
  }
  return false;
}

}  // namespace

// The pixels are the same whatever the settings; they trade time for size.
// Photograph-like pictures take method 0, which skips the entropy analysis:
// at 256 px it is seven times quicker (about 2-5 ms against 15-40 ms) for
// files 2-16 % larger. Others take method 1 at the plain call's quality, as
// method 0 makes drawings two to five times larger.
std::optional<std::vector<std::uint8_t>> encode_lossless_webp(const std::uint8_t* rgba, std::uint32_t width,
                                                               std::uint32_t height, std::uint32_t stride) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::nullopt;
  config.lossless = 1;
  if (picture_is_photo_like(rgba, width, height, stride)) {
    config.method = 0;
    config.quality = 0;
  } else {
    config.method = 1;
    config.quality = 70;
  }
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return std::nullopt;
  pic.use_argb = 1;
  pic.width = static_cast<int>(width);
  pic.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  std::optional<std::vector<std::uint8_t>> out;
  if (WebPPictureImportRGBA(&pic, rgba, static_cast<int>(stride)) && WebPEncode(&config, &pic) && writer.size > 0)
    out.emplace(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace cache_detail

namespace {

// Box filter: every target pixel averages the source pixels it covers, which
// keeps thin lines visible in strong reductions.
std::vector<std::uint8_t> scale_rgba(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                                     std::uint32_t dw, std::uint32_t dh) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint64_t y0 = static_cast<std::uint64_t>(y) * sh / dh;
    const std::uint64_t y1 = std::max<std::uint64_t>(y0 + 1, static_cast<std::uint64_t>(y + 1) * sh / dh);
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::uint64_t x0 = static_cast<std::uint64_t>(x) * sw / dw;
      const std::uint64_t x1 = std::max<std::uint64_t>(x0 + 1, static_cast<std::uint64_t>(x + 1) * sw / dw);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint64_t yy = y0; yy < y1; ++yy) {
        const std::uint8_t* row = src.data() + (yy * sw + x0) * 4;
        for (std::uint64_t xx = x0; xx < x1; ++xx, row += 4)
          for (int c = 0; c < 4; ++c) sum[c] += row[c];
      }
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      std::uint8_t* dst = out.data() + (static_cast<std::size_t>(y) * dw + x) * 4;
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace

std::expected<EncodedPicture, std::string> encode_thumbnail_webp(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t edge) {
  if (width == 0 || height == 0 || rgba.size() < static_cast<std::size_t>(width) * height * 4)
    return std::unexpected("WebP encode error: empty or short picture");
  if (edge == 0) edge = 1;
  std::uint32_t w = width, h = height;
  std::vector<std::uint8_t> scaled;
  std::span<const std::uint8_t> pixels = rgba;
  if (width > edge || height > edge) {
    if (width >= height) {
      w = edge;
      h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((static_cast<std::uint64_t>(height) * edge + width / 2) / width));
    } else {
      h = edge;
      w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) * edge + height / 2) / height));
    }
    scaled = scale_rgba(rgba, width, height, w, h);
    pixels = scaled;
  }
  auto bytes = cache_detail::encode_lossless_webp(pixels.data(), w, h, w * 4);
  if (!bytes) return std::unexpected("WebP encode error: encoder failed");
  return EncodedPicture{std::move(*bytes), "webp", w, h};
}

}  // namespace tw2::file_metadata
