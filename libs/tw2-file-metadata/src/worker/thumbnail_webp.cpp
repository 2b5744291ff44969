/*
 * Shrinks RGBA pictures and encodes them as lossless WebP, and turns encoded bytes back into the
 * same picture type. The encoder checks the pixel buffer first, then brings an oversized picture
 * down in one or two box passes. The passes read pixels by index without a check of their own, so
 * the buffer must hold width * height * 4 bytes.
 */
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>

#include "../cache/picture_codec.hpp"

namespace tw2::file_metadata {

RgbaPicture box_reduce_to_fit(const RgbaPicture& picture, std::uint32_t max_w, std::uint32_t max_h) {
  const std::uint32_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0) return picture;
  // One factor for both sides keeps the proportions: 4000x3000 into 256x256 gives min(0.064,
  // 0.0853) = 0.064, so 256x192. A limit of 0 counts as 1.
  const double k = std::min(static_cast<double>(std::max<std::uint32_t>(max_w, 1)) / w,
                            static_cast<double>(std::max<std::uint32_t>(max_h, 1)) / h);
  if (k >= 1.0) return picture;
  RgbaPicture out;
  // The short side of a very thin picture would round to 0; it keeps one pixel.
  out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * k)));
  out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * k)));
  out.width = std::min(out.width, std::max<std::uint32_t>(max_w, 1));
  out.height = std::min(out.height, std::max<std::uint32_t>(max_h, 1));
  out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
  // Each target pixel averages the source pixels whose box it covers
  // (alpha-weighted, so transparent pixels lend no colour).
  for (std::uint32_t ty = 0; ty < out.height; ++ty) {
    // Neighbouring boxes share their edge, so a source row lands in exactly one: 5 rows into 2
    // give rows 0-1 and 2-4. The product is taken in 64 bits so that it cannot overflow.
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{ty} * h / out.height);
    const std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{ty + 1} * h / out.height));
    for (std::uint32_t tx = 0; tx < out.width; ++tx) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{tx} * w / out.width);
      const std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{tx + 1} * w / out.width));
      std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (std::uint32_t y = y0; y < y1 && y < h; ++y)
        for (std::uint32_t x = x0; x < x1 && x < w; ++x) {
          const std::uint8_t* p = &picture.pixels[(std::size_t{y} * w + x) * 4];
          r += std::uint64_t{p[0]} * p[3], g += std::uint64_t{p[1]} * p[3], b += std::uint64_t{p[2]} * p[3];
          a += p[3];
          ++n;
        }
      std::uint8_t* q = &out.pixels[(std::size_t{ty} * out.width + tx) * 4];
      // An opaque red pixel averaged with a transparent one stays at red 255, with alpha 127. When
      // the alpha sum is 0 the colour keeps its initial zeros, and nothing is divided by zero.
      if (a) q[0] = static_cast<std::uint8_t>(r / a), q[1] = static_cast<std::uint8_t>(g / a),
             q[2] = static_cast<std::uint8_t>(b / a);
      q[3] = static_cast<std::uint8_t>(n ? a / n : 0);
    }
  }
  return out;
}

std::expected<EncodedPicture, std::string> encode_thumbnail_webp(const RgbaPicture& picture, std::uint32_t size) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() < std::size_t{picture.width} * picture.height * 4)
    return std::unexpected(std::string("WebP encode error: empty picture"));
  const RgbaPicture* use = &picture;
  RgbaPicture first, second;
  if (picture.width > size || picture.height > size) {
    // Beyond four times the target the picture goes through twice the target first: for size 256,
    // 4000x3000 becomes 512x384, then 256x192.
    if (picture.width > 4ull * size || picture.height > 4ull * size) {
      first = box_reduce_to_fit(picture, 2 * size, 2 * size);
      use = &first;
    }
    second = box_reduce_to_fit(*use, size, size);
    use = &second;
  }
  // After the reduction neither side exceeds `size`, so this fails only when `size` itself is
  // above the WebP limit.
  if (use->width > WEBP_MAX_DIMENSION || use->height > WEBP_MAX_DIMENSION)
    return std::unexpected(std::string("WebP encode error: picture larger than WebP allows"));
  auto bytes = cache_detail::encode_lossless_webp(use->pixels.data(), use->width, use->height, use->width * 4);
  if (!bytes) return std::unexpected(std::string("WebP encode error: the encoder produced no data"));
  return EncodedPicture{std::move(*bytes), "webp", use->width, use->height};
}

std::expected<RgbaPicture, std::string> decode_rendered_picture(std::span<const std::uint8_t> bytes) {
  auto decoded = cache_detail::decode_picture(bytes);
  if (!decoded) return std::unexpected("decode: " + decoded.error());
  return RgbaPicture{std::move(decoded->pixels), decoded->width, decoded->height};
}

}  // namespace tw2::file_metadata
