// The move and letter-case pass. Source changes are never erased while the
// pass runs: they are marked consumed and compacted away at the end, so the
// positions held by the case-move indexes and the relocations stay valid.
// Every lookup is a halving search over a list sorted once at the start.

#include "vossel/change/move_pass.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "vossel/change/case_translation.hpp"
#include "vossel/change/path_order.hpp"
#include "vossel/path/change_search.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"
// Last: it silences a false report about asio coroutine frames.
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::change {

// Compares display texts bytewise, so two spellings of one folder are both kept. The scan is
// linear, and the first occurrence keeps its place.
void push_path_unique(std::vector<PathValue>& paths, const PathValue& path) {
  const std::string_view text = path::path_ref_as_str(path);
  for (const auto& p : paths)
    if (path::path_ref_as_str(p) == text) return;
  paths.push_back(path);
}

namespace {

using state::StateResult;

std::string_view display_text(const PathValue& path) { return path::path_ref_as_str(path); }
std::string_view key_text(const PathValue& path) { return path::path_entry_as_str(path); }

bool has_node(const NodeChangeState& side) { return state::side_has_node(side.mapping); }
bool holds_file(std::uint16_t flags) { return (flags & state::node_flags::File) != 0; }
bool is_directory(std::uint16_t flags) { return (flags & (state::node_flags::File | state::node_flags::Link)) == 0; }
// True when the part of the address after the 32 hash bytes is all zero, which the pass treats as
// a file with no known identity to compare.
bool lacks_identity(const state::NodeAddress& a) {
  return std::all_of(a.begin() + 32, a.end(), [](std::uint8_t b) { return b == 0; });
}
bool has_previous_path(const NodeChange& change) { return state::change_previous_path(change).has_value(); }
bool is_keep_with_previous(const NodeChange& change) {
  return change.action == state::change_action::Keep && has_previous_path(change);
}

// The range of `sorted` (by `text_of`) whose texts lie strictly below `dir`.
template <class Record, class TextOf>
std::pair<std::size_t, std::size_t> strictly_below(std::span<const Record> sorted, std::string_view dir,
                                                   TextOf text_of) {
  return {path::change_subtree_start(sorted, dir, text_of), path::change_subtree_end(sorted, dir, text_of)};
}

// Halving search of `sorted` (by previous text) for `text`.
template <class Record, class TextOf>
std::optional<std::size_t> find_by_previous_text(std::span<const Record> sorted, std::string_view text,
                                                 TextOf text_of) {
  const std::size_t at = path::sorted_path_lower_bound(sorted, text, text_of);
  // The lower bound is only the place where `text` would stand, so the entry there still has to be
  // compared.
  if (at < sorted.size() && std::string_view(text_of(sorted[at])) == text) return at;
  return std::nullopt;
}

// A source change to be carried to the place the target moved its node to. Both numbers are
// positions, `source` in `l_.changes` and `target_move` in `l_.target_moves`, so neither list may
// be reordered or compacted while relocations are waiting.
struct Relocation {
  std::size_t source;
  std::size_t target_move;
  PathValue path;
};

// Holds the state of one run. The steps tell each other what is settled through three mark lists:
// `consumed_` for source changes, `move_used_` for target moves and `only_used_` for target-only
// changes. A later step skips what an earlier one marked, so the order of the calls in `run`
// decides which rule gets to judge a pair first.
class MovePass {
 public:
  MovePass(MovePassLists lists, bool force) : l_(lists), force_(force) {}

  asio::awaitable<StateResult<void>> run() {
    // With no move on either side and no settled case move there is nothing to pair up; the
    // sorting and the kind check are skipped as well.
    if (l_.target_moves.empty() && l_.target_case_moves.empty() &&
        std::none_of(l_.changes.begin(), l_.changes.end(), has_previous_path))
      co_return StateResult<void>{};
    prepare();
    source_moves_against_target();
    if (auto r = co_await target_changes_below_source_moves(); !r) co_return r;
    target_moves_against_source();
    deletions_below_target_changes();
    if (auto r = co_await respell_toward_target(); !r) co_return r;
    // Compaction has to come after the steps that use positions and before the kind check, which
    // must see only the changes that survived.
    remove_consumed();
    kind_disagreements();
    co_return StateResult<void>{};
  }

 private:
  // Every list is sorted once, in the order its searches need.
  void prepare() {
    state::sort_change_records(l_.changes);
    state::sort_change_records(l_.target_only);
    sort_changes_by_previous_text(l_.target_moves);
    sort_changes_by_current_key(l_.target_case_moves);
    // The marks and the case context hold positions, so they are set up only after the sorting.
    // Sorting one of these lists again later would make them point at other changes.
    consumed_.assign(l_.changes.size(), false);
    move_used_.assign(l_.target_moves.size(), false);
    only_used_.assign(l_.target_only.size(), false);
    cases_ = make_case_translation_context(l_.changes, l_.target_moves, l_.target_case_moves);
    // The key order is needed only when the source changed a directory's letter case. Otherwise
    // the index stays empty, and `target_changes_below_source_moves` returns at once.
    if (holds_case_moves() && !cases_.case_moves->first.empty()) {
      only_by_key_ = identity_index(l_.target_only.size());
      sort_index_by_current_key(only_by_key_, l_.target_only);
    }
  }

  bool holds_case_moves() const { return cases_.case_moves.has_value(); }

  void conflict(std::size_t i, const NodeChange& target) {
    push_conflict_pair(l_.conflicts, l_.changes[i], target);
    consume_after_conflict(i);
  }
  // If the change is itself a case move, its index entry must be marked too: a used entry makes
  // `case_name_for_prefix` report a conflict in the Check direction, so later steps stop
  // translating paths below it.
  void consume_after_conflict(std::size_t i) {
    consumed_[i] = true;
    if (holds_case_moves()) mark_case_move_used(l_.changes, cases_.case_moves->first, i);
  }

  // The source moved the node; does the target have a change at the
  // node's old place?
  void source_moves_against_target() {
    // `l_.target_moves` is sorted by previous text, so two moves of one node meet at their shared
    // old path. Only when no target move started there is a target-only change at that path looked
    // up.
    const std::span<const NodeChange> moves(l_.target_moves);
    for (std::size_t i = 0; i < l_.changes.size(); ++i) {
      if (consumed_[i] || !has_previous_path(l_.changes[i])) continue;
      NodeChange& s = l_.changes[i];
      const std::string_view p = change_previous_path_text(s);
      if (auto j = find_by_previous_text(moves, p, change_previous_path_text)) {
        both_moved(i, *j);
        continue;
      }
      const PathSearch at = find_change_by_path(l_.target_only, p);
      if (!at.found) continue;
      // Marked whatever `combine` decides, so the target's change is not handled a second time and
      // leaves its list at the end.
      only_used_[at.position] = true;
      combine(i, l_.target_only[at.position]);
    }
  }

  // Settles a node that both sides moved. Three cases are told apart: the target only moved it,
  // both moved it to the same place, or the two places differ, which is a conflict.
  void both_moved(std::size_t i, std::size_t j) {
    NodeChange& s = l_.changes[i];
    const NodeChange& t = l_.target_moves[j];
    // An unchanged node at a new place does not answer a target move that
    // did more than move it; the pass over target moves decides that pair.
    if (is_keep_with_previous(s) && !is_keep_with_previous(t)) return;
    // Set only after the early return above; a pair left undecided there must stay unmarked, or
    // `target_moves_against_source` would skip it.
    move_used_[j] = true;
    if (is_keep_with_previous(t)) {
      if (has_conflicting_case_move(cases_, state::change_current_path(s)) ||
          has_conflicting_case_move(cases_, state::change_current_path(t))) {
        conflict(i, t);
      } else {
        combine(i, t);
      }
      return;
    }
    const PathValue& sp = state::change_current_path(s);
    const PathValue& tp = state::change_current_path(t);
    // Folder spellings may differ here but the last name may not. With keys that ignore case,
    // `Art/a.png` and `art/a.png` are the same place, while `art/A.png` falls through to the
    // conflict below.
    if (key_text(sp) == key_text(tp) &&
        path::vossel_path_file_name(display_text(sp)) == path::vossel_path_file_name(display_text(tp))) {
      if (content_changes_diverge(s, t)) {
        conflict(i, t);
        return;
      }
      if (auto rebased = rebase_source_change(s, t, force_)) {
        s = std::move(*rebased);
      } else {
        // No rebased change means that the source has nothing left to add to the target's result.
        consumed_[i] = true;
      }
      mark_matched_change(l_.target_moves, j, l_.target_only, only_used_);
      return;
    }
    conflict(i, t);
    // The target's case move is marked too, so paths below either side's new directory are
    // reported as conflicting.
    if (holds_case_moves()) mark_case_move_used(l_.target_moves, cases_.case_moves->second, j);
  }

  void combine(std::size_t i, const NodeChange& target) {
    // The count tells whether a pair was really recorded. A Conflict outcome that adds none leaves
    // the source change in the list.
    const std::size_t before = l_.conflicts.size();
    switch (combine_with_target_change(l_.changes[i], target, l_.conflicts)) {
      case CombineOutcome::Keep:
        break;
      case CombineOutcome::Drop:
        consumed_[i] = true;
        break;
      case CombineOutcome::Conflict:
        if (l_.conflicts.size() > before) consume_after_conflict(i);
        break;
    }
  }

  // Decides one source change against a target change at the same path. `target` is taken by value
  // so that it lives in the coroutine frame across the await; `s` may stay a reference because
  // `l_.changes` is not resized before the end of the pass.
  asio::awaitable<StateResult<void>> process_pending(std::size_t i, NodeChange target) {
    if (consumed_[i]) co_return StateResult<void>{};
    const NodeChange& s = l_.changes[i];
    if (has_node(s.from) && s.from.mapping.node == target.to.mapping.node &&
        identity_parts_equal(s.from.address, target.to.address))
      co_return StateResult<void>{};  // the source already starts from the target's result
    auto decision = co_await decide_changes_at_same_path(s, target, force_);
    if (!decision) co_return std::unexpected(std::move(decision).error());
    switch (decision->kind) {
      case ChangeDecision::Kind::Apply:
        l_.changes[i] = std::move(decision->change);
        break;
      case ChangeDecision::Kind::Unchanged:
        consumed_[i] = true;
        break;
      case ChangeDecision::Kind::Conflict:
        push_conflict_pair(l_.conflicts, l_.changes[i], std::move(target));
        consumed_[i] = true;
        break;
    }
    co_return StateResult<void>{};
  }

  // Target changes below a directory the source moved. The target
  // spelled them in the old case form; translated to the source's, they may
  // meet a source change.
  asio::awaitable<StateResult<void>> target_changes_below_source_moves() {
    if (only_by_key_.empty()) co_return StateResult<void>{};
    const std::span<const std::size_t> index(only_by_key_);
    auto key_of = [this](std::size_t k) { return change_current_key(l_.target_only[k]); };
    for (std::size_t i = 0; i < l_.changes.size(); ++i) {
      const NodeChange& s = l_.changes[i];
      if (consumed_[i] || !is_directory(s.to.flags)) continue;
      auto previous = state::change_previous_path(s);
      if (!previous) continue;
      // The search goes by key because the two sides spell the directory differently. If the
      // source moved `Art` to `art` and the target changed `Art/a.png`, the key range of the old
      // directory still contains that change.
      const auto [begin, end] = strictly_below(index, key_text(*previous), key_of);
      for (std::size_t n = begin; n < end; ++n) {
        const std::size_t k = index[n];
        if (only_used_[k]) continue;
        // Marked before the lookup, so nested moved directories don't visit it twice, and it
        // leaves `l_.target_only` even when no source change answers it.
        only_used_[k] = true;
        const NodeChange& t = l_.target_only[k];
        auto translated = translate_path_case(cases_, state::change_current_path(t), CaseDirection::TowardFirst);
        const PathSearch found = find_change_by_path(
            l_.changes, translated ? display_text(*translated) : display_text(state::change_current_path(t)));
        if (!found.found) continue;
        // A copy is respelled on both sides; changing the list entry itself would disturb the
        // order that later searches of `l_.target_only` rely on.
        NodeChange respelled = t;
        for (NodeChangeState* side : {&respelled.from, &respelled.to})
          if (auto p = translate_path_case(cases_, side->mapping.path, CaseDirection::TowardFirst))
            side->mapping.path = std::move(*p);
        if (auto r = co_await process_pending(found.position, std::move(respelled)); !r) co_return r;
      }
    }
    co_return StateResult<void>{};
  }

  // The target moved the node; does the source have a change at the
  // node's old place?
  void target_moves_against_source() {
    // `l_.changes` is ordered by current path, so finding unchanged nodes by their old path needs
    // an index of its own. These are the pairs that `both_moved` left undecided.
    IndexList kept_moves = identity_index(l_.changes.size());
    retain_index(kept_moves, l_.changes, is_keep_with_previous_path);
    sort_index_by_previous_text(kept_moves, l_.changes);
    const std::span<const std::size_t> kept(kept_moves);
    auto previous_of = [this](std::size_t k) { return change_previous_path_text(l_.changes[k]); };

    std::vector<Relocation> relocations;
    for (std::size_t j = 0; j < l_.target_moves.size(); ++j) {
      if (move_used_[j]) continue;
      const NodeChange& t = l_.target_moves[j];
      const std::string_view q = change_previous_path_text(t);
      const PathValue& r = state::change_current_path(t);
      std::size_t k = 0;
      if (const PathSearch at = find_change_by_path(l_.changes, q); at.found) {
        // A change that has a previous path of its own brought another node to this place, so it
        // says nothing about the node the target moved away.
        if (has_previous_path(l_.changes[at.position])) continue;
        k = at.position;
      } else if (auto n = find_by_previous_text(kept, q, previous_of)) {
        k = kept[*n];
      } else {
        continue;
      }
      if (consumed_[k]) continue;
      const NodeChange& s = l_.changes[k];

      if (s.action == state::change_action::Delete) {
        // Flipping the executable bit is too little to stop a deletion, so the deletion follows
        // the node to its new path.
        if (is_mode_bit_only_change(t)) {
          relocations.push_back({k, j, r});
          continue;
        }
        // The conflict shows the deletion at the target's new path, but on a copy: the old path of
        // `s` is still needed to find the changes below it.
        NodeChange restated = s;
        rebase_change_onto(restated, t, r, false, false, 0);
        push_conflict_pair(l_.conflicts, std::move(restated), t);
        consumed_[k] = true;
        const std::span<const NodeChange> all(l_.changes);
        const auto [begin, end] =
            strictly_below(all, display_text(state::change_current_path(s)), change_current_display);
        // The conflict on the directory stands for its whole subtree, so source changes below it
        // are not judged separately.
        for (std::size_t n = begin; n < end; ++n) consumed_[n] = true;
        continue;
      }
      // The source put a different file at this path. It may follow a target change that only
      // flipped the mode bit; otherwise the two sides conflict.
      const bool replaced_file = holds_file(s.from.flags) && !lacks_identity(s.from.address) &&
                                 !identity_parts_equal(s.from.address, s.to.address);
      if (replaced_file) {
        if (is_mode_bit_only_change(t)) {
          relocations.push_back({k, j, r});
        } else {
          conflict(k, t);
        }
        continue;
      }
      if (content_changes_diverge(s, t)) {
        conflict(k, t);
        continue;
      }
      // The target moved and rewrote the node: a source change that did not
      // touch the content has nothing left to bring, unless it flipped the
      // executable bit of the same file.
      if (!force_ && !hash_parts_equal(t.from.address, t.to.address) &&
          !(mode_bit_changed(s) && merged_file_mode(s, t))) {
        consumed_[k] = true;
        continue;
      }
      if (has_conflicting_case_move(cases_, s.to.mapping.path) || has_conflicting_case_move(cases_, r)) {
        conflict(k, t);
        continue;
      }
      if (auto other = find_change_by_translated_path(cases_, l_.changes, r, CaseDirection::TowardFirst);
          other && *other != k) {
        // Another source change already occupies the target's new place. Finding `k` itself there
        // is no obstacle.
        conflict(k, t);
        continue;
      }
      // Uses the spelling both sides agree on; without a translation the target's own path is
      // kept.
      auto respelled = translate_path_case(cases_, r, CaseDirection::Check);
      relocations.push_back({k, j, respelled ? std::move(*respelled) : r});
    }

    // Applied only now because rebasing rewrites entries of `l_.changes`, and the loop above still
    // searches that list by path.
    for (auto& move : relocations) {
      NodeChange& s = l_.changes[move.source];
      const NodeChange& t = l_.target_moves[move.target_move];
      // Read before the rebase changes `s`. If the source went from 0644 to 0755 and the target
      // stayed at 0644, the moved file gets 0755.
      const auto mode = merged_file_mode(s, t);
      // A file whose content the source left alone takes the target's node;
      // one the source rewrote keeps its own content at the new place.
      const bool take_target_state = holds_file(s.to.flags) && hash_parts_equal(s.from.address, s.to.address) &&
                                     (!holds_file(s.from.flags) || lacks_identity(s.from.address) ||
                                      identity_parts_equal(s.from.address, s.to.address));
      rebase_change_onto(s, t, move.path, take_target_state, mode.has_value(), mode.value_or(0));
      mark_matched_change(l_.target_moves, move.target_move, l_.target_only, only_used_);
    }
  }

  // A directory the source deleted, with target changes below it,
  // is deleted from the target's revision of that directory.
  void deletions_below_target_changes() {
    const std::span<const NodeChange> only(l_.target_only);
    for (std::size_t i = 0; i < l_.changes.size(); ++i) {
      NodeChange& s = l_.changes[i];
      if (consumed_[i] || s.action != state::change_action::Delete || !is_directory(s.from.flags)) continue;
      const auto [begin, end] = strictly_below(only, display_text(s.from.mapping.path), change_current_display);
      for (std::size_t n = begin; n < end; ++n) {
        // Only target changes that earlier steps matched count here, so this step must run after
        // them. The first one found supplies the revision state.
        if (!only_used_[n]) continue;
        s.from.mapping.state = l_.target_only[n].to.mapping.state;
        break;
      }
    }
  }

  // Where the target changed a directory's letter case, the
  // source changes are respelled in the target's case and may then meet a
  // target change.
  asio::awaitable<StateResult<void>> respell_toward_target() {
    if (!holds_case_moves() || (cases_.case_moves->second.empty() && cases_.case_moves->settled.empty()))
      co_return StateResult<void>{};
    std::vector<std::size_t> respelled;
    for (std::size_t i = 0; i < l_.changes.size(); ++i) {
      if (consumed_[i]) continue;
      NodeChange& c = l_.changes[i];
      const bool is_delete = c.action == state::change_action::Delete;
      // The starting side is spelled as the target has it, while the resulting side below uses the
      // Check direction, which lets conflicting case moves show up.
      auto from = translate_path_case(cases_, c.from.mapping.path, CaseDirection::TowardSecond);
      std::optional<PathValue> to;
      bool to_conflict = false;
      if (!cases_.case_moves->first.empty() || display_text(c.to.mapping.path) != display_text(c.from.mapping.path)) {
        to = translate_path_case(cases_, c.to.mapping.path, CaseDirection::Check);
        to_conflict = !to && has_conflicting_case_move(cases_, c.to.mapping.path);
      } else {
        // Same text and no source case moves: one translation serves both sides. The copy must be
        // made before `from` is moved out below.
        to = from;
      }
      // A deletion is located by its starting path, other changes by their resulting path.
      const bool current_changed = is_delete ? from.has_value() : to.has_value();
      if (from) c.from.mapping.path = std::move(*from);
      if (to) c.to.mapping.path = std::move(*to);
      // A path under a conflicting case move is queued although its spelling stayed as it was,
      // because it may still meet a target change in the target's spelling.
      if (current_changed || (!is_delete && to_conflict)) respelled.push_back(i);
    }
    // A separate loop, so the respelling is complete before changes are decided. Translation keeps
    // a path's key, which is why the case-move indexes still work, but the display order of
    // `l_.changes` may no longer hold; only `l_.target_only` is searched here.
    for (const std::size_t i : respelled) {
      if (consumed_[i]) continue;
      auto k = find_change_by_translated_path(cases_, l_.target_only, state::change_current_path(l_.changes[i]),
                                              CaseDirection::TowardSecond);
      if (!k || only_used_[*k]) continue;
      only_used_[*k] = true;
      if (auto r = co_await process_pending(i, l_.target_only[*k]); !r) co_return r;
    }
    co_return StateResult<void>{};
  }

  // Consumed source changes and matched target-only changes leave their lists.
  void remove_consumed() {
    // From here on the positions in `cases_` and `only_by_key_` no longer match the lists.
    compact(l_.changes, consumed_);
    compact(l_.target_only, only_used_);
  }
  // Moves the survivors forward in their old order. With the second of three entries dropped, the
  // third moves to position 1 and the list shrinks to two.
  static void compact(ChangeList& list, const std::vector<bool>& drop) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!drop[i]) {
        if (out != i) list[out] = std::move(list[i]);
        ++out;
      }
    list.resize(out);
  }

  // Where the two sides disagree about a node's kind, nothing below
  // the path can be combined; the diff turns such paths into conflicts.
  void kind_disagreements() {
    std::vector<PathValue> found;
    // These views point into the conflict and change lists, so those lists must not be altered
    // until this method ends.
    std::vector<std::string_view> in_conflicts;
    for (const auto& pair : l_.conflicts) {
      in_conflicts.push_back(change_current_display(pair.source));
      in_conflicts.push_back(change_current_display(pair.target));
      const NodeChangeState& a = pair.source.to;
      const NodeChangeState& b = pair.target.to;
      if (!has_node(a) || !has_node(b)) continue;
      const bool link_a = node_kind_of(a.flags) == NodeKind::Link;
      const bool link_b = node_kind_of(b.flags) == NodeKind::Link;
      // The link test is needed separately: a link and a directory both hold no file, so the first
      // comparison alone would call them alike.
      if (holds_file(a.flags) != holds_file(b.flags) || link_a != link_b)
        push_path_unique(found, state::change_current_path(pair.target));
    }
    std::ranges::sort(in_conflicts);
    std::vector<std::string_view> in_changes;
    for (const auto& c : l_.changes) in_changes.push_back(change_current_display(c));
    std::ranges::sort(in_changes);
    std::vector<std::string_view> in_target_only;
    for (const auto& c : l_.target_only) in_target_only.push_back(change_current_display(c));
    std::ranges::sort(in_target_only);

    // A swap made by one side matters unless the other side made the same swap at that path, and
    // then only if the other side has a change or a conflict there. The lists searched must
    // already be sorted bytewise.
    auto swaps_against = [&](const PathKindSwapList& mine, const PathKindSwapList& theirs,
                             const std::vector<std::string_view>& their_changes) {
      for (const auto& swap : mine) {
        const std::string_view p = display_text(swap.path);
        const bool same_on_both = std::ranges::any_of(
            theirs, [&](const PathKindSwap& o) { return o.kind == swap.kind && display_text(o.path) == p; });
        if (same_on_both) continue;
        if (std::ranges::binary_search(their_changes, p) || std::ranges::binary_search(in_conflicts, p))
          push_path_unique(found, swap.path);
      }
    };
    swaps_against(l_.source_swaps, l_.target_swaps, in_target_only);
    swaps_against(l_.target_swaps, l_.source_swaps, in_changes);
    for (const auto& p : found) push_path_unique(l_.replaced_paths, p);
  }

  MovePassLists l_;
  bool force_;
  std::vector<bool> consumed_;
  std::vector<bool> move_used_;
  MarkVector only_used_;
  IndexList only_by_key_;
  // Holds pointers to `l_.changes` and `l_.target_moves` along with positions in them.
  CaseTranslationContext cases_;
};

}  // namespace

asio::awaitable<state::StateResult<void>> run_move_pass(MovePassLists lists, bool force) {
  auto pass = std::make_unique<MovePass>(lists, force);
  // Awaited here instead of handing out the inner awaitable, because its coroutines use the pass
  // through `this` and `pass` has to outlive them.
  co_return co_await pass->run();
}

}  // namespace vossel::change
