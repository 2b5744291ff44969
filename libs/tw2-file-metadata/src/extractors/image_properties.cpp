/*
 * Reports the width, height, bit depth and channel layout of EXR, HDR, TGA and ICO images as JSON,
 * from their headers and without decoding pixels. The file extension picks the reader, and the
 * content must then agree with it. An unknown extension or an unreadable header is no error: the
 * result is a success whose metadata is empty.
 */
#include "tw2/file_metadata/extractors/image_properties.hpp"

#include <openexr.h>
#include <png.h>

#include <cstring>

#include <stb/stb_image.h>

#include "exr_memory.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"

namespace tw2::file_metadata {
namespace {

std::optional<nlohmann::json> exr_properties(std::span<const std::uint8_t> bytes) {
  exr_detail::ExrMemory memory{bytes};
  const exr_context_initializer_t init = exr_detail::exr_memory_initializer(memory);
  exr_context_t ctx = nullptr;
  if (exr_start_read(&ctx, "memory", &init) != EXR_ERR_SUCCESS) {
    // A failed start can still leave a context behind, which has to be released before returning.
    if (ctx) exr_finish(&ctx);
    return std::nullopt;
  }
  std::optional<nlohmann::json> out;
  exr_attr_box2i_t window{};
  const exr_attr_chlist_t* channels = nullptr;
  if (exr_get_data_window(ctx, 0, &window) == EXR_ERR_SUCCESS && exr_get_channels(ctx, 0, &channels) == EXR_ERR_SUCCESS &&
      channels) {
    nlohmann::json m = nlohmann::json::object();
    // The window's bounds are inclusive, hence the + 1: -10 to 9 is 20 pixels. Widening to 64 bits
    // first keeps the subtraction from overflowing on extreme bounds.
    m["width"] = static_cast<std::int64_t>(window.max.x) - window.min.x + 1;
    m["height"] = static_cast<std::int64_t>(window.max.y) - window.min.y + 1;
    // One channel that is not half makes the whole image 32 bits, and so does an empty channel
    // list.
    bool all_half = channels->num_channels > 0;
    bool r = false, g = false, b = false, a = false, y = false;
    for (int i = 0; i < channels->num_channels; ++i) {
      const auto& c = channels->entries[i];
      all_half &= c.pixel_type == EXR_PIXEL_HALF;
      const std::string_view name(c.name.str, static_cast<std::size_t>(c.name.length));
      r |= name == "R", g |= name == "G", b |= name == "B", a |= name == "A", y |= name == "Y";
    }
    m["bit_depth"] = all_half ? 16 : 32;
    // With neither a full R, G, B set nor Y, `color_profile` is left out while the size and depth
    // are still reported.
    if (r && g && b) m["color_profile"] = a ? "RGBA" : "RGB";
    else if (y) m["color_profile"] = a ? "YA" : "Y";
    out = std::move(m);
  }
  exr_finish(&ctx);
  return out;
}

nlohmann::json layout(std::uint32_t w, std::uint32_t h, int bits, int channels) {
  nlohmann::json m = nlohmann::json::object();
  m["width"] = w;
  m["height"] = h;
  m["bit_depth"] = bits;
  m["color_profile"] = channels == 1 ? "Y" : channels == 2 ? "YA" : channels == 3 ? "RGB" : "RGBA";
  return m;
}

// The directory and the chosen entry's own header, as far as the decoder
// reads before any pixel: a PNG entry keeps its own samples (grey, no alpha,
// 16 bits); the decoder widens a bitmap entry to 8-bit RGBA.
std::optional<nlohmann::json> ico_properties(std::span<const std::uint8_t> content) {
  const auto entry = ico_chosen_entry(content);
  if (!entry) return std::nullopt;
  constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G'};
  if (entry->size() >= sizeof kPngSignature && std::memcmp(entry->data(), kPngSignature, sizeof kPngSignature) == 0) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    std::optional<nlohmann::json> out;
    if (png_image_begin_read_from_memory(&png, entry->data(), entry->size()) && png.width > 0 && png.height > 0)
      out = layout(png.width, png.height, 8 * static_cast<int>(PNG_IMAGE_SAMPLE_COMPONENT_SIZE(png.format)),
                   static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(png.format)));
    // Reached whether or not the header could be read, so libpng's state is released on both
    // paths.
    png_image_free(&png);
    return out;
  }
  const auto bmp = ico_entry_as_bmp(*entry);
  int w = 0, h = 0, channels = 0;
  // stb takes the length as an int, so the size is tested before the cast. The channel count it
  // returns is ignored, since the layout is fixed at 8-bit RGBA.
  if (!bmp || bmp->size() > static_cast<std::size_t>(INT32_MAX) ||
      !stbi_info_from_memory(bmp->data(), static_cast<int>(bmp->size()), &w, &h, &channels) || w <= 0 || h <= 0)
    return std::nullopt;
  return layout(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 8, 4);
}

}  // namespace

ExtractResult ImagePropertyExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t,
                                              std::optional<std::string_view> extension,
                                              std::optional<std::string_view>) const {
  std::string ext(extension.value_or(""));
  // Lower-cases ASCII letters only, so "EXR" and "exr" choose the same reader.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  ExtractOutput out;
  if (ext == "exr") {
    out.metadata = exr_properties(content);
  } else if ((ext == "hdr" || ext == "tga") && !content.empty() && content.size() <= static_cast<std::size_t>(INT32_MAX)) {
    int w = 0, h = 0, channels = 0;
    const auto* data = content.data();
    const int size = static_cast<int>(content.size());
    const bool hdr = stbi_is_hdr_from_memory(data, size);
    // The decoder reads the header only; the kind must match the extension.
    const bool kind_matches = ext == "hdr" ? hdr : !hdr && has_tga_header(content);
    // Radiance samples are reported as 32 bits; a TGA gets 16 or 8, as stb finds. If the kind or
    // the header does not fit, the metadata stays empty.
    if (kind_matches && stbi_info_from_memory(data, size, &w, &h, &channels) && w > 0 && h > 0)
      out.metadata = layout(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                            hdr ? 32 : (stbi_is_16_bit_from_memory(data, size) ? 16 : 8), channels);
  } else if (ext == "ico") {
    out.metadata = ico_properties(content);
  }
  return out;
}

}  // namespace tw2::file_metadata
