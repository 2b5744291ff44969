#pragma once
// The lines of a Vossel view filter and the text of its file "view": one
// line per entry, each ended by "\n". A raw line is written unchanged; a
// rule is "!" when it excludes, then "/", then its path with "\", "*", "?",
// "[" and "{" escaped by a backslash and a leading "!" escaped too (the
// excluded rule for art/x*y is the line !/art/x\*y).

#include <string>
#include <variant>
#include <vector>

namespace tw2::vossel {

struct ViewFilterRawLine {
  std::string text;
};

struct ViewFilterRule {
  std::string path;  // relative to the project root
  bool exclude = false;
};

using ViewFilterLine = std::variant<ViewFilterRawLine, ViewFilterRule>;

// The file text of `lines`; an empty list gives an empty text.
std::string render_view_filter(const std::vector<ViewFilterLine>& lines);

}  // namespace tw2::vossel
