#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"

namespace tw2::file_metadata::kicad {

std::pair<std::uint32_t, std::uint32_t> fit_raster_size(std::uint32_t requested, std::uint32_t limit, double width,
                                                        double height) {
  const double side = std::max<std::uint32_t>(std::min(requested, limit), 1);
  double longer = std::max({width, height, 1.0});
  if (!std::isfinite(longer)) longer = 1;
  const double scale = side / longer;
  auto fit = [&](double v) {
    const double r = std::round(v * scale);
    return static_cast<std::uint32_t>(std::clamp(std::isfinite(r) ? r : 1.0, 1.0, side));
  };
  return {fit(width), fit(height)};
}

std::expected<EncodedPicture, std::string> rasterise_svg_picture(std::string_view svg, std::uint32_t width,
                                                                 std::uint32_t height) {
  (void)load_font_database();  // the same system fonts as the measurer
  GError* error = nullptr;
  // The drawers' work budget already bounds the document, and every text of
  // a file reaches it escaped; the XML parser's own limits would refuse a
  // drawing within that budget for one attribute longer than 10 MB (the
  // points of a large zone or polygon).
  GInputStream* stream = g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr);
  RsvgHandle* handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAG_UNLIMITED, nullptr, &error);
  g_object_unref(stream);
  if (!handle) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("drawing SVG parse error: " + message);
  }
  auto pixmap = gerber::Pixmap::create(width, height);
  if (!pixmap) {
    g_object_unref(handle);
    return std::unexpected("failed to create pixmap");
  }
  // The tree's size: its width and height, else its view box. The picture's
  // rounded size need not keep the tree's aspect, so each axis is scaled on
  // its own; a viewport of the picture's size would letterbox instead.
  double tree_width = 0, tree_height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &tree_width, &tree_height) || !(tree_width > 0) ||
      !(tree_height > 0)) {
    gboolean has_view_box = FALSE;
    RsvgRectangle view_box{};
    rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_view_box, &view_box);
    const bool usable = has_view_box && view_box.width > 0 && view_box.height > 0;
    tree_width = usable ? view_box.width : width;
    tree_height = usable ? view_box.height : height;
  }
  cairo_t* cr = cairo_create(static_cast<cairo_surface_t*>(pixmap->surface()));
  cairo_scale(cr, width / tree_width, height / tree_height);
  const RsvgRectangle viewport{0, 0, tree_width, tree_height};
  const gboolean drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error) g_error_free(error);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!drawn) return std::unexpected("pixmap to image failed");
  auto encoded = gerber::encode_lossless_webp(*pixmap);
  if (!encoded) return std::unexpected("WebP encode: " + encoded.error());
  return encoded;
}

void note_skipped_kind(SkippedKinds& kinds, std::string_view name) { ++kinds[std::string(name)]; }

std::string strip_char(std::string_view text, char byte) {
  std::string out(text);
  std::erase(out, byte);
  return out;
}

std::array<double, 4> mirror_matrix_x(const std::array<double, 4>& m) { return {-m[0], -m[1], m[2], m[3]}; }

}  // namespace tw2::file_metadata::kicad
