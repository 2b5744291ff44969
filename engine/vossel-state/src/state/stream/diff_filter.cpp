/*
 * Decides whether the pair of nodes at a path passes the repository filter, and starts the pair's
 * diff only if it does. Each filter test turns a FilterState into the path filter's position, runs
 * one step there and turns the result back, so both filters share one algorithm.
 * start_node_pair_diff settles whether the pair counts as changed, which controls the aside bits.
 * gate_node_pair_diff then evaluates the path for both sides and builds the input that diff_states
 * receives, including the filter state each side reached.
 */
#include "vossel/state/diff_filter.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// "a/b/c" gives "a/b", while "a" and the empty key give an empty view. The result points into key
// and must not outlive it.
std::string_view parent_part(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
}

// gate_node_pair_diff clears these bits for an unchanged pair, so that only changed nodes can have
// rules set aside.
constexpr std::uint16_t kAsideBits = filter_mode::InclusionAside | filter_mode::ExclusionAside;

// The walks' filter runs the path filter's step: the inclusion rules stand
// where its ignore set does, the exclusion rules where its view set does, and
// the mode bits and decisions are the same numbers.
static_assert(filter_mode::Inclusion == filter::kFilterIgnoreSet && filter_mode::Exclusion == filter::kFilterViewSet &&
              filter_mode::InclusionAside == filter::kFilterNoIgnoredDecision &&
              filter_mode::ExclusionAside == filter::kFilterNoOutsideDecision);
static_assert(kHeldByInclusion == filter::kFilterIgnored && kHeldByExclusion == filter::kFilterOutsideView &&
              kAdmitted == filter::kFilterAdmitted);

// Lets the path filter's step ask the repository's rules through the interface it expects. It
// holds only a reference and is built as a temporary for a single call, so the filter has to live
// just that long.
struct RuleSetsOf {
  const RepositoryFilter& rules;

  static FilterRuleSet set(filter::FilterSetKind kind) {
    return kind == filter::FilterSetKind::Ignore ? FilterRuleSet::Inclusion : FilterRuleSet::Exclusion;
  }
  bool has_rules(filter::FilterSetKind kind) const { return rules.has_rules(set(kind)); }
  filter::RuleSetState evaluate(filter::FilterSetKind kind, filter::RuleSetState parent, std::string_view key,
                                std::string_view name, bool is_dir, std::uint32_t depth) const {
    // The step's "excluded" travels as the match's "pending" in both directions: the parent's flag
    // goes in, and the new one comes back paired with the rule position it belongs to.
    const FilterMatch m = rules.match_patterns(set(kind), parent.index, parent.excluded, key, name, is_dir, depth);
    return {m.position, m.pending};
  }
  bool may_apply_below(filter::FilterSetKind kind, std::string_view key, std::uint32_t index,
                       std::uint32_t depth) const {
    return rules.may_match_below(set(kind), key, index, depth);
  }
};

// Mode bits above the request flags mean nothing to the step.
std::uint8_t request_flags(std::uint16_t mode) { return static_cast<std::uint8_t>(mode & 0xFF); }

// The fallback is one static object, so two sides without a filter return the same address.
// gate_node_pair_diff compares addresses and therefore treats them as sharing a filter.
const RepositoryFilter& filter_of(const NodeChangeState& side) {
  static const AdmitAllFilter none;
  if (side.mapping.repository && side.mapping.repository->filter) return *side.mapping.repository->filter;
  return none;
}

}  // namespace

// Both conversions fill their result by position, inclusion fields first, so reordering fields in
// either struct would swap values silently. A pending byte other than 0 reads as true and is
// written back as 1.
filter::FilterPosition filter_position_of(const FilterState& s) {
  return {s.inclusion_position, s.inclusion_pending != 0, s.inclusion_carried,
          s.exclusion_position, s.exclusion_pending != 0, s.exclusion_carried};
}

FilterState filter_state_of(const filter::FilterPosition& p) {
  return {p.ignore_index, static_cast<std::uint8_t>(p.ignored ? 1 : 0),      p.ignore_caller,
          p.view_index,   static_cast<std::uint8_t>(p.outside_view ? 1 : 0), p.view_caller};
}

// Counts components by their slashes: "a/b/c" has two and gives 3, "a" gives 1. An empty key also
// gives 1.
std::uint32_t key_path_depth(std::string_view key) {
  return static_cast<std::uint32_t>(std::count(key.begin(), key.end(), '/')) + 1;
}

// Takes the state of the parent directory and returns the state at key itself, which then serves
// as the parent state for entries below it.
FilterOutcome advance_filter_state(const RepositoryFilter& filter, const FilterState& parent, std::string_view display,
                                   std::string_view key, bool is_directory, std::uint16_t mode) {
  const filter::FilterStep step = filter::advance_filter_position(
      RuleSetsOf{filter}, filter_position_of(parent), display, key, is_directory, request_flags(mode), true);
  return {filter_state_of(step.position), step.decision};
}

std::uint8_t filter_directory_decision(const RepositoryFilter& filter, const FilterState& state, std::string_view key,
                                       std::uint32_t depth, std::uint16_t mode) {
  return filter::folder_filter_decision(RuleSetsOf{filter}, filter_position_of(state), key, depth, request_flags(mode));
}

// For a directory test, a pending match is not enough: the directory is held only if no rule may
// match below it. That second question uses the position this match reached, not the one passed
// in.
bool filter_rules_hold_back_path(const RepositoryFilter& filter, FilterRuleSet set, std::uint32_t position,
                                 bool pending, std::string_view key, std::string_view name, bool is_directory,
                                 std::uint32_t depth, bool directory_test) {
  auto m = filter.match_patterns(set, position, pending, key, name, is_directory, depth);
  if (!directory_test) return m.pending;
  return m.pending && !filter.may_match_below(set, key, m.position, depth);
}

// Returns the state of the directory above path, not of path itself, so callers still have to step
// the last component. Without rules it returns the default state and skips the cached match.
FilterState filter_match_node_path(const RepositoryFilter& filter, const PathValue& path) {
  if (!filter.has_any_rules()) return {};
  return filter.match_path_cached(parent_part(path::path_entry_as_str(path)));
}

// With announce set, the return value of announce_filtered_path settles whether the path is held.
// Without it the decision alone does, and nothing is emitted.
PathFilterResult evaluate_node_path_filter(const RepositoryFilter& filter, const PathValue& path, bool is_directory,
                                           bool announce, std::uint16_t mode) {
  const FilterState parent = filter_match_node_path(filter, path);
  const auto display = path::path_ref_as_str(path);
  auto outcome = advance_filter_state(filter, parent, display, path::path_entry_as_str(path), is_directory, mode);
  const bool held = announce ? announce_filtered_path(display, outcome.decision) : outcome.decision != kAdmitted;
  return {outcome.state, held};
}

// The bypass applies only when the override byte is 0 or 1. With bypass on, byte 0 turns the mode
// into 0, while byte 2 leaves it as given.
std::uint16_t effective_filter_mode(std::uint16_t mode, std::uint8_t override_byte) {
  if (override_byte > 1) return mode;
  return execution_filter_bypass() ? 0 : mode;
}

// Returns nothing only when both sides are held back. If one side passes, the pair is still
// diffed, and the input carries both states so that each side can go on from its own.
std::optional<NodePairDiffInput> gate_node_pair_diff(const NodeChangeState& from, const NodeChangeState& to,
                                                     const PathValue& path, std::uint32_t pair_flags,
                                                     const DiffSender& sender, std::uint16_t mode, bool changed) {
  const RepositoryFilter& from_filter = filter_of(from);
  const RepositoryFilter& to_filter = filter_of(to);
  bool from_dir = (from.flags & node_flags::File) == 0;
  bool to_dir = (to.flags & node_flags::File) == 0;
  // A missing side takes the kind of the other one. Otherwise an added or removed file would look
  // like a directory turning into a file and miss the shared evaluation below.
  if (from.mapping.node == INVALID_NODE) from_dir = to_dir;
  if (to.mapping.node == INVALID_NODE) to_dir = from_dir;
  const std::uint16_t used = changed ? mode : static_cast<std::uint16_t>(mode & ~kAsideBits);
  const bool same_filter = &from_filter == &to_filter;

  PathFilterResult from_result;
  PathFilterResult to_result;
  // One evaluation serves both sides when filter and kind agree, which also means the path is
  // announced once.
  if (same_filter && (pair_flags & kPairFiltersDiffer) == 0 && from_dir == to_dir) {
    to_result = evaluate_node_path_filter(to_filter, path, to_dir, true, used);
    from_result = to_result;
  } else {
    from_result = evaluate_node_path_filter(from_filter, path, from_dir, false, used);
    // The second side announces only if the first was held. A path that passes on the first side
    // is diffed anyway, so it must not be reported as filtered.
    to_result = evaluate_node_path_filter(to_filter, path, to_dir, from_result.held_back, used);
  }
  if (from_result.held_back && to_result.held_back) {
    VOSSEL_LOG(base::kLogDebug, kDiffLogTarget, "Excluded by filter: " + std::string(path::path_ref_as_str(path)));
    return std::nullopt;
  }
  NodePairDiffInput input{from, to, path, key_path_depth(path::path_entry_as_str(path)), from_result.state,
                          to_result.state, sender, pair_flags};
  // The flag travels with the input, so a later call given these flags evaluates both sides
  // separately even if it finds one filter object.
  if (!same_filter) input.pair_flags |= kPairFiltersDiffer;
  return input;
}

// The arguments are references held in the coroutine frame, so the caller must keep them alive
// until the await ends.
asio::awaitable<StateResult<void>> start_node_pair_diff(const NodeChangeState& from, const NodeChangeState& to,
                                                        const PathValue& path, std::uint32_t pair_flags,
                                                        const DiffSender& sender, std::uint16_t mode,
                                                        const DiffStatesFn& diff_states,
                                                        const NodeChangedFn& node_changed) {
  std::optional<NodePairDiffInput> input;
  const NodeId to_node = to.mapping.node;
  // A staged, root or absent target counts as changed without asking node_changed.
  if ((to.flags & node_flags::Staged) || to_node == ROOT_NODE || to_node == INVALID_NODE) {
    input = gate_node_pair_diff(from, to, path, pair_flags, sender, mode, true);
  } else if ((mode & filter_mode::InclusionAside) && (to.flags & node_flags::Dirty)) {
    // The dirty flag alone does not prove a change. The check that does may be costly, so it runs
    // only when its answer can alter the result.
    const RepositoryFilter& filter = filter_of(to);
    const bool is_dir = (to.flags & node_flags::File) == 0;
    auto plain = advance_filter_state(filter, filter_match_node_path(filter, path), path::path_ref_as_str(path),
                                      path::path_entry_as_str(path), is_dir,
                                      static_cast<std::uint16_t>(mode & ~kAsideBits));
    // The path passes without the aside bits, so passing changed as false, which drops those same
    // bits, loses nothing.
    if (plain.decision == kAdmitted) {
      input = gate_node_pair_diff(from, to, path, pair_flags, sender, mode, false);
    } else {
      bool changed = false;
      // Here the change is judged on the from node. If that node is absent, or one side is a file
      // and the other a directory, the pair stays unchanged.
      if (pair_flags & kPairCheckFromSide) {
        const bool comparable = from.mapping.node != INVALID_NODE &&
                                ((from.flags ^ to.flags) & node_flags::File) == 0;
        if (comparable) {
          auto c = co_await node_changed(from);
          if (!c) co_return std::unexpected(c.error());
          changed = *c;
        }
      } else {
        auto c = co_await node_changed(to);
        if (!c) co_return std::unexpected(c.error());
        changed = *c;
      }
      // A confirmed change on a dirty node sets aside the inclusion rules only; the exclusion
      // rules keep their say because their aside bit is removed.
      input = gate_node_pair_diff(from, to, path, pair_flags, sender,
                                  static_cast<std::uint16_t>(mode & ~filter_mode::ExclusionAside), changed);
    }
  } else {
    input = gate_node_pair_diff(from, to, path, pair_flags, sender, mode, false);
  }
  // A pair held on both sides ends as a success, without diff_states being called.
  if (!input) co_return StateResult<void>{};
  co_return co_await diff_states(std::move(*input));
}

}  // namespace vossel::state
