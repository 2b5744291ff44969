/*
 * Turns the bytes of a KiCad schematic or board into a thumbnail. The content is parsed into a
 * tree, drawn into an SVG document by the drawer its first word selects, and then rasterised. Each
 * failure returns an output without a thumbnail, and some also leave a line on stderr.
 */
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"

#include <cstdio>

#include "tw2/file_metadata/extractors/kicad/board_drawing.hpp"
#include "tw2/file_metadata/extractors/kicad/schematic_drawing.hpp"

namespace tw2::file_metadata::kicad {

namespace {

void diagnostic(const std::string& text) {
  const std::string line = "[tw2-file-metadata] kicad: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string format_skipped_kinds(const SkippedKinds& kinds) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, count] : kinds) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    // Read as unsigned, bytes of UTF-8 above 0x7F are not mistaken for control characters and pass
    // unchanged.
    for (unsigned char c : name) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "\": " + std::to_string(count);
  }
  return out + "}";
}

ExtractResult extract_kicad_picture(std::span<const std::uint8_t> content, std::uint32_t edge) {
  // A file that cannot be drawn has no picture; that is no failure to report.
  ExtractOutput out;
  std::optional<KicadDrawingResult> drawing;
  // This and drawing outlive the block below, while the tree and the writer are freed before
  // rasterising. Nothing read from drawing afterwards may point into the tree.
  std::string document;
  {
    auto root = parse_kicad_sexpr(content);
    if (!root || root->children.empty() || root->children.front().kind == SexprNode::Kind::list) return out;
    const std::string_view head = root->children.front().text;
    if (head == "kicad_sch") {
      SvgWriter writer(kSchematicLayers);
      drawing = draw_kicad_schematic(*root, writer);
      if (!drawing) return out;
      document = std::move(writer).finish(drawing->view, kSchematicBackground);
    } else if (head == "kicad_pcb") {
      SvgWriter writer(1);
      TextMeasurer measurer;
      drawing = draw_kicad_document(*root, writer, measurer);
      if (!drawing) {
        // An undrawable board is reported only if the version check gives a reason with text in
        // it.
        if (auto reason = check_board_version(*root); reason && !reason->empty()) diagnostic("skipped " + *reason);
        return out;
      }
      document = std::move(writer).finish(drawing->view, kBoardBackground);
    } else {
      return out;
    }
  }
  const auto [width, height] = fit_raster_size(edge, kMaxPictureSide, drawing->view.width, drawing->view.height);
  auto picture = rasterise_svg_picture(document, width, height);
  if (!picture) {
    diagnostic(picture.error());
    return out;
  }
  // Skipped kinds are reported only once a picture exists.
  if (!drawing->skipped.empty()) diagnostic("skipped " + format_skipped_kinds(drawing->skipped));
  out.thumbnail = std::move(*picture);
  return out;
}

}  // namespace tw2::file_metadata::kicad
