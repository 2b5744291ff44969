#include "tw2/file_metadata/extractors/cad_drawing.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "cache/picture_codec.hpp"
#include "tw2/cad/drawing.hpp"

namespace tw2::file_metadata {

namespace {

nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> cad_thumbnail_size(double w, double h, std::uint32_t size) {
  const double s = std::max<std::uint32_t>(size, 1);
  const double m = std::max(w, h);
  double W = s, H = s;
  if (m > 0) W = w * s / m, H = h * s / m;
  const double limit = static_cast<double>(kMaxCadThumbnailPixels);
  if (W * H > limit) {
    const double k = std::sqrt(limit / (W * H));
    W *= k, H *= k;
  }
  auto side = [](double v, bool truncate) {
    const double r = truncate ? std::trunc(v) : std::round(v);
    return static_cast<std::uint32_t>(std::clamp(std::isfinite(r) ? r : 1.0, 1.0, 4294967295.0));
  };
  std::uint32_t width = side(W, false), height = side(H, false);
  if (static_cast<double>(width) * height > limit) width = side(W, true), height = side(H, true);
  return {width, height};
}

std::optional<EncodedPicture> encode_webp_thumbnail(const cad::RgbaImage& image, std::uint32_t size) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height * 4)
    return std::nullopt;
  // Scale into a cairo surface (premultiplied ARGB), then hand WebP straight RGBA.
  const double longer = std::max(image.width, image.height);
  const double k = std::min(1.0, std::max<std::uint32_t>(size, 1) / longer);
  const int w = std::max(1, static_cast<int>(std::lround(image.width * k)));
  const int h = std::max(1, static_cast<int>(std::lround(image.height * k)));
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width),
                                                    static_cast<int>(image.height));
  cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  std::optional<EncodedPicture> out;
  if (cairo_surface_status(src) == CAIRO_STATUS_SUCCESS && cairo_surface_status(dst) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(src);
    unsigned char* data = cairo_image_surface_get_data(src);
    const int stride = cairo_image_surface_get_stride(src);
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.at(x, y);
        auto* q = reinterpret_cast<std::uint32_t*>(data + y * stride) + x;
        *q = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      }
    cairo_surface_mark_dirty(src);
    cairo_t* cr = cairo_create(dst);
    cairo_scale(cr, static_cast<double>(w) / image.width, static_cast<double>(h) / image.height);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(dst);
    const unsigned char* d = cairo_image_surface_get_data(dst);
    const int ds = cairo_image_surface_get_stride(dst);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(d + y * ds)[x];
        const std::uint32_t a = v >> 24;
        auto straight = [&](std::uint32_t c) { return a ? static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a)) : 0; };
        std::uint8_t* o = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
        o[0] = straight((v >> 16) & 0xFF), o[1] = straight((v >> 8) & 0xFF), o[2] = straight(v & 0xFF);
        o[3] = static_cast<std::uint8_t>(a);
      }
    if (auto bytes = cache_detail::encode_lossless_webp(rgba.data(), static_cast<std::uint32_t>(w),
                                                        static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(w * 4)))
      out = EncodedPicture{std::move(*bytes), "webp", static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  cairo_surface_destroy(src);
  cairo_surface_destroy(dst);
  return out;
}

ExtractResult extract_cad_metadata(std::span<const std::uint8_t> content, std::uint32_t size,
                                   std::optional<std::string_view> extension,
                                   const std::optional<cad::RgbaImage>& preview_picture) {
  size = std::min(size, kMaxCadThumbnail);
  auto format = extension ? cad::drawing_format_for_extension(*extension) : cad::DrawingFormat::Unknown;
  if (format == cad::DrawingFormat::Unknown)
    format = content.size() > 3 && content[0] == 'A' && content[1] == 'C' && content[2] == '1' && content[3] == '0'
                 ? cad::DrawingFormat::Dwg
                 : cad::DrawingFormat::Dxf;
  const bool dxf = format == cad::DrawingFormat::Dxf;
  const std::optional<cad::RgbaImage> preview = dxf ? std::nullopt : preview_picture;
  nlohmann::json meta = nlohmann::json::object();
  meta["cad_format"] = dxf ? "DXF" : "DWG";
  auto from_preview = [&](ExtractOutput out) -> ExtractResult {
    auto picture = encode_webp_thumbnail(*preview, size);
    if (!picture) return std::unexpected(ExtractError::failed("WebP encoding of the stored preview failed"));
    out.thumbnail = std::move(*picture);
    return out;
  };
  auto drawing = cad::read_cad_info(content, dxf, cad::kMetadataBudget);
  if (!drawing) {
    if (!preview) return std::unexpected(ExtractError::failed(drawing.error().text()));
    meta["cad_source"] = "autocad-preview";
    return from_preview({std::nullopt, std::move(meta)});
  }
  const bool use_preview = preview && (!drawing->plan_view || drawing->drawn_count == 0 ||
                                       cad::skipped_fraction(drawing->drawn_count, drawing->diagnostic_count) > 0.5);
  meta["cad_version"] = drawing->version;
  meta["cad_entities"] = drawing->entity_count;
  meta["cad_layers"] = drawing->layer_count;
  meta["cad_source"] = use_preview ? "autocad-preview" : "render";
  if (drawing->release) meta["cad_release"] = *drawing->release;
  if (drawing->units) meta["cad_units"] = *drawing->units;
  const cad::Bounds& b = drawing->bounds;
  if (!b.empty()) {
    meta["cad_width"] = finite_or_null(std::max(b.max_x - b.min_x, 0.0));
    meta["cad_height"] = finite_or_null(std::max(b.max_y - b.min_y, 0.0));
  }
  ExtractOutput out{std::nullopt, std::move(meta)};
  if (use_preview) return from_preview(std::move(out));
  const cad::Bounds sb = drawing->scene.bounds;
  if (sb.empty()) return out;
  const double m = std::max(std::max(sb.max_x - sb.min_x, 0.0), std::max(sb.max_y - sb.min_y, 0.0));
  const double margin = m > 0 ? 0.02 * m : 1;
  const cad::ViewRect view{sb.min_x - margin, sb.min_y - margin, sb.max_x + margin, sb.max_y + margin};
  if (!(view.min_x <= view.max_x && view.min_y <= view.max_y)) return out;
  const auto [w, h] = cad_thumbnail_size(view.max_x - view.min_x, view.max_y - view.min_y, size);
  auto image = cad::render_cad_scene(drawing->scene, view, w, h, 1.0f);
  if (!image) return out;
  if (image->pixels.size() < std::size_t{w} * 4 * h)
    return std::unexpected(ExtractError::failed("render buffer does not match its size"));
  auto picture = encode_webp_thumbnail(*image, size);
  if (!picture) return std::unexpected(ExtractError::failed("WebP encoding of the drawing failed"));
  out.thumbnail = std::move(*picture);
  return out;
}

}  // namespace tw2::file_metadata
