/*
 * Builds the thumbnail and metadata of a DXF or DWG drawing. The drawing is parsed for its counts,
 * bounds and scene, and the picture is either the preview stored in a DWG or a fresh render of
 * that scene, with cad_source recording the choice. The stored preview also steps in when parsing
 * fails, whereas a parsed drawing with nothing to render still returns its metadata without a
 * thumbnail. Both pictures end in the same encoding step.
 */
#include "tw2/file_metadata/extractors/cad_drawing.hpp"

#include <algorithm>
#include <cmath>

#include "tw2/cad/drawing.hpp"
#include "tw2/cad/rasterise.hpp"
#include "tw2/file_metadata/extractors/dwg_preview.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata {

namespace {

// JSON has no way to write NaN or infinity, so such a size becomes null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

ExtractResult thumbnail_of(RgbaPicture picture, std::uint32_t size, ExtractOutput out) {
  auto encoded = encode_thumbnail_webp(picture, size);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  out.thumbnail = std::move(*encoded);
  return out;
}

// The renderer's pixels are premultiplied and the thumbnail encoder averages
// straight colour, so a half-covered edge pixel would come out darkened. A
// stored preview is decoded to straight colour already.
ExtractResult render_thumbnail_of(cad::RgbaImage image, std::uint32_t size, ExtractOutput out) {
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    std::uint8_t* p = &image.pixels[i];
    // Opaque pixels need no change, and alpha 0 would divide by zero. A stored 64 at alpha 128
    // becomes (64 * 255 + 64) / 128 = 128; the minimum catches a colour larger than its alpha.
    if (const std::uint32_t a = p[3]; a != 0 && a != 255)
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
  }
  return thumbnail_of(RgbaPicture{std::move(image.pixels), image.width, image.height}, size, std::move(out));
}

}  // namespace

// Fits the longer side to `size` and keeps the shape: 200 by 100 at size 256 gives 256 by 128. A
// drawing without extent gets a square, and the pixel limit is applied afterwards.
std::pair<std::uint32_t, std::uint32_t> cad_thumbnail_size(double w, double h, std::uint32_t size) {
  const double s = std::max<std::uint32_t>(size, 1);
  const double m = std::max(w, h);
  double W = s, H = s;
  if (m > 0) W = w * s / m, H = h * s / m;
  const double limit = static_cast<double>(kMaxCadThumbnailPixels);
  if (W * H > limit) {
    // Scaling both sides by the square root scales the area by the full ratio: at four times the
    // limit, each side is halved.
    const double k = std::sqrt(limit / (W * H));
    W *= k, H *= k;
  }
  // At least one pixel remains, so a very thin drawing keeps a visible side.
  auto side = [](double v, bool truncate) {
    const double r = truncate ? std::trunc(v) : std::round(v);
    return static_cast<std::uint32_t>(std::clamp(std::isfinite(r) ? r : 1.0, 1.0, 4294967295.0));
  };
  std::uint32_t width = side(W, false), height = side(H, false);
  // Rounding both sides up can pass the limit again: 4.6 by 4.6 is about 21 pixels, but 5 by 5 is
  // 25. Truncating undoes that.
  if (static_cast<double>(width) * height > limit) width = side(W, true), height = side(H, true);
  return {width, height};
}

ExtractResult extract_cad_metadata(std::span<const std::uint8_t> content, std::uint32_t size,
                                   std::optional<std::string_view> extension) {
  size = std::min(size, kMaxCadThumbnail);
  // A recognised extension wins over the content. Otherwise a leading "AC10" means DWG and
  // everything else is read as DXF.
  auto format = extension ? cad::drawing_format_for_extension(*extension) : cad::DrawingFormat::Unknown;
  if (format == cad::DrawingFormat::Unknown)
    format = content.size() > 3 && content[0] == 'A' && content[1] == 'C' && content[2] == '1' && content[3] == '0'
                 ? cad::DrawingFormat::Dwg
                 : cad::DrawingFormat::Dxf;
  const bool dxf = format == cad::DrawingFormat::Dxf;
  // A preview that cannot be read is the same as none.
  std::optional<RgbaPicture> preview;
  if (!dxf)
    if (auto decoded = extract_dwg_preview(content))
      preview = RgbaPicture{std::move(decoded->rgba), decoded->width, decoded->height};
  nlohmann::json meta = nlohmann::json::object();
  meta["cad_format"] = dxf ? "DXF" : "DWG";
  auto drawing = cad::read_cad_info(content, dxf, cad::kMetadataBudget);
  if (!drawing) {
    if (!preview) return std::unexpected(ExtractError::failed(drawing.error().text()));
    meta["cad_source"] = "autocad-preview";
    return thumbnail_of(std::move(*preview), size, {std::nullopt, std::move(meta)});
  }
  // The preview is preferred when the drawing has no plan view, drew nothing, or had more than
  // half of its content skipped.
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
  if (use_preview) return thumbnail_of(std::move(*preview), size, std::move(out));
  // The frame comes from the scene's bounds, while the reported width and height above come from
  // the drawing's own.
  const cad::Bounds sb = drawing->scene.bounds;
  if (sb.empty()) return out;
  const double m = std::max(std::max(sb.max_x - sb.min_x, 0.0), std::max(sb.max_y - sb.min_y, 0.0));
  // A 100 by 50 scene gets a margin of 2 and a view of 104 by 54. A single point gets a margin of
  // 1, so the view still has an area.
  const double margin = m > 0 ? 0.02 * m : 1;
  const cad::ViewRect view{sb.min_x - margin, sb.min_y - margin, sb.max_x + margin, sb.max_y + margin};
  // Written as a negation so that NaN bounds, for which each comparison is false, also end here.
  if (!(view.min_x <= view.max_x && view.min_y <= view.max_y)) return out;
  const auto [w, h] = cad_thumbnail_size(view.max_x - view.min_x, view.max_y - view.min_y, size);
  auto image = cad::render_cad_scene(drawing->scene, view, w, h, 1.0f);
  if (!image) return out;
  if (image->pixels.size() < std::size_t{w} * 4 * h)
    return std::unexpected(ExtractError::failed("render buffer does not match its size"));
  return render_thumbnail_of(std::move(*image), size, std::move(out));
}

}  // namespace tw2::file_metadata
