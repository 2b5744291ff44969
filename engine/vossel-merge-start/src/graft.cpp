// The graft phase of a merge.

#include <asio/this_coro.hpp>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/merge_start/graft.hpp"
#include "vossel/merge_start/merge_metadata.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/stage/restore_path.hpp"
#include "vossel/stage/staging_run.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::merge_start {

namespace {

// Brings each grafted subtree of the staged state in line with the merge source. One task per
// graft diffs the staged subtree against the source's and replays the differences: links that
// leave are unregistered, nodes are added, moved or overwritten with their metadata, and deletes
// are marked last. All tasks edit the same staged state, so an overwrite checks its node again
// under the block's lock. Touched nodes and the folders above them carry merge flags. The phase
// joins every task before it returns, and edits made before a failure are not undone here.
constexpr std::uint16_t kDiscardedBit = 0x8000;
constexpr std::uint16_t kAddedNodeKeptFlags = 0x8007;
constexpr std::uint16_t kAdoptedAdd = state::node_flags::StagedAdd | state::node_flags::StagedMerge;
constexpr std::uint16_t kAdoptedDelete = state::node_flags::StagedDelete | state::node_flags::StagedMerge;

// Flags a node that already exists in the staged state. Added nodes get their own flags in the
// record they are attached with, so for them only the folders above pass through here.
asio::awaitable<MergeResult<void>> mark_adopted(state::State& staged, const state::StoreAccess& access,
                                                state::NodeId node, std::uint16_t bits, const char* context) {
  state::MarkRequest request;
  request.node = node;
  request.staged = state::MarkPart{bits, false};
  auto marked = co_await state::mark_node_and_ancestors(staged, access, request);
  if (!marked) co_return std::unexpected(MergeError(std::move(marked).error()).context(context));
  co_return MergeResult<void>{};
}

// Splits at the last slash: "a/b/c" gives "a/b" and "c", while "c" gives an empty parent, which
// staged_node_at takes as the root.
std::pair<std::string, std::string> split_last(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Resolves a path to a staged node. A path that is not there, reported either as NodeNotFound or
// as INVALID_NODE, becomes an internal error with the text `missing`; other lookup failures keep
// their cause and gain `context`.
asio::awaitable<MergeResult<state::NodeId>> staged_node_at(state::State& staged, const state::StoreAccess& access,
                                                          const std::string& path, const char* context,
                                                          const char* missing) {
  if (path.empty()) co_return state::ROOT_NODE;
  auto found = co_await state::find_node_by_path(staged, access, path, state::LinkOpener{});
  if (!found) {
    if (found.error().is<error_set::NodeNotFound>()) co_return std::unexpected(MergeError::internal(missing));
    co_return std::unexpected(MergeError(std::move(found).error()).context(context));
  }
  if (found->node == state::INVALID_NODE) co_return std::unexpected(MergeError::internal(missing));
  co_return found->node;
}

// The staged state's link registry names `target` for the source's link,
// as a realized link is recorded: with the incoming entry's branch, an
// entry of another repository at the node dropped, and the log lines and
// failure texts of that step.
asio::awaitable<MergeResult<void>> register_adopted_link(const state::StoreAccess& access, state::State& staged,
                                                         const state::NodeChange& change, const state::Node& source,
                                                         state::NodeId target) {
  // The registry step wants a tally, but its counts are dropped here; the graft keeps its own.
  stage::StagingTally tally;
  const stage::RestoreTarget registry{staged, access, nullptr, {}, tally, nullptr};
  auto registered =
      co_await realize::update_link_registry_for_node(registry, change, source, target, change.to.mapping.path);
  if (!registered) co_return std::unexpected(MergeError(std::move(registered).error()));
  co_return MergeResult<void>{};
}

}  // namespace

// Gives an existing staged node the source's content while its place, name and node id stay. For
// two links the pin goes through update_node_in_place; otherwise size, mode and address are
// written straight into the block. The StagedMerge mark follows in both cases.
asio::awaitable<MergeResult<void>> overwrite_grafted_node(const state::StoreAccess& access, state::State& staged,
                                                          state::NodeId target, const state::Node& source) {
  const std::uint32_t index = state::block_index_of(target);
  auto block = co_await state::get_state_node_block(staged, access, index);
  if (!block) co_return std::unexpected(MergeError(std::move(block).error()).context("loading graft overwrite block"));
  const std::uint32_t slot = state::slot_of(target);
  // This snapshot identifies the node; the write below compares against it.
  const state::Node before = (*block)->read_node(slot);
  // A link keeps being a link: it takes the source's pin and start node.
  const bool repin = before.is_link() && source.is_link();
  if (repin) {
    state::LinkTargetUpdate update;
    update.child = source.child;
    update.address = source.address;
    auto repinned = state::update_node_in_place(staged, *block, target, update);
    if (!repinned) co_return std::unexpected(MergeError(std::move(repinned).error()).context("repinning grafted link"));
  }
  // A repinned link needs this second write only when its size or mode differs. Any other node
  // always takes it, because its address is set nowhere else.
  if (!repin || before.size != source.size || before.mode != source.mode) {
    bool written = false;
    {
      // The inner scope releases the lock before the block is queued and before the next co_await,
      // so the coroutine never suspends while holding it.
      std::unique_lock guard((*block)->lock);
      state::Node now = (*block)->content.image.node(slot);
      // Another graft task may have changed the block since the snapshot. The slot is written only
      // if it still holds a live node with the same parent and name hash; otherwise the graft
      // fails instead of overwriting some other node.
      if ((now.flags & kDiscardedBit) == 0 && now.parent == before.parent && now.name_hash == before.name_hash) {
        now.size = source.size;
        now.mode = source.mode;
        // A repinned link already has its new address in `now`, which was read after the update.
        if (!repin) now.address = source.address;
        (*block)->content.image.set_node(slot, now);
        (*block)->content.touch();
        written = true;
      }
    }
    if (!written) co_return std::unexpected(MergeError::internal("Grafted node changed while it was overwritten"));
    // Queued whatever the block's dirty flag says: the write above has set it.
    state::queue_dirty_node_block(staged, *block, index);
  }
  co_return co_await mark_adopted(staged, access, target, state::node_flags::StagedMerge, "staging grafted node");
}

// Walks from `start` up to the root and marks each folder, including `start` itself. It ends early
// at a folder that is already marked and then leaves the levels above it, root included, as they
// are.
asio::awaitable<MergeResult<void>> stage_adopted_node_ancestors(const state::StoreAccess& access, state::State& staged,
                                                                state::NodeId start) {
  state::NodeId at = start;
  while (at != state::ROOT_NODE) {
    auto node = co_await state::read_state_node(staged, access, at);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("resolving adopted node ancestor"));
    // After "a" is added, adding "a/b" starts here at "a", which carries StagedMerge from its
    // record, so the walk ends at once; the folders above "a" were handled when "a" itself was
    // added.
    if ((node->flags & state::node_flags::StagedMerge) == state::node_flags::StagedMerge) co_return MergeResult<void>{};
    auto marked = co_await mark_adopted(staged, access, at, state::node_flags::StagedMerge, "staging adopted node ancestor");
    if (!marked) co_return marked;
    at = node->parent;
  }
  // The root gets the flag Staged, not StagedMerge as the folders below it do.
  co_return co_await mark_adopted(staged, access, state::ROOT_NODE, state::node_flags::Staged,
                                  "staging adopted node ancestor");
}

// Returns how many differences were applied. With two overwrites, one add, one move and one delete
// the result is 5, although the move touches two nodes.
asio::awaitable<MergeResult<std::uint64_t>> graft_adopted_subtree(const state::StoreAccess& access,
                                                                  state::State& staged, const state::NodeChange& graft) {
  const std::string path(naming_path(graft));
  auto at = co_await staged_node_at(staged, access, path, "resolving graft path", "Invalid graft path");
  if (!at) co_return std::unexpected(std::move(at).error());
  // Both are dereferenced below, for the diff and for each metadata copy, so a graft without them
  // is refused before any edit.
  if (!graft.to.mapping.state || !graft.to.mapping.repository)
    co_return std::unexpected(MergeError::internal("Invalid graft path"));

  // The staged state's subtree against the source's, below the graft.
  auto staged_shared = std::shared_ptr<state::State>(&staged, [](state::State*) {});
  // The direction gives the actions their meaning: `from` is the staged state and `to` the source,
  // so an Add is a node the staged subtree lacks and a Delete one that only it has.
  diff::StateDiffRequest request;
  request.from = {std::make_shared<const state::StoreAccess>(access), staged_shared};
  request.to = {graft.to.mapping.repository->access, graft.to.mapping.state};
  request.below = state::PathValue::from_display(path);
  auto stream = co_await diff::start_state_diff(std::move(request));
  // The whole diff is collected before the first edit, because its `from` side is the very state
  // that is edited below.
  auto changes = co_await state::collect_state_diff_stream(stream);
  if (!changes) co_return std::unexpected(MergeError(std::move(changes).error()).context("diffing the adopted subtree"));
  state::sort_change_records(*changes);
  state::pair_changes_by_content(*changes);

  std::uint64_t modified = 0, added = 0, moved = 0, deleted = 0;
  // Links that leave their place (deleted, or moved away) lose their entry
  // before any link is registered at a new one.
  for (const auto& change : *changes) {
    const bool leaves = change.action == state::change_action::Delete ||
                        (change.action == state::change_action::Move &&
                         !path::path_ref_as_str(change.from.mapping.path).empty());
    if (!leaves || (change.from.flags & state::node_flags::Link) == 0) continue;
    state::RepositoryId linked{};
    // For a link, 16 bytes of the address starting at offset 32 are taken as the linked
    // repository's id. The entry is removed by that id together with the node, so the same
    // repository linked at another node is not what is asked for.
    std::copy_n(change.from.address.begin() + 32, 16, linked.begin());
    auto removed = co_await state::remove_state_link(staged, access, linked, change.from.mapping.node);
    // An entry that is already gone is no error.
    if (!removed && !removed.error().is<error_set::LinkNotFound>())
      co_return std::unexpected(MergeError(std::move(removed).error()).context("removing adopted link"));
  }
  // A move's old place is marked like a delete but counts as the move alone.
  std::vector<state::NodeId> deletes;
  std::vector<state::NodeId> moved_away;
  for (const auto& change : *changes) {
    // Deletes are only collected in this loop and marked once every add, move and overwrite has
    // succeeded.
    if (change.action == state::change_action::Delete) {
      deletes.push_back(change.from.mapping.node);
      continue;
    }
    auto source = co_await state::read_change_state_node(change.to);
    if (!source) co_return std::unexpected(MergeError(std::move(source).error()).context("resolving adopted node"));
    const std::string to_path(path::path_ref_as_str(change.to.mapping.path));
    // A Move with an empty old path does not count as a move here and takes the overwrite branch.
    const bool real_move = change.action == state::change_action::Move && !path::path_ref_as_str(change.from.mapping.path).empty();
    // Holds for an overwrite; an add or a move replaces it with the id of the newly attached node,
    // which the link registration needs.
    state::NodeId target = change.from.mapping.node;
    if (change.action == state::change_action::Add || real_move) {
      if (real_move) {
        // The node leaves its old place as a staged delete; its content
        // lands at the new one.
        moved_away.push_back(change.from.mapping.node);
        ++moved;
      } else {
        ++added;
      }
      const auto [parent_path, name] = split_last(to_path);
      // The parent is looked up in the staged state as edited so far, so a new folder must have
      // been attached before the nodes inside it.
      auto parent = co_await staged_node_at(staged, access, parent_path, "resolving adopted node parent",
                                            "Invalid adopted node parent");
      if (!parent) co_return std::unexpected(std::move(parent).error());
      state::Node record;
      record.mode = source->mode;
      record.name_hash = source->name_hash;
      record.size = source->size;
      record.address = source->address;
      // Only source flags inside the mask survive, then the staged bits are set: source flags
      // 0x0013 leave 0x0003, to which StagedAdd and StagedMerge are added.
      record.flags = static_cast<std::uint16_t>((source->flags & kAddedNodeKeptFlags) | kAdoptedAdd);
      // A link's start node inside its repository goes with it.
      if (source->is_link()) record.child = source->child;
      auto attached = co_await state::attach_child_node(staged, access, *parent, record, name);
      if (!attached)
        co_return std::unexpected(
            MergeError(std::move(attached).error()).context(real_move ? "relinking adopted move" : "adding adopted node"));
      target = *attached;
      // The new node carries its flags already, so marking begins at its parent.
      auto ancestors = co_await stage_adopted_node_ancestors(access, staged, *parent);
      if (!ancestors) co_return std::unexpected(std::move(ancestors).error());
    } else {
      ++modified;
      auto written = co_await overwrite_grafted_node(access, staged, change.from.mapping.node, *source);
      if (!written) co_return std::unexpected(std::move(written).error());
    }
    // Done for overwritten links as well as new ones, since the registry must follow a changed pin
    // too.
    if (source->is_link()) {
      auto registered = co_await register_adopted_link(access, staged, change, *source, target);
      if (!registered) co_return std::unexpected(std::move(registered).error().context("registering adopted link"));
    }
    const MetadataBlockContexts grafted{"deserializing grafted source metadata block",
                                        "deserializing grafted staged metadata block"};
    // Runs for every change except deletes, and reads the source's metadata at the new path, also
    // for a move.
    auto metadata = co_await copy_node_metadata_to_staged(access, *change.to.mapping.state, staged, to_path, grafted);
    if (!metadata) co_return std::unexpected(std::move(metadata).error());
  }
  for (const state::NodeId node : deletes) {
    auto marked = co_await mark_adopted(staged, access, node, kAdoptedDelete, "staging adopted delete");
    if (!marked) co_return std::unexpected(std::move(marked).error());
    ++deleted;
  }
  // Not added to `deleted`, because `moved` has counted these nodes.
  for (const state::NodeId node : moved_away) {
    auto marked = co_await mark_adopted(staged, access, node, kAdoptedDelete, "staging adopted delete");
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  co_return modified + added + moved + deleted;
}

namespace {

using GraftTasks = state::TaskGroup<MergeResult<std::uint64_t>>;

// The task owns its copy of the graft; the store access and the staged
// state outlive every task, since the phase joins them all.
asio::awaitable<MergeResult<std::uint64_t>> run_graft_task(const state::StoreAccess& access, state::State& staged,
                                                           state::NodeChange graft) {
  co_return co_await graft_adopted_subtree(access, staged, graft);
}

}  // namespace

// Runs all grafts side by side and returns the sum of their counts. Without grafts it returns 0
// and logs nothing.
asio::awaitable<MergeResult<std::uint64_t>> graft_out_of_view_subtrees(const state::StoreAccess& access,
                                                                       state::State& staged,
                                                                       const state::ChangeList& grafts) {
  if (grafts.empty()) co_return std::uint64_t{0};
  GraftTasks tasks(co_await asio::this_coro::executor);
  for (const auto& graft : grafts) tasks.spawn(run_graft_task(access, staged, graft));
  // Joined in completion order; the first error to end is the phase's.
  std::uint64_t total = 0;
  std::optional<MergeError> first;
  // Draining goes on after an error, because the remaining tasks still hold references to `access`
  // and `staged`; returning early could leave them dangling.
  while (auto done = co_await tasks.next()) {
    // Three levels are unpacked: `*done` tells whether the task produced a result at all, `**done`
    // whether the graft succeeded, and `***done` is its count.
    if (!*done) {
      if (!first)
        first = MergeError::internal(done->fault.empty() ? "task ended without a result" : done->fault)
                    .context("Graft task failed");
    } else if (!**done) {
      if (!first) first = std::move(**done).error();
    } else {
      total += ***done;
    }
  }
  // One failed graft fails the phase, and the counts of those that succeeded are dropped.
  if (first) co_return std::unexpected(std::move(*first));
  VOSSEL_LOG(base::kLogWarn, kMergeLogTarget,
             "Grafted " + std::to_string(grafts.size()) + " out-of-view subtrees, " + std::to_string(total) +
                 " nodes touched");
  co_return total;
}

}  // namespace vossel::merge_start
