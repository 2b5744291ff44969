#include "tw2/git/unmerged.hpp"

#include "tw2/git/text.hpp"

#include <utility>

namespace tw2::git {

std::vector<UnmergedEntry> parse_unmerged_entries(std::string_view output) {
  std::vector<UnmergedEntry> out;
  // The path is kept byte for byte: a file name may begin or end with spaces.
  bool rename_source_next = false;
  for (std::string_view piece : split(output, '\0')) {
    // A rename or copy record is followed by its source path as a piece of
    // its own; a source named like a "u " record is a file name, not a record.
    if (std::exchange(rename_source_next, false)) continue;
    if (piece.starts_with("2 ")) rename_source_next = true;
    if (!piece.starts_with("u ")) continue;
    piece.remove_prefix(2);
    std::string_view state;
    std::size_t fields = 0;
    // Nine single-space separated fields, then the path with its spaces.
    while (fields < 9) {
      const auto space = piece.find(' ');
      if (space == std::string_view::npos) break;
      if (fields == 0) state = piece.substr(0, space);
      piece.remove_prefix(space + 1);
      ++fields;
    }
    // Git never prints an empty path; a damaged record must not name one,
    // as an empty pathspec would match the whole tree.
    if (fields < 9 || piece.empty()) continue;
    UnmergedKind kind = UnmergedKind::BothModified;
    if (state == "AA") kind = UnmergedKind::BothAdded;
    if (state == "DU") kind = UnmergedKind::DeletedByUs;
    if (state == "UD") kind = UnmergedKind::DeletedByThem;
    out.push_back(UnmergedEntry{std::string(piece), kind});
  }
  return out;
}

}  // namespace tw2::git
