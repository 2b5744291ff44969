#include "vossel/change/target_pass.hpp"

#include <algorithm>

#include "vossel/diff/state_diff.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::change {

namespace {

using state::StateErrorSet;
using state::StateResult;

// The all-zero address: its hash part and its identity part compare equal
// to those of any address whose part is zero.
constexpr state::NodeAddress kNoAddress{};

bool hash_part_zero(const state::NodeAddress& a) { return hash_parts_equal(a, kNoAddress); }
bool identity_part_zero(const state::NodeAddress& a) { return identity_parts_equal(a, kNoAddress); }
bool holds_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

std::string_view display_of(const PathValue& path) { return path::path_ref_as_str(path); }

void push_unique(std::vector<PathValue>& paths, const PathValue& path) {
  const std::string_view text = display_of(path);
  if (std::none_of(paths.begin(), paths.end(), [text](const PathValue& p) { return display_of(p) == text; })) {
    paths.push_back(path);
  }
}

// A state diff reports a node that a committed revision moved as a deletion
// at its old path and an addition at its new one. When the same node id with
// the same file identity sits at another path on the other side, the two
// halves are one move. Gives the move, nothing when there is none, or the
// error of resolving the node's path. A node record that cannot be read means
// no move: move detection is an improvement, never a reason to fail.
asio::awaitable<StateResult<std::optional<NodeChange>>> detect_move(const NodeChange& target, bool found_at_path,
                                                                   const TargetPassInputs& in,
                                                                   const IndexList& moved_sources) {
  const NodeChangeState* other_side = nullptr;  // the side whose state is searched
  state::NodeId node = state::INVALID_NODE;
  const state::NodeAddress* address = nullptr;  // whose identity must match
  if (target.action == state::change_action::Delete) {
    if (target.to.mapping.state != in.target_state || node_kind_of(target.from.flags) != NodeKind::File) {
      co_return std::nullopt;
    }
    if (!found_at_path &&
        !find_index_by_previous_text(moved_sources, *in.source_changes, display_of(target.from.mapping.path)).found) {
      co_return std::nullopt;
    }
    other_side = &target.to;
    node = target.from.mapping.node;
    address = &target.from.address;
  } else if (target.action == state::change_action::Add) {
    if (target.from.mapping.state != in.base_state || node_kind_of(target.to.flags) != NodeKind::File ||
        !found_at_path) {
      co_return std::nullopt;
    }
    other_side = &target.from;
    node = target.to.mapping.node;
    address = &target.to.address;
  } else {
    co_return std::nullopt;
  }
  if (identity_part_zero(*address)) co_return std::nullopt;

  NodeChangeState found;
  found.mapping = {other_side->mapping.repository, other_side->mapping.state, {}, node};
  auto record = co_await state::read_change_state_node(found);
  if (!record) co_return std::nullopt;
  if (holds_all(record->flags, state::node_flags::StagedDelete) || !record->is_file() || record->is_discarded() ||
      !identity_parts_equal(record->address, *address)) {
    co_return std::nullopt;
  }
  auto path = co_await state::get_state_node_path_value(*found.mapping.state, *found.mapping.repository->access, node);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (display_of(*path).empty()) co_return std::nullopt;
  found.mapping.path = std::move(*path);
  found.flags = record->flags;
  found.mode = record->mode;
  found.address = record->address;
  if (target.action == state::change_action::Delete) co_return make_move_change(target.from, std::move(found));
  co_return make_move_change(std::move(found), target.to);
}

// A target change meets the source change at its path.
asio::awaitable<StateResult<void>> combine_at_path(const NodeChange& source, std::size_t source_index,
                                                   NodeChange target, bool force, TargetPassResults& out) {
  out.handled[source_index] = true;
  const auto source_previous = state::change_previous_path(source);
  if (source_previous && change_previous_path_text(target) == display_of(*source_previous)) {
    // Both sides moved the node away from the same place.
    if (content_changes_diverge(source, target)) {
      push_conflict_pair(out.conflicts, source, std::move(target));
      co_return StateResult<void>{};
    }
    if (auto rebased = rebase_source_change(source, target, force)) out.changes.push_back(std::move(*rebased));
    if (is_case_only_directory_move(target)) out.target_case_moves.push_back(std::move(target));
    co_return StateResult<void>{};
  }

  auto decision = co_await decide_changes_at_same_path(source, target, force);
  if (!decision) co_return std::unexpected(std::move(decision.error()));
  switch (decision->kind) {
    case ChangeDecision::Kind::Apply:
      // A path the target reports twice (a node replaced by one of another
      // kind) must not bring the source change over twice.
      if (out.changes.empty() ||
          change_current_display(out.changes.back()) != change_current_display(decision->change)) {
        out.changes.push_back(std::move(decision->change));
      }
      break;
    case ChangeDecision::Kind::Conflict:
      push_conflict_pair(out.conflicts, source, std::move(target));
      break;
    case ChangeDecision::Kind::Unchanged:
      break;
  }
  co_return StateResult<void>{};
}

}  // namespace

asio::awaitable<state::StateDiffStream> open_state_diff_stream(const state::SharedChangeRepository& repository,
                                                               state::SharedState from, state::SharedState to,
                                                               std::optional<PathValue> scope) {
  diff::StateDiffRequest request;
  request.from = {repository->access, std::move(from)};
  request.to = {repository->access, std::move(to)};
  request.below = std::move(scope);
  request.filter = repository->filter;
  co_return co_await diff::start_state_diff(std::move(request));
}

bool is_reference_only_change(const NodeChange& change) {
  if (change.action == state::change_action::Delete) return false;
  if (change.action != state::change_action::Keep && state::change_previous_path(change)) return false;
  if (identity_parts_equal(change.from.address, change.to.address)) return false;
  if (hash_part_zero(change.from.address) || !hash_parts_equal(change.from.address, change.to.address)) return false;
  return ((change.from.mode ^ change.to.mode) & 1u) == 0;
}

asio::awaitable<state::StateResult<TargetPassResults>> run_target_pass(TargetPassInputs in) {
  static const std::vector<PathValue> kNoLinks;
  static const ChangeList kNoChanges;
  const ChangeList& sources = in.source_changes ? *in.source_changes : kNoChanges;
  const std::vector<PathValue>& source_links = in.source_link_paths ? *in.source_link_paths : kNoLinks;
  in.source_changes = &sources;

  TargetPassResults out;
  out.handled.assign(sources.size(), false);
  IndexList moved_sources = identity_index(sources.size());
  retain_index(moved_sources, sources, change_has_previous_path);
  sort_index_by_previous_text(moved_sources, sources);

  std::optional<StateErrorSet> failure;
  while (auto item = co_await state::recv_state_diff_item(in.target_stream)) {
    NodeChange target = std::move(*item);
    if (is_reference_only_change(target)) continue;

    const auto kinds = node_kind_change(target);
    if (kinds && (kinds->first == NodeKind::Link || kinds->second == NodeKind::Link)) {
      push_unique(in.target_link_paths, state::change_current_path(target));
    }
    if (const auto swap = file_directory_swap(target)) {
      out.target_swaps.push_back({state::change_current_path(target), *swap});
    }

    // Below a folder the source side turned into a link, the target's change
    // replaces the link's content; a mere mode flip there is dropped.
    const auto link = std::find_if(source_links.begin(), source_links.end(), [&](const PathValue& l) {
      return path_strictly_below(l, state::change_current_path(target));
    });
    if (link != source_links.end()) {
      if (is_mode_bit_only_change(target)) continue;
      push_unique(in.replaced_paths, *link);
    }

    const PathSearch at = find_change_by_path(sources, change_current_display(target));
    auto detected = co_await detect_move(target, at.found, in, moved_sources);
    if (!detected) {
      failure = std::move(detected.error());
      break;
    }
    if (*detected) {
      NodeChange& move = **detected;
      if (target.action == state::change_action::Add) {
        target = std::move(move);  // combined below in the addition's place
      } else if (!at.found || !find_change_by_path(sources, change_current_display(move)).found) {
        out.target_moves.push_back(std::move(move));
        continue;
      }
      // Otherwise a source change waits at both ends: the deletion stands.
    }

    if (at.found) {
      auto combined = co_await combine_at_path(sources[at.position], at.position, std::move(target), in.force, out);
      if (!combined) {
        failure = std::move(combined.error());
        break;
      }
    } else if (state::change_previous_path(target)) {
      out.target_moves.push_back(std::move(target));
    } else {
      out.target_only.push_back(std::move(target));
    }
  }

  if (failure) {
    // Stop the producer before the error leaves: nothing outlives the pass.
    co_await state::close_state_diff_stream(in.target_stream);
    co_return std::unexpected(std::move(*failure));
  }
  if (auto produced = co_await state::join_state_diff_task(in.target_stream.task); !produced) {
    co_return std::unexpected(std::move(produced.error()));
  }
  out.replaced_paths = std::move(in.replaced_paths);
  out.target_link_paths = std::move(in.target_link_paths);
  co_return out;
}

}  // namespace vossel::change
