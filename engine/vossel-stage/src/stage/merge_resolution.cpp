/*
 * Computes the flag words for settling or reopening a merge conflict and applies such a change to
 * one staged node. The two flag functions are pure; edit_staged_merge_path walks to the path, runs
 * the rewrite it is given under the block's lock and marks block and state dirty if the flags
 * changed. Outcomes that are not errors, such as a path inside a link, come back as
 * StagedMergeEdit values.
 */
#include "vossel/stage/merge_resolution.hpp"

#include <mutex>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::stage {

namespace {

namespace nf = state::node_flags;

constexpr std::uint16_t kResolutionBits = kMergeResolvedBit | kMergeMineBit | kMergeTheirsBit;

}  // namespace

// The old side is cleared first, so switching sides cannot leave mine and theirs both set. A path
// without the conflict bit gets its side but not the resolved bit.
std::uint16_t merge_flags_resolved_with(std::uint16_t flags, std::uint8_t side) {
  std::uint16_t out = flags & static_cast<std::uint16_t>(~kResolutionBits);
  out |= side == kMergeSideMine ? kMergeMineBit : kMergeTheirsBit;
  if ((flags & kMergeConflictBit) != 0) out |= kMergeResolvedBit;
  return out;
}

std::optional<std::uint16_t> merge_flags_unresolved(std::uint16_t flags) {
  // Only a conflict goes back; a path the merge settled itself had none.
  if ((flags & kMergeConflictBit) == 0 || (flags & kResolutionBits) == 0) return std::nullopt;
  return static_cast<std::uint16_t>(flags & ~kResolutionBits);
}

asio::awaitable<std::expected<StagedMergeEdit, StageError>> edit_staged_merge_path(
    state::State& staged, const state::StoreAccess& access, std::string_view path, const StagedMergeRewrite& rewrite) {
  auto walked = co_await state::walk_path_components(staged, access, state::ROOT_NODE, path, false);
  if (!walked) co_return std::unexpected(StageError(std::move(walked).error()));
  if (walked->kind == state::PathWalkOutcome::Kind::AtLink) co_return StagedMergeEdit::InsideLink;
  if (walked->kind == state::PathWalkOutcome::Kind::Missing || walked->node == state::ROOT_NODE)
    co_return StagedMergeEdit::NotStagedMerge;

  const state::NodeId id = walked->node;
  auto block = co_await state::get_state_node_block(staged, access, state::block_index_of(id));
  if (!block) co_return std::unexpected(StageError(std::move(block).error()));
  bool changed = false;
  {
    // Flags are read, rewritten and stored under one lock, so the rewrite works on the current
    // value.
    std::unique_lock guard((*block)->lock);
    auto& image = (*block)->content.image;
    state::Node node = image.node(state::slot_of(id));
    if (node.is_discarded()) co_return std::unexpected(StageError::make(error_set::NodeNotFound{}));
    // Compared with the whole mask: a node with just some of its bits is not a staged merge.
    if ((node.flags & nf::StagedMerge) != nf::StagedMerge) co_return StagedMergeEdit::NotStagedMerge;
    if (auto next = rewrite(node.flags); next && *next != node.flags) {
      node.flags = *next;
      image.set_node(state::slot_of(id), node);
      changed = true;
    }
  }
  if (!changed) co_return StagedMergeEdit::Unchanged;
  state::mark_node_block_dirty(staged, *block, state::block_index_of(id));
  staged.mark_dirty();
  co_return StagedMergeEdit::Changed;
}

}  // namespace vossel::stage
