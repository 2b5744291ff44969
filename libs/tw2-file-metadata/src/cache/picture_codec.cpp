#include "cache/picture_codec.hpp"

#include <webp/decode.h>
#include <webp/encode.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <stb/stb_image.h>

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
}  // namespace tw2::file_metadata
