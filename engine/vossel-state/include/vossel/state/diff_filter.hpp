#pragma once
// The repository filter as the diff walks apply it: advancing a folder's
// `FilterState` to a child and deciding whether the child is held back, the
// decision for a folder from its pending flags, and the gate that decides
// whether a node pair is diffed at all. Pure functions over a shared,
// read-only filter; announcing a held-back path sends engine event 102.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "vossel/filter/result_cache.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/repository_filter.hpp"

namespace vossel::state {

struct FilterOutcome {
  FilterState state;
  std::uint8_t decision = kAdmitted;
  bool operator==(const FilterOutcome&) const = default;
};

// A state as the path filter's position and back: the walks' inclusion rules
// are its ignore set, their exclusion rules its view set. The step of both is
// the path filter's (`filter::advance_filter_position`).
filter::FilterPosition filter_position_of(const FilterState& state);
FilterState filter_state_of(const filter::FilterPosition& position);

// The child's state and decision from its parent's state. `display` and
// `key` are the child's whole path; the parent's state comes back unchanged
// with "admitted" when no applicable rule set exists or the path is empty
// or ".". Set-aside bits (0x8, 0x10) still advance the state.
FilterOutcome advance_filter_state(const RepositoryFilter& filter, const FilterState& parent, std::string_view display,
                                   std::string_view key, bool is_directory, std::uint16_t mode);

// The decision for a folder from its pending flags: held back only when no
// path at or below it can still match a pending set.
std::uint8_t filter_directory_decision(const RepositoryFilter& filter, const FilterState& state, std::string_view key,
                                       std::uint32_t depth, std::uint16_t mode);

// Whether one rule set holds the path back; with `directory_test` a folder
// is held back only when nothing at or below it can still match.
bool filter_rules_hold_back_path(const RepositoryFilter& filter, FilterRuleSet set, std::uint32_t position,
                                 bool pending, std::string_view key, std::string_view name, bool is_directory,
                                 std::uint32_t depth, bool directory_test);

// The state of the path's parent folder (all zero for a filter without rules).
FilterState filter_match_node_path(const RepositoryFilter& filter, const PathValue& path);

struct PathFilterResult {
  FilterState state;
  bool held_back = false;
};
// Evaluates `path` from its parent's cached state. With `announce`, a
// held-back path is announced as event 102.
PathFilterResult evaluate_node_path_filter(const RepositoryFilter& filter, const PathValue& path, bool is_directory,
                                           bool announce, std::uint16_t mode);

// Depth of a key path: its '/' count plus one.
std::uint32_t key_path_depth(std::string_view key);

// Sends event 102 for a decision other than admitted; gives whether it sent.
bool announce_filtered_path(std::string_view display, std::uint8_t decision);
// The current execution context's filter-bypass flag (false outside one).
bool execution_filter_bypass();

// `mode` unless the override byte is 0 or 1 and the call bypasses the
// filter, then 0.
std::uint16_t effective_filter_mode(std::uint16_t mode, std::uint8_t override_byte);

// What `diff_states` of a node pair is started with.
struct NodePairDiffInput {
  NodeChangeState from;
  NodeChangeState to;
  PathValue path;
  std::uint32_t depth = 0;
  FilterState from_filter;
  FilterState to_filter;
  DiffSender sender;
  std::uint32_t pair_flags = 0;
};

// Pair-flag bits the gate sets or reads.
inline constexpr std::uint32_t kPairFiltersDiffer = 0x1;
inline constexpr std::uint32_t kPairCheckFromSide = 0x4;
inline constexpr std::uint32_t kPairMerge = 0x8;

// The input of the node pair's diff, or none when the filter holds both
// sides back (logged at debug level, "Excluded by filter: {}").
std::optional<NodePairDiffInput> gate_node_pair_diff(const NodeChangeState& from, const NodeChangeState& to,
                                                     const PathValue& path, std::uint32_t pair_flags,
                                                     const DiffSender& sender, std::uint16_t mode, bool changed);

// The state-to-state diff proper belongs to the diff code; it is handed in.
using DiffStatesFn = std::function<asio::awaitable<StateResult<void>>(NodePairDiffInput)>;
// Tells whether a node changed against its reference state (`check_node_changed`).
using NodeChangedFn = std::function<asio::awaitable<StateResult<bool>>(const NodeChangeState& side)>;

// Runs the gate with the mode and changed flag the to side calls for, then
// `diff_states` with what it admits.
asio::awaitable<StateResult<void>> start_node_pair_diff(const NodeChangeState& from, const NodeChangeState& to,
                                                        const PathValue& path, std::uint32_t pair_flags,
                                                        const DiffSender& sender, std::uint16_t mode,
                                                        const DiffStatesFn& diff_states,
                                                        const NodeChangedFn& node_changed);

}  // namespace vossel::state
