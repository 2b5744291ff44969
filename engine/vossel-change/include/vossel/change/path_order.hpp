#pragma once
// Change lists in path order. The three-way diff of branch revisions keeps
// each side's changes in plain `ChangeList`s and pairs changes of the two
// sides by path; these are the orders it sorts them in, the halving searches
// that find a change by path, the index of folders whose path changed only
// in letter case, and the marks that record which entries were matched.
//
// Every order is bytewise over unsigned bytes, a text sorting before every
// longer text it begins ("a" < "a/b" < "a0" < "ab"). Nothing here is aware of
// locale or letter case, except that a path's key text is already folded.
// A change's current path is the from path of a Delete, else the to path.
//
// Sorts are in place and unstable: only the order of distinct keys is fixed.
// Searches report where the text is, or where it would be inserted to keep
// the order; among equal entries any one may be reported. Texts are compared
// where they lie, never copied; nothing allocates except the index lists and
// mark vectors returned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/change/compare.hpp"

namespace vossel::change {

// Positions into one change list.
using IndexList = std::vector<std::size_t>;

// A change list position whose change is a folder moved only in letter case,
// and whether a pairing has already used that move.
struct CaseMoveEntry {
  std::uint64_t position = 0;
  std::uint8_t used = 0;
};
using CaseMoveIndex = std::vector<CaseMoveEntry>;

// One mark per change of a list, all false when made.
using MarkVector = std::vector<bool>;

// Found at `position`, or not found and `position` is where the text would
// be inserted.
struct PathSearch {
  bool found = false;
  std::size_t position = 0;
  bool operator==(const PathSearch&) const = default;
};

// The texts changes are sorted by.
std::string_view change_current_key(const NodeChange& change);
std::string_view change_current_display(const NodeChange& change);

// Ascending by current key text.
void sort_changes_by_current_key(ChangeList& changes);
// Ascending by previous path text (`change_previous_path_text`), so changes
// that did not move their node come first.
void sort_changes_by_previous_text(ChangeList& changes);
// The same orders over positions into `changes`.
void sort_index_by_current_key(IndexList& index, const ChangeList& changes);
void sort_index_by_previous_text(IndexList& index, const ChangeList& changes);
// Ascending by the current key of the change each entry names.
void sort_case_moves(CaseMoveIndex& case_moves, const ChangeList& changes);

// 0, 1, ..., n-1.
IndexList identity_index(std::size_t n);

// A Move of a folder (the to side is neither file nor link) whose from and
// to key texts are equal: only letter case changed.
bool is_case_only_directory_move(const NodeChange& change);

// One unused entry per case-only folder move of `changes`, sorted with
// `sort_case_moves`.
CaseMoveIndex index_case_moved_directories(const ChangeList& changes);

// `changes` sorted by current display text (`sort_change_records`): the
// change whose current display text is `text`.
PathSearch find_change_by_path(const ChangeList& changes, std::string_view text);
// `changes` sorted by current key: the change whose current key is `key`.
PathSearch find_change_by_key(const ChangeList& changes, std::string_view key);
// Over `index` (sorted with `sort_index_by_previous_text`): the entry whose
// change's previous path text is `text`; the position is into `index`.
PathSearch find_index_by_previous_text(const IndexList& index, const ChangeList& changes, std::string_view text);
// Over `case_moves` (sorted with `sort_case_moves`): the entry whose change
// has the current key `key`; the position is into `case_moves`.
PathSearch find_case_move(const ChangeList& changes, const CaseMoveIndex& case_moves, std::string_view key);

struct CaseMoveHit {
  const NodeChange* change = nullptr;
  bool used = false;
};
// `find_case_move`, then the change the found entry names and its mark.
std::optional<CaseMoveHit> lookup_case_move(const ChangeList& changes, const CaseMoveIndex& case_moves,
                                            std::string_view key);

// Marks the case move of change `i` used: only when the entry found for its
// current key names `i` itself (another change with the same key leaves the
// marks alone). The search result either way.
PathSearch mark_case_move_used(const ChangeList& changes, CaseMoveIndex& case_moves, std::size_t i);

// Finds the current display text of `changes[i]` in `reference` (sorted by
// current display text) and sets the mark of the change found there;
// `marks` runs parallel to `reference`. The search result either way.
PathSearch mark_matched_change(const ChangeList& changes, std::size_t i, const ChangeList& reference,
                               MarkVector& marks);

// Keeps the positions of `index` whose change passes `keep` (for example
// `change_has_previous_path`), in their order.
using IndexFilter = bool (*)(const ChangeList&, std::size_t);
void retain_index(IndexList& index, const ChangeList& changes, IndexFilter keep);

}  // namespace vossel::change
