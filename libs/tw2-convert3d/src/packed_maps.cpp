#include "packed_maps.hpp"

#include <algorithm>
#include <cmath>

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
  if (m.width == w && m.height == h) return m.pixels[std::size_t{y} * w + x];
  // Bilinear, pixel centres aligned.
  const double fx = std::clamp((x + 0.5) * m.width / w - 0.5, 0.0, m.width - 1.0);
  const double fy = std::clamp((y + 0.5) * m.height / h - 0.5, 0.0, m.height - 1.0);
  const auto x0 = static_cast<std::uint32_t>(fx), y0 = static_cast<std::uint32_t>(fy);
  const std::uint32_t x1 = std::min(x0 + 1, m.width - 1), y1 = std::min(y0 + 1, m.height - 1);
  const double ax = fx - x0, ay = fy - y0;
  auto at = [&](std::uint32_t px, std::uint32_t py) { return double(m.pixels[std::size_t{py} * m.width + px]); };
  const double top = at(x0, y0) * (1 - ax) + at(x1, y0) * ax, bottom = at(x0, y1) * (1 - ax) + at(x1, y1) * ax;
  return static_cast<std::uint8_t>(std::lround(std::clamp(top * (1 - ay) + bottom * ay, 0.0, 255.0)));
}

}  // namespace

std::optional<GreyMap> decode_grey_map(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  const auto len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels) || w <= 0 || h <= 0) return std::nullopt;
  if (std::uint64_t(w) * std::uint64_t(h) * 4 > kMaxDecodedImageBytes) return std::nullopt;
  unsigned char* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 1);
  if (!data) return std::nullopt;
  GreyMap out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {data, data + std::size_t(w) * h}};
  stbi_image_free(data);
  return out;
}

std::optional<std::vector<std::uint8_t>> pack_metallic_roughness(const std::optional<GreyMap>& roughness,
                                                                 const std::optional<GreyMap>& metalness,
                                                                 bool invert_roughness) {
  if (!roughness && !metalness) return std::nullopt;
  std::uint32_t w = 1, h = 1;
  for (const auto* m : {&roughness, &metalness})
    if (*m) w = std::max(w, (*m)->width), h = std::max(h, (*m)->height);
  if (std::uint64_t{w} * h * 4 > kMaxDecodedImageBytes) return std::nullopt;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = 255;
      p[1] = roughness ? sample(*roughness, w, h, x, y) : 255;
      if (roughness && invert_roughness) p[1] = static_cast<std::uint8_t>(255 - p[1]);
      p[2] = metalness ? sample(*metalness, w, h, x, y) : 255;
    }
  std::vector<std::uint8_t> png;
  auto sink = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  };
  if (!stbi_write_png_to_func(sink, &png, static_cast<int>(w), static_cast<int>(h), 3, rgb.data(), static_cast<int>(w * 3)) ||
      png.empty())
    return std::nullopt;
  return png;
}

}  // namespace tw2::convert3d
