#pragma once
// Comparing the link pins of a merged state between the two endpoints of its
// merge: for every link of the state (but the excluded ones), whether the
// merge changes its pin or mount, and how. A pin the two sides changed
// differently, or a mount the merged branch moved elsewhere, fails with the
// link code's pin and mount conflict texts.
//
// At most `kLinkPinComparisonsAtOnce` links are compared at a time; the
// records come back in the state's link-list order and the first failure in
// that order is the error. The tasks only read states.

#include <asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/link/link_pins.hpp"
#include "vossel/state/state.hpp"

namespace vossel::merge_start {

inline constexpr std::size_t kLinkPinComparisonsAtOnce = 24;

struct LinkPinComparisonRecord {
  link::LinkListEntry entry;
  // None: the merge leaves the link as the state has it.
  std::optional<link::LinkPinOutcome> change;
};

struct LinkPinEndpoints {
  std::shared_ptr<const state::StoreAccess> access;  // of the repository holding the three states
  state::SharedState merged;  // the state whose links are compared
  state::SharedState base;    // the merge's diff base (null: none)
  state::SharedState source;  // the merge's diff source
  std::vector<state::NodeId> excluded;
  state::LinkOpener open_link;  // empty: the linked states are read from the access's store
};

// A link list that cannot be read fails with "Failed to list links".
asio::awaitable<std::expected<std::vector<LinkPinComparisonRecord>, error_set::MergeError>> compare_link_pins(
    const LinkPinEndpoints& endpoints);

}  // namespace vossel::merge_start
