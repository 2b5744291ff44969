#include "tw2/file_metadata/extractors/svg_drawing.hpp"

#include <cairo.h>
#include <expat.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"

namespace tw2::file_metadata {
namespace {

// SVG's size in user units for a width or height a document leaves out.
constexpr double kUndeclaredSize = 100;
// CSS's pixels per inch; librsvg's default of 90 would shrink sizes given in
// physical units.
constexpr double kDpi = 96;

// A root width or height in pixels when its unit is a fixed one; em and ex
// hang on a font size librsvg does not report.
std::optional<double> fixed_pixels(const RsvgLength& l) {
  switch (l.unit) {
    case RSVG_UNIT_PX: return l.length;
    case RSVG_UNIT_IN: return l.length * kDpi;
    case RSVG_UNIT_CM: return l.length * kDpi / 2.54;
    case RSVG_UNIT_MM: return l.length * kDpi / 25.4;
    case RSVG_UNIT_PT: return l.length * kDpi / 72;
    case RSVG_UNIT_PC: return l.length * kDpi / 6;
    default: return std::nullopt;
  }
}

// Overlong forms, surrogates and code points past U+10FFFF are not UTF-8
// either: the second byte's range shuts them out.
std::optional<std::string> utf8_problem(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >> 4) == 14 ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > b.size()) return "invalid utf-8 sequence at byte " + std::to_string(i);
    if (n > 1) {
      const std::uint8_t low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      const std::uint8_t high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      if (b[i + 1] < low || b[i + 1] > high) return "invalid utf-8 sequence at byte " + std::to_string(i);
    }
    for (std::size_t k = 1; k < n; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return "invalid utf-8 sequence at byte " + std::to_string(i);
    i += n;
  }
  return std::nullopt;
}

struct ScanState {
  XML_Parser parser = nullptr;
  std::string_view text;
  std::set<std::string> ids;
  struct Filter {
    std::size_t tag_start, tag_length;
    std::string target;
  };
  std::vector<Filter> filters;
  std::uint64_t elements = 0;
  std::string failure;
  // The root element's declared size (librsvg reports a width and height
  // even when the document gives none).
  bool root_view_box = false, root_width = false, root_height = false;
};

void on_start(void* data, const XML_Char*, const XML_Char** attrs) {
  auto* s = static_cast<ScanState*>(data);
  if (++s->elements > kMaxSvgElements) {
    s->failure = "more than " + std::to_string(kMaxSvgElements) + " elements";
    XML_StopParser(s->parser, XML_FALSE);
    return;
  }
  for (int i = 0; attrs[i]; i += 2) {
    const std::string_view name = attrs[i], value = attrs[i + 1];
    if (s->elements == 1) {
      s->root_view_box |= name == "viewBox";
      s->root_width |= name == "width";
      s->root_height |= name == "height";
    }
    if (name == "id") s->ids.emplace(value);
    if (name == "filter" && value.starts_with("url(#")) {
      const auto close = value.find(')', 5);
      std::string target(value.substr(5, close == std::string_view::npos ? std::string_view::npos : close - 5));
      const auto at = XML_GetCurrentByteIndex(s->parser);
      const int count = XML_GetCurrentByteCount(s->parser);
      if (at >= 0 && count > 0) s->filters.push_back({static_cast<std::size_t>(at), static_cast<std::size_t>(count), target});
    }
  }
}

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
               const XML_Char*, const XML_Char*) {
  auto* s = static_cast<ScanState*>(data);
  s->failure = "entity declarations are not accepted";
  XML_StopParser(s->parser, XML_FALSE);
}

// The source range of the attribute `filter="..."` inside a start tag. The
// tag is walked attribute by attribute: the same text inside another
// attribute's value is no attribute.
std::optional<std::pair<std::size_t, std::size_t>> filter_attribute(std::string_view tag, std::size_t base) {
  auto space = [&](std::size_t p) { return tag[p] == ' ' || tag[p] == '\t' || tag[p] == '\n' || tag[p] == '\r'; };
  std::size_t p = 1;  // past '<'
  while (p < tag.size() && !space(p) && tag[p] != '/' && tag[p] != '>') ++p;
  for (;;) {
    while (p < tag.size() && space(p)) ++p;
    const std::size_t name = p;
    while (p < tag.size() && !space(p) && tag[p] != '=' && tag[p] != '/' && tag[p] != '>') ++p;
    if (p == name) return std::nullopt;
    const std::string_view attribute = tag.substr(name, p - name);
    while (p < tag.size() && space(p)) ++p;
    if (p >= tag.size() || tag[p] != '=') return std::nullopt;
    ++p;
    while (p < tag.size() && space(p)) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) return std::nullopt;
    const auto close = tag.find(tag[p], p + 1);
    if (close == std::string_view::npos) return std::nullopt;
    p = close + 1;
    if (attribute == "filter") return std::pair{base + name, p - name};
  }
}

struct HandleUnref {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};

}  // namespace

ExtractResult SvgDrawingExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                           std::optional<std::string_view>, std::optional<std::string_view>) const {
  if (content.size() > kMaxSvgBytes) return std::unexpected(ExtractError::failed("SVG parse error: document too large"));
  if (auto bad = utf8_problem(content)) return std::unexpected(ExtractError::failed("invalid UTF-8: " + *bad));
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());

  ScanState scan;
  scan.text = text;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       XML_ParserFree);
  scan.parser = parser.get();
  XML_SetUserData(parser.get(), &scan);
  XML_SetStartElementHandler(parser.get(), on_start);
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_ERROR) {
    const std::string why = scan.failure.empty() ? XML_ErrorString(XML_GetErrorCode(parser.get())) : scan.failure;
    return std::unexpected(ExtractError::failed("SVG parse error: " + why));
  }

  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (const auto& f : scan.filters)
    if (!scan.ids.contains(f.target))
      if (auto range = filter_attribute(text.substr(f.tag_start, f.tag_length), f.tag_start)) cuts.push_back(*range);
  std::string edited(text);
  std::sort(cuts.begin(), cuts.end());
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) edited.erase(it->first, it->second);

  GError* error = nullptr;
  // No base file: librsvg then loads no file an href names, so the drawing
  // cannot reach outside itself.
  std::unique_ptr<RsvgHandle, HandleUnref> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(edited.data()), edited.size(), &error));
  if (!handle) {
    std::string why = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(ExtractError::failed("SVG parse error: " + why));
  }
  rsvg_handle_set_dpi(handle.get(), kDpi);
  gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_w, &lw, &has_h, &lh, &has_vb, &vb);
  double doc_w = 0, doc_h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &doc_w, &doc_h)) {
    if (has_vb) {
      doc_w = vb.width, doc_h = vb.height;
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      RsvgDimensionData dims{};
      rsvg_handle_get_dimensions(handle.get(), &dims);
#pragma GCC diagnostic pop
      doc_w = dims.width, doc_h = dims.height;
      // A percentage is of the viewport a thumbnail lacks: a share of the
      // same default size a left-out width or height gets (librsvg would
      // measure the content instead, and an empty drawing then has no size).
      if (scan.root_width && lw.unit == RSVG_UNIT_PERCENT) doc_w = lw.length * kUndeclaredSize;
      if (scan.root_height && lh.unit == RSVG_UNIT_PERCENT) doc_h = lh.length * kUndeclaredSize;
      // librsvg measures the content for the side it does give, too.
      if (scan.root_width)
        if (auto px = fixed_pixels(lw)) doc_w = *px;
      if (scan.root_height)
        if (auto px = fixed_pixels(lh)) doc_h = *px;
    }
  }
  // A size the document leaves out is 100% of a viewport that a thumbnail does
  // not have; librsvg then measures the content, which gives nothing for an
  // empty drawing. Such a document gets the default 100 user units.
  if (!scan.root_view_box) {
    if (!(doc_w > 0) && !scan.root_width) doc_w = kUndeclaredSize;
    if (!(doc_h > 0) && !scan.root_height) doc_h = kUndeclaredSize;
  }
  double left = 0, top = 0, frame_w = doc_w, frame_h = doc_h;
  (void)has_w, (void)has_h;
  if (!scan.root_view_box && !(scan.root_width && scan.root_height)) {
    // The layer geometry keeps the content where it is drawn (the element
    // geometry would move it to the origin).
    RsvgRectangle ink{}, logical{};
    const RsvgRectangle probe{0, 0, doc_w > 0 ? doc_w : kUndeclaredSize, doc_h > 0 ? doc_h : kUndeclaredSize};
    if (rsvg_handle_get_geometry_for_layer(handle.get(), nullptr, &probe, &ink, &logical, nullptr) && ink.width > 0 &&
        ink.height > 0)
      left = ink.x, top = ink.y, frame_w = ink.width, frame_h = ink.height;
  }
  double pw = std::ceil(frame_w), ph = std::ceil(frame_h);
  if (!(pw <= edge && ph <= edge)) {
    const double f = std::min(edge / pw, edge / ph);
    pw = std::max(1.0, std::round(pw * f));
    ph = std::max(1.0, std::round(ph * f));
  }
  if (!std::isfinite(pw) || !std::isfinite(ph) || pw < 1 || ph < 1 || pw > 16384 || ph > 16384)
    return std::unexpected(ExtractError::failed("failed to create pixmap"));
  auto pixmap = gerber::Pixmap::create(static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph));
  if (!pixmap) return std::unexpected(ExtractError::failed("failed to create pixmap"));
  cairo_t* cr = cairo_create(static_cast<cairo_surface_t*>(pixmap->surface()));
  cairo_scale(cr, pw / frame_w, ph / frame_h);
  cairo_translate(cr, -left, -top);
  // Without a view box the document's units are pixels from the viewport's
  // corner, and librsvg clips to the viewport: it must reach the content.
  RsvgRectangle viewport{0, 0, std::max(doc_w, left + frame_w), std::max(doc_h, top + frame_h)};
  // A declared side is fitted into the viewport's side, which would scale
  // the drawing and move it off the frame: it gets its own length. librsvg
  // does not clip to it.
  if (!scan.root_view_box) {
    if (scan.root_width)
      if (auto px = fixed_pixels(lw)) viewport.width = *px;
    if (scan.root_height)
      if (auto px = fixed_pixels(lh)) viewport.height = *px;
  }
  const gboolean drawn = rsvg_handle_render_document(handle.get(), cr, &viewport, &error);
  if (error) g_error_free(error);
  cairo_destroy(cr);
  if (!drawn) return std::unexpected(ExtractError::failed("pixmap to image failed"));
  auto encoded = gerber::encode_lossless_webp(*pixmap);
  if (!encoded) return std::unexpected(ExtractError::failed("WebP encode: " + encoded.error()));
  return ExtractOutput{std::move(*encoded), std::nullopt};
}

}  // namespace tw2::file_metadata
