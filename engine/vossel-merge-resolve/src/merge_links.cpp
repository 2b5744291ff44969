/*
 * Reads the links of a merge and answers two questions about them: whether the merge reached a
 * link, and whether its mount is in an unresolved conflict. The first answer is put in each link's
 * flags, the second comes back as a ready message. Two small helpers build an error and tagged
 * records.
 */
#include <algorithm>

#include "vossel/link/link_merge_state.hpp"
#include "vossel/merge_resolve/link_resolution.hpp"
#include "vossel/merge_resolve/merge_links.hpp"

#include "vossel/error_set/context_steps.hpp"
#include "vossel/state/node.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

namespace flags = state::node_flags;
using error_set::StageError;

asio::awaitable<ResolveResult<std::vector<state::StateLink>>> read_merge_links(state::State& staged,
                                                                               const state::StoreAccess& access) {
  auto links = error_set::add_context<StageError>(co_await state::get_state_data(staged, access),
                                                  "Failed to read the links of the merge");
  if (!links) co_return links;
  auto merged = error_set::add_context<StageError>(co_await link::read_link_merge_state(staged, access),
                                                   "Failed to read the links of the merge");
  if (!merged) co_return std::unexpected(std::move(merged).error());
  // The list's own flag bit 0 says auto-follow is disabled; whether the merge
  // reached a link is the link merge state's to say.
  for (state::StateLink& entry : *links) {
    const bool reached = std::any_of(merged->begin(), merged->end(), [&](const link::LinkMergeStateEntry& e) {
      return e.node == entry.local_node;
    });
    // Replaces the whole field, so the list's own bits are lost: a link with flag 1 that the merge
    // did not reach comes out as 0. These copies are for asking about the merge, not for writing
    // back to the link list.
    entry.flags = reached ? kLinkMergedFlag : 0;
  }
  co_return links;
}

// A conflict is a value, not an error: the caller gets the message and decides how to fail. No
// value means the mount is free of conflict or already resolved; an error means the node could not
// be read.
asio::awaitable<ResolveResult<std::optional<std::string>>> check_link_mount_conflict(
    state::State& staged, const state::StoreAccess& access, std::string_view mount_path, state::NodeId link,
    std::string_view abort_command) {
  auto node = error_set::add_context<StageError>(co_await state::read_state_node(staged, access, link),
                                                 "Failed to read the link node");
  if (!node) co_return std::unexpected(std::move(node).error());
  // Resolved carries the conflict bits too: only the resolved bit set tells
  // the two apart.
  const bool conflicted = (node->flags & flags::StagedMergeConflict) == flags::StagedMergeConflict;
  const bool resolved = (node->flags & flags::StagedMergeResolved) == flags::StagedMergeResolved;
  if (!conflicted || resolved) co_return std::optional<std::string>();
  co_return std::optional<std::string>("resolving a link mount type change at " + std::string(mount_path) +
                                       " - abort with `" + std::string(abort_command) + "`");
}

// The location is passed on so that the error names the caller's place instead of this one.
StageError make_not_supported_error(std::string operation, std::source_location location) {
  return StageError::make(error_set::NotSupported{std::move(operation)}, location);
}

// Keeps the order of the links and gives all records the same `value`.
std::vector<TaggedLink> tag_link_records(std::vector<state::StateLink> links, std::uint32_t value) {
  std::vector<TaggedLink> out;
  out.reserve(links.size());
  for (auto& link : links) out.push_back(TaggedLink{1, value, std::move(link)});
  return out;
}

}  // namespace vossel::merge_resolve
