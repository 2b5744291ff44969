#include "vossel/merge_resolve/merge_links.hpp"

#include "vossel/error_set/context_steps.hpp"
#include "vossel/state/node.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

namespace flags = state::node_flags;
using error_set::StageError;

asio::awaitable<ResolveResult<std::vector<state::StateLink>>> read_merge_links(state::State& staged,
                                                                               const state::StoreAccess& access) {
  co_return error_set::add_context<StageError>(co_await state::get_state_data(staged, access),
                                               "Failed to read the links of the merge");
}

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

StageError make_not_supported_error(std::string operation, std::source_location location) {
  return StageError::make(error_set::NotSupported{std::move(operation)}, location);
}

std::vector<TaggedLink> tag_link_records(std::vector<state::StateLink> links, std::uint32_t value) {
  std::vector<TaggedLink> out;
  out.reserve(links.size());
  for (auto& link : links) out.push_back(TaggedLink{1, value, std::move(link)});
  return out;
}

}  // namespace vossel::merge_resolve
