#pragma once
// The page a KiCad schematic is printed on: its paper size, its title block
// and the standard worksheet (borders, zone ticks and labels, title block)
// drawn into layer 0 of a sink. Millimetres, y down, page corner at (0, 0).
// Nothing here fails: unreadable values give the defaults.

#include <array>
#include <string>
#include <string_view>

#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

namespace tw2::file_metadata::kicad {

struct PageSize {
  double width = 297, height = 210;
};

struct KicadTitleBlock {
  std::string title, date, revision, company;
  std::array<std::string, 4> comments;
};

PageSize read_paper_size(const SexprNode& root);
KicadTitleBlock read_title_block(const SexprNode& root);

// Expands the worksheet's text variables (${TITLE}, ${PAPER}, ...); unknown
// names stay written, replacements are not scanned again.
std::string expand_worksheet_text(std::string_view text, const KicadTitleBlock& block, const SexprNode& root);

// Draws the whole worksheet in layer 0.
void draw_worksheet(DrawingSink& sink, const PageSize& page, const KicadTitleBlock& block, const SexprNode& root);

}  // namespace tw2::file_metadata::kicad
