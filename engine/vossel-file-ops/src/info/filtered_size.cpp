/*
 * Adds up the sizes of the files below a node that the filter admits. calculate_filtered_size is
 * the entry; walk_filtered_size decides on one node and, for a directory, starts a
 * spawn_filtered_size_step per child, which builds the child's path and calls the walk again.
 * Filter flags and the filter position are handed down from parent to child, while sizes and
 * errors come back up through each directory's group of steps.
 */
#include <utility>

#include "size_steps.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/file_ops/size_walks.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/walk_support.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

using working_copy::VosselPath;
using Size = InfoResult<std::uint64_t>;

constexpr std::uint16_t kChangedOverrides = filter::kFilterNoIgnoredDecision | filter::kFilterNoOutsideDecision;

// Compares with the whole mask, so a node counts as a staged delete only if every bit of it is
// set.
bool is_staged_delete(std::uint16_t flags) {
  return (flags & state::node_flags::StagedDelete) == state::node_flags::StagedDelete;
}

// Declared ahead because the walk and the step call each other. Parameters are passed by value: a
// step may run while its parent is suspended or reading the next sibling.
asio::awaitable<Size> walk_filtered_size(state::Node node, state::NodeId id, VosselPath path, MeasuredTree tree,
                                         repository::SharedRepository repository, std::uint16_t walk_flags,
                                         filter::FilterPosition parent);

asio::awaitable<Size> spawn_filtered_size_step(state::Node child, state::NodeId id, VosselPath parent_path,
                                               MeasuredTree tree, repository::SharedRepository repository,
                                               std::uint16_t walk_flags, filter::FilterPosition parent) {
  auto naming = state::read_node_name(*tree.state, *repository->access, id);
  auto name = co_await std::move(naming);
  if (!name) co_return std::unexpected(FileInfoError(std::move(name).error()).context(kInvalidNodeInFilteredSize));
  // The name read can succeed without giving a name. No path could be filtered then, so this
  // counts as an error and not as a size of 0.
  if (!*name) co_return std::unexpected(FileInfoError::internal("unusable node name").context(kInvalidNodeInFilteredSize));
  VosselPath path = path::new_shared_path_pair(path::vossel_path_join_child_string(parent_path, std::move(**name)));
  auto step = walk_filtered_size(child, id, std::move(path), std::move(tree), std::move(repository), walk_flags, parent);
  co_return co_await std::move(step);
}

asio::awaitable<Size> walk_filtered_size(state::Node node, state::NodeId id, VosselPath path, MeasuredTree tree,
                                         repository::SharedRepository repository, std::uint16_t walk_flags,
                                         filter::FilterPosition parent) {
  // Comes before the filter, so a deleted node adds nothing, sends no path event and its children
  // are not visited.
  if (is_staged_delete(node.flags)) co_return 0;
  const repository::Repository& repo = *repository;
  const bool directory = node.is_directory();

  // A held-back node still counts when it changed: only then do the
  // override bits stay.
  std::uint16_t flags = walk_flags;
  if (flags & kChangedOverrides) {
    // A first decision without the override bits finds out whether they matter at all. Only a node
    // that would be held back pays for the comparison with the base revision.
    const auto plain = decide_filter(repo, parent, path, directory, static_cast<std::uint8_t>(flags & ~kChangedOverrides));
    if (plain.decision != filter::kFilterAdmitted) {
      auto checking = state::check_node_changed(*tree.state, *repo.access, *tree.reference, id, node.flags);
      auto changed = co_await std::move(checking);
      if (!changed) co_return std::unexpected(FileInfoError(std::move(changed).error()).context(kReadingBaseRevision));
      // For an unchanged node the bits go, and the decision below holds it back as the plain one
      // did. A changed node keeps them, and so do its children, which are then checked one by one.
      if (!*changed) flags &= static_cast<std::uint16_t>(~kChangedOverrides);
    }
  }
  // Path events come from this second decision alone, so a node let in by the override bits sends
  // none.
  const auto decided = decide_filter(repo, parent, path, directory, static_cast<std::uint8_t>(flags));
  if (decided.decision != filter::kFilterAdmitted) {
    filter::emit_path_event(path, decided.decision);
    co_return 0;
  }
  if (node.is_file()) co_return node.size;
  // A link's children belong to the linked repository's state.
  if (node.is_link()) co_return 0;

  std::uint64_t total = 0;
  std::optional<FileInfoError> failure;
  SizeSteps children(co_await asio::this_coro::executor);
  state::CycleDetector detector;
  // Siblings form a linked list, so their records are read one after the other, while the subtrees
  // below them are summed by the spawned steps.
  for (state::NodeId child = node.child; !state::is_no_node(child);) {
    auto reading = state::read_state_node(*tree.state, *repo.access, child);
    auto record = co_await std::move(reading);
    if (!record) {
      const bool login = is_login_failure_kind(record.error().kind());
      // `login` is worked out on the line before because the error is moved here.
      failure = FileInfoError(std::move(record).error()).context(login ? kReadingNodeBlock : kInvalidNodeInFilteredSize);
      break;
    }
    // Checked before the child is spawned, so a record naming another parent is not counted under
    // this directory.
    auto belongs = state::check_node_parent_matches(record->parent, child, id, detector);
    if (!belongs) {
      failure = FileInfoError(std::move(belongs).error()).context(kInvalidHierarchyInFilteredSize);
      break;
    }
    children.spawn(spawn_filtered_size_step(*record, child, path, tree, repository, flags, decided.position));
    child = record->sibling;
  }
  // Runs after a break as well: steps already spawned must be collected before this frame ends.
  co_await drain_size_steps(children, total, failure);
  // One failure discards the partial total, so a caller does not get a size that leaves out a
  // subtree.
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return total;
}

}  // namespace

asio::awaitable<Size> calculate_filtered_size(state::Node node, state::NodeId id, VosselPath path, MeasuredTree tree,
                                              repository::SharedRepository repository, std::uint16_t walk_flags,
                                              filter::FilterPosition parent, bool filtered) {
  // With filtering off the result is 0 without reading the tree, so 0 alone does not mean that the
  // filter held everything back.
  if (!filtered) co_return 0;
  // Logged once per call, since the recursion enters walk_filtered_size directly.
  VOSSEL_LOG(base::kLogInfo, kInfoLogTarget, "Calculating filtered size");
  auto step = walk_filtered_size(node, id, std::move(path), std::move(tree), std::move(repository), walk_flags, parent);
  co_return co_await std::move(step);
}

}  // namespace vossel::file_ops
