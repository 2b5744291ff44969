/*
 * Decides whether staged nodes were ever part of the committed tree, by looking up the same node
 * id there and comparing the kind. The check for one node is the base; the subtree check applies
 * it to the start node and then to its descendants, and stops at the first one that counts as
 * committed. Read failures are returned as errors and never taken for an answer.
 */
#include "vossel/stage/committed_subtree.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/node_cursor.hpp"

namespace vossel::stage {

namespace flags = state::node_flags;

asio::awaitable<StageResult<bool>> committed_node_has_same_kind(state::State& committed,
                                                                const state::StoreAccess& access, NodeId node,
                                                                std::uint16_t node_flags) {
  // The root counts as committed without any read.
  if (node == state::ROOT_NODE) co_return true;
  auto tree = error_set::add_context<error_set::StageError>(co_await state::load_state_tree_header(committed, access),
                                                            "Failed to read the committed tree");
  if (!tree) co_return std::unexpected(std::move(tree).error());
  // Ids past the committed tree's blocks belong to nodes added later. With a block count of 3, an
  // id in block 3 answers false here, before a block that doesn't exist is requested.
  if (node == state::INVALID_NODE || state::block_index_of(node) >= tree->block_count) co_return false;
  auto block = error_set::add_context<error_set::StageError>(
      co_await state::get_state_node_block(committed, access, state::block_index_of(node)),
      "Failed to read the committed node block");
  if (!block) co_return std::unexpected(std::move(block).error());
  state::Node record;
  {
    // The record is copied out under the shared lock, so the comparison below needs no lock.
    std::shared_lock guard((*block)->lock);
    if (!state::is_slot_in_use((*block)->content.image, state::slot_of(node))) co_return false;
    record = (*block)->content.image.node(state::slot_of(node));
  }
  // The kind matters because one id can stand for different things in the two trees: a file staged
  // where the commit has a directory isn't the same node.
  co_return !record.is_discarded() && staged_kind_of(record.flags) == staged_kind_of(node_flags);
}

asio::awaitable<StageResult<bool>> node_never_committed(state::State& committed, const state::StoreAccess& access,
                                                        NodeId node, std::uint16_t node_flags) {
  // Links are reported as committed whatever the committed tree holds, so a subtree containing one
  // is never reported as uncommitted.
  if ((node_flags & flags::Link) != 0) co_return false;
  // The whole mask has to be set; a node with only part of its bits goes on to the lookup.
  if ((node_flags & flags::StagedMerge) == flags::StagedMerge) co_return false;
  auto same = co_await committed_node_has_same_kind(committed, access, node, node_flags);
  if (!same) co_return std::unexpected(std::move(same).error());
  co_return !*same;
}

asio::awaitable<StageResult<bool>> staged_subtree_never_committed(state::State& committed, state::State& staged,
                                                                  const state::StoreAccess& access, NodeId node,
                                                                  std::uint16_t node_flags) {
  auto first = co_await node_never_committed(committed, access, node, node_flags);
  // Passes on either the error or the plain false.
  if (!first || !*first) co_return first;
  if ((node_flags & (flags::File | flags::Link)) != 0) co_return true;

  constexpr const char* kListing = "Failed to list the staged directory";
  // An explicit stack of directories still to be listed replaces recursion, so deep trees don't
  // nest coroutines.
  std::vector<NodeId> directories{node};
  while (!directories.empty()) {
    const NodeId directory = directories.back();
    directories.pop_back();
    auto walk = error_set::add_context<error_set::StageError>(
        co_await state::open_child_record_walk(staged, access, directory), kListing);
    if (!walk) co_return std::unexpected(std::move(walk).error());
    for (;;) {
      auto child = error_set::add_context<error_set::StageError>(co_await state::next_child_record(*walk), kListing);
      if (!child) co_return std::unexpected(std::move(child).error());
      if (!child->has_value()) break;
      const state::Node& record = (*child)->node;
      auto never = co_await node_never_committed(committed, access, (*child)->id, record.flags);
      if (!never) co_return std::unexpected(std::move(never).error().context(kListing));
      // One committed descendant settles the answer for the whole subtree.
      if (!*never) co_return false;
      if (record.is_directory()) directories.push_back((*child)->id);
    }
  }
  co_return true;
}

}  // namespace vossel::stage
