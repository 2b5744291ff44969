#pragma once
// What resolving a staged merge needs to know about the links the merge
// touched: the links the staged state records, whether one link node still
// holds an unresolved change of its mount's type, and the errors and tagged
// records the resolve calls hand on.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/state.hpp"

namespace vossel::merge_resolve {

template <class T>
using ResolveResult = std::expected<T, error_set::StageError>;

// The staged state's link records in stored order, each one's `flags` set to
// kLinkMergedFlag exactly when the staged state's link merge state names its
// node (else 0). Error context "Failed to read the links of the merge".
asio::awaitable<ResolveResult<std::vector<state::StateLink>>> read_merge_links(state::State& staged,
                                                                               const state::StoreAccess& access);

// The text that refuses a resolution while link node `link` still carries a
// conflict of its mount's type (every bit of `StagedMergeConflict`, not all
// of `StagedMergeResolved`): "resolving a link mount type change at {path} -
// abort with `{abort_command}`". None when the node is clear. Error context
// "Failed to read the link node".
asio::awaitable<ResolveResult<std::optional<std::string>>> check_link_mount_conflict(
    state::State& staged, const state::StoreAccess& access, std::string_view mount_path, state::NodeId link,
    std::string_view abort_command);

// `NotSupported` with `operation` as its text, one frame at the caller.
error_set::StageError make_not_supported_error(std::string operation,
                                               std::source_location location = std::source_location::current());

// A link record as the resolve calls pass links on: tag 1, one value shared
// by the whole list, then the record.
struct TaggedLink {
  std::uint32_t tag = 1;
  std::uint32_t value = 0;
  state::StateLink link;
  bool operator==(const TaggedLink&) const = default;
};

std::vector<TaggedLink> tag_link_records(std::vector<state::StateLink> links, std::uint32_t value);

}  // namespace vossel::merge_resolve
