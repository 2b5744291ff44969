/*
 * Decodes image bytes held in memory and writes PNGs, either as a plain re-encode or by packing
 * two grey maps into one metallic-roughness texture. Input passes a signature check, then goes to
 * libwebp or stb, and both routes yield tightly packed 8-bit pixels. Dimensions are read from the
 * header and checked against a size limit before pixels are decoded. Unsupported, oversized or
 * undecodable input gives an empty optional.
 */
#include "packed_maps.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <webp/decode.h>

// The decoder and encoder stay private to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#endif
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tw2::convert3d {

namespace {

std::uint8_t sample(const GreyMap& m, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  // Expects a non-empty map with width * height pixels, and x < w, y < h. A map already at the
  // target size is read directly, with no rounding.
  if (m.width == w && m.height == h) return m.pixels[std::size_t{y} * w + x];
  // Bilinear, pixel centres aligned.
  const double fx = std::clamp((x + 0.5) * m.width / w - 0.5, 0.0, m.width - 1.0);
  // Clamping repeats the border pixel. Scaling height 2 to 4, y = 0 maps to -0.25 and becomes 0, y
  // = 1 maps to 0.25, and y = 3 maps to 1.25 and becomes 1.
  const double fy = std::clamp((y + 0.5) * m.height / h - 0.5, 0.0, m.height - 1.0);
  const auto x0 = static_cast<std::uint32_t>(fx), y0 = static_cast<std::uint32_t>(fy);
  // On the last column or row the neighbour is the pixel itself, which keeps the reads in bounds.
  const std::uint32_t x1 = std::min(x0 + 1, m.width - 1), y1 = std::min(y0 + 1, m.height - 1);
  const double ax = fx - x0, ay = fy - y0;
  auto at = [&](std::uint32_t px, std::uint32_t py) { return double(m.pixels[std::size_t{py} * m.width + px]); };
  const double top = at(x0, y0) * (1 - ax) + at(x1, y0) * ax, bottom = at(x0, y1) * (1 - ax) + at(x1, y1) * ax;
  return static_cast<std::uint8_t>(std::lround(std::clamp(top * (1 - ay) + bottom * ay, 0.0, 255.0)));
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                     [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
}

// Callback for stb's PNG writer; context must point to the output vector. It appends, so output
// delivered in several chunks stays in order.
void write_to_vector(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// The decoded pixels with `channels` bytes each, within the decoding limit.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

bool is_webp(std::span<const std::uint8_t> bytes) {
  // The length test must come before subspan(8), which needs at least 8 bytes. Bytes 4 to 7 hold
  // the RIFF size and are not compared.
  return starts_with(bytes, "RIFF") && bytes.size() >= 12 && starts_with(bytes.subspan(8), "WEBP");
}

// stb has no WebP reader; libwebp gives RGBA, brought to stb's luminance
// weights so a grey map reads the same whichever codec decoded it.
std::optional<Decoded> decode_webp(std::span<const std::uint8_t> bytes, int channels) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0) return std::nullopt;
  // The product is taken in 64 bits so that large header dimensions cannot wrap below the limit.
  if (std::uint64_t(w) * std::uint64_t(h) * 4 > kMaxDecodedImageBytes) return std::nullopt;
  std::uint8_t* rgba = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (!rgba) return std::nullopt;
  const std::size_t count = std::size_t(w) * std::size_t(h);
  Decoded out{w, h, {}};
  // Any channel count other than 4 yields one grey byte per pixel.
  if (channels == 4) {
    out.pixels.assign(rgba, rgba + count * 4);
  } else {
    out.pixels.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = rgba + i * 4;
      // The weights add up to 256, so white stays 255 after the shift, while pure red gives 255 *
      // 77 >> 8 = 76. Alpha is ignored.
      out.pixels[i] = static_cast<std::uint8_t>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
    }
  }
  // The buffer belongs to libwebp and needs its own free function; the pixels have been copied by
  // now.
  WebPFree(rgba);
  return out;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> bytes, int channels) {
  // The signature test keeps out formats stb would otherwise try without a leading signature, such
  // as TGA. stb takes the length as an int, hence the upper bound.
  if (!has_image_signature(bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  if (is_webp(bytes)) return decode_webp(bytes, channels);
  int w = 0, h = 0, own_channels = 0;
  const auto len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &own_channels) || w <= 0 || h <= 0) return std::nullopt;
  // Counts 4 bytes per pixel even for a grey decode, so an image meets the same limit whichever
  // channel count is requested.
  if (std::uint64_t(w) * std::uint64_t(h) * 4 > kMaxDecodedImageBytes) return std::nullopt;
  // The last argument sets the output layout; own_channels only receives the count found in the
  // file and must not be used to size the copy.
  unsigned char* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &own_channels, channels);
  if (!data) return std::nullopt;
  Decoded out{w, h, {data, data + std::size_t(w) * std::size_t(h) * std::size_t(channels)}};
  stbi_image_free(data);
  return out;
}

}  // namespace

// Compares leading bytes only, so a match does not promise that decoding will succeed. Empty input
// returns false.
bool has_image_signature(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG") || starts_with(bytes, "\xFF\xD8") || starts_with(bytes, "GIF87a") ||
      starts_with(bytes, "GIF89a") || starts_with(bytes, "BM") || starts_with(bytes, "#?RADIANCE") ||
      starts_with(bytes, "#?RGBE") || is_webp(bytes))
    return true;
  // PNM: 'P' and the format digit.
  return bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7';
}

std::optional<GreyMap> decode_grey_map(std::span<const std::uint8_t> bytes) {
  auto decoded = decode(bytes, 1);
  if (!decoded) return std::nullopt;
  // The casts cannot change the values, since decode returns only positive dimensions.
  return GreyMap{static_cast<std::uint32_t>(decoded->width), static_cast<std::uint32_t>(decoded->height),
                 std::move(decoded->pixels)};
}

std::optional<std::vector<std::uint8_t>> reencode_as_png(std::span<const std::uint8_t> bytes) {
  auto decoded = decode(bytes, 4);
  if (!decoded) return std::nullopt;
  std::vector<std::uint8_t> png;
  // Rows are packed without padding, so the stride is width * 4. Success with no bytes written
  // also counts as failure.
  if (!stbi_write_png_to_func(write_to_vector, &png, decoded->width, decoded->height, 4, decoded->pixels.data(),
                              decoded->width * 4) ||
      png.empty())
    return std::nullopt;
  return png;
}

std::optional<std::vector<std::uint8_t>> pack_metallic_roughness(const std::optional<GreyMap>& roughness,
                                                                 const std::optional<GreyMap>& metalness,
                                                                 bool invert_roughness) {
  if (!roughness && !metalness) return std::nullopt;
  // Each axis takes the larger map's size: 512x1024 with 1024x256 gives 1024x1024, and sample
  // stretches both maps to fit.
  std::uint32_t w = 1, h = 1;
  for (const auto* m : {&roughness, &metalness})
    if (*m) w = std::max(w, (*m)->width), h = std::max(h, (*m)->height);
  // Checked again because the combined size can exceed the limit even when each map alone was
  // within it.
  if (std::uint64_t{w} * h * 4 > kMaxDecodedImageBytes) return std::nullopt;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      // glTF reads roughness from green and metalness from blue. A missing map is filled with 255,
      // which leaves the material's own factor unchanged.
      p[0] = 255;
      p[1] = roughness ? sample(*roughness, w, h, x, y) : 255;
      // Inversion follows sampling, so 200 becomes 55. Without a roughness map the 255 filler must
      // stay, as inverting it would force roughness to 0.
      if (roughness && invert_roughness) p[1] = static_cast<std::uint8_t>(255 - p[1]);
      p[2] = metalness ? sample(*metalness, w, h, x, y) : 255;
    }
  std::vector<std::uint8_t> png;
  if (!stbi_write_png_to_func(write_to_vector, &png, static_cast<int>(w), static_cast<int>(h), 3, rgb.data(), static_cast<int>(w * 3)) ||
      png.empty())
    return std::nullopt;
  return png;
}

}  // namespace tw2::convert3d
