/*
 * Sorts change lists, or lists of positions into them, by path text and finds entries again by
 * halving search. Sorting and searching share one contract: a search gives a meaningful answer
 * just when its range is already ordered by the same text the search compares. Index lists and
 * case-move entries hold positions, not changes, so the change list behind them must keep its
 * order and length while they are in use.
 */
#include "vossel/change/path_order.hpp"

#include <algorithm>
#include <numeric>

#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::change {

namespace {

// std::sort is an in-place introsort: O(n log n) at worst, no extra storage,
// insertion sort on short runs. Its comparisons see the texts where they lie.
template <class Range, class KeyOf>
void sort_by(Range& range, KeyOf key_of) {
  std::sort(range.begin(), range.end(), [&key_of](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
}

// Halving search over `entries` ordered by `key_of`.
template <class Entries, class KeyOf>
PathSearch search_by(const Entries& entries, std::string_view text, KeyOf key_of) {
  // Finds the first entry not less than the text, so among equal keys the hit is the first one.
  // Over a, c, e a search for c gives found at 1, for d not found at 2, the place to insert it,
  // and for f not found at 3. The end test must come before the entry is read.
  const auto at =
      std::partition_point(entries.begin(), entries.end(), [&](const auto& e) { return key_of(e) < text; });
  const auto position = static_cast<std::size_t>(at - entries.begin());
  return {at != entries.end() && key_of(*at) == text, position};
}

}  // namespace

std::string_view change_current_key(const NodeChange& change) {
  return path::path_entry_as_str(state::change_current_path(change));
}

std::string_view change_current_display(const NodeChange& change) {
  return path::path_ref_as_str(state::change_current_path(change));
}

void sort_changes_by_current_key(ChangeList& changes) { sort_by(changes, change_current_key); }

void sort_changes_by_previous_text(ChangeList& changes) { sort_by(changes, change_previous_path_text); }

void sort_index_by_current_key(IndexList& index, const ChangeList& changes) {
  sort_by(index, [&changes](std::size_t i) { return change_current_key(changes[i]); });
}

void sort_index_by_previous_text(IndexList& index, const ChangeList& changes) {
  sort_by(index, [&changes](std::size_t i) { return change_previous_path_text(changes[i]); });
}

void sort_case_moves(CaseMoveIndex& case_moves, const ChangeList& changes) {
  sort_by(case_moves, [&changes](const CaseMoveEntry& e) { return change_current_key(changes[e.position]); });
}

IndexList identity_index(std::size_t n) {
  IndexList index(n);
  std::iota(index.begin(), index.end(), std::size_t{0});
  return index;
}

bool is_case_only_directory_move(const NodeChange& change) {
  return node_kind_of(change.to.flags) == NodeKind::Directory && state::is_case_only_move(change);
}

CaseMoveIndex index_case_moved_directories(const ChangeList& changes) {
  CaseMoveIndex index;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The 0 is the used mark, clear at first. The stored i survives the sort below, which moves
    // the entries and leaves the changes alone.
    if (is_case_only_directory_move(changes[i])) index.push_back({i, 0});
  }
  sort_case_moves(index, changes);
  return index;
}

PathSearch find_change_by_path(const ChangeList& changes, std::string_view text) {
  return search_by(changes, text, change_current_display);
}

PathSearch find_change_by_key(const ChangeList& changes, std::string_view key) {
  return search_by(changes, key, change_current_key);
}

PathSearch find_index_by_previous_text(const IndexList& index, const ChangeList& changes, std::string_view text) {
  return search_by(index, text, [&changes](std::size_t i) { return change_previous_path_text(changes[i]); });
}

PathSearch find_case_move(const ChangeList& changes, const CaseMoveIndex& case_moves, std::string_view key) {
  return search_by(case_moves, key, [&changes](const CaseMoveEntry& e) { return change_current_key(changes[e.position]); });
}

std::optional<CaseMoveHit> lookup_case_move(const ChangeList& changes, const CaseMoveIndex& case_moves,
                                            std::string_view key) {
  const PathSearch hit = find_case_move(changes, case_moves, key);
  if (!hit.found) return std::nullopt;
  const CaseMoveEntry& entry = case_moves[hit.position];
  // Hands out a pointer into the change list, valid until that list reallocates or is reordered,
  // and the mark as it stood at lookup.
  return CaseMoveHit{&changes[entry.position], entry.used != 0};
}

PathSearch mark_case_move_used(const ChangeList& changes, CaseMoveIndex& case_moves, std::size_t i) {
  const PathSearch hit = find_case_move(changes, case_moves, change_current_key(changes[i]));
  // When two moves share a key the search lands on the first, which may belong to another change.
  // The position test leaves that one's mark alone, yet the returned hit still says found.
  if (hit.found && case_moves[hit.position].position == i) case_moves[hit.position].used = 1;
  return hit;
}

// The marks run parallel to the reference list, not to the changes, and need a slot for each
// reference entry. The reference must be ordered by display text.
PathSearch mark_matched_change(const ChangeList& changes, std::size_t i, const ChangeList& reference,
                               MarkVector& marks) {
  const PathSearch hit = find_change_by_path(reference, change_current_display(changes[i]));
  if (hit.found) marks[hit.position] = true;
  return hit;
}

void retain_index(IndexList& index, const ChangeList& changes, IndexFilter keep) {
  // Survivors keep their relative order, so a sorted index stays searchable.
  std::erase_if(index, [&](std::size_t i) { return !keep(changes, i); });
}

}  // namespace vossel::change
