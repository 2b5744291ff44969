/*
 * Collects the entries a merge staged below a node, and finds the two sides that merge was made
 * from. collect_staged_merge_entries walks the staged tree depth first and joins the results of
 * the children, returning file paths, links and whether a conflict was seen. When it meets a
 * folder conflict it asks load_merge_sides, which opens both sides once and keeps them in the
 * shared MergeLinkContext. The sides come from the staged header: its base is mine, and
 * incoming_side_state finds the other according to the merge kind.
 */
#include "vossel/merge_resolve/merge_walk.hpp"

#include "vossel/error_set/context_steps.hpp"
#include "vossel/find/merge_state.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/store_handles/metadata_blob.hpp"
#include "vossel/state/node_cursor.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

namespace flags = state::node_flags;
using error_set::StageError;

namespace {

// All wanted bits must be set. The staged-merge masks share bits, a resolved node also carrying
// the conflict bits, so a test for nonzero would mix them up.
bool has(std::uint16_t node_flags, std::uint16_t wanted) { return (node_flags & wanted) == wanted; }

bool unresolved_conflict(std::uint16_t node_flags) {
  return has(node_flags, flags::StagedMergeConflict) && !has(node_flags, flags::StagedMergeResolved);
}

StageError mount_type_change(const std::string& path, std::string_view abort_command) {
  return StageError::internal("resolving a link mount type change at " + path + " - abort with `" +
                              std::string(abort_command) + "`");
}

asio::awaitable<ResolveResult<MergeSide>> open_side(const state::StoreAccess& access, const state::Hash32& address) {
  auto opened = error_set::add_context<StageError>(co_await state::open_state_header(access, address),
                                                   "Failed to deserialize revision state");
  if (!opened) co_return std::unexpected(std::move(opened).error());
  constexpr const char* kMounts = "Failed to collect the link mounts of the merge";
  auto links = error_set::add_context<StageError>(co_await state::get_state_data(**opened, access), kMounts);
  if (!links) co_return std::unexpected(std::move(links).error());
  MergeSide side{{}, *opened};
  for (const auto& link : *links) {
    auto path = error_set::add_context<StageError>(
        co_await state::get_state_node_path(**opened, access, link.local_node), kMounts);
    if (!path) co_return std::unexpected(std::move(path).error());
    // A link whose node no longer reaches the root mounts nothing; taken as
    // the empty path it would overlap every path of the merge.
    if (path->empty()) continue;
    side.mounts.push_back(std::move(*path));
  }
  co_return side;
}

constexpr const char* kSideState = "Failed to deserialize revision state";

}  // namespace

// A merge has its incoming state in the header. A cherry-pick or revert names a revision in its
// metadata instead: a cherry-pick takes that revision, a revert takes the one before it. Reverting
// R, whose base is P, therefore yields P, the content without R's change.
asio::awaitable<ResolveResult<state::Hash32>> incoming_side_state(const state::StoreAccess& access,
                                                                  const state::StateHeader& header) {
  const MergeKind kind = static_cast<MergeKind>(find::merge_kind_of_state(header));
  if (kind != MergeKind::CherryPick && kind != MergeKind::Revert) co_return header.second_state;
  auto blob = error_set::add_context<StageError>(co_await state::read_metadata_blob(access, header.revision_metadata),
                                                 kSideState);
  if (!blob) co_return std::unexpected(std::move(blob).error());
  const std::string_view key = kind == MergeKind::CherryPick ? "cherry-picked-from" : "reverted-from";
  auto named = store_handles::get_metadata_hash_value(*blob, key);
  if (!named) co_return std::unexpected(StageError(std::move(named).error()).context(kSideState));
  if (kind == MergeKind::CherryPick) co_return *named;
  auto reverted = error_set::add_context<StageError>(co_await state::open_state_header(access, *named), kSideState);
  if (!reverted) co_return std::unexpected(std::move(reverted).error());
  co_return (*reverted)->header().base_state;
}

MergeKind merge_kind_of(const state::StateHeader& header) {
  return static_cast<MergeKind>(find::merge_kind_of_state(header));
}

std::string_view abort_command_for(MergeKind kind) {
  switch (kind) {
    case MergeKind::CherryPick:
      return "vossel revision cherry-pick abort";
    case MergeKind::Revert:
      return "vossel revision revert abort";
    default:
      return "vossel branch merge abort";
  }
}

std::shared_ptr<MergeLinkContext> new_merge_link_context(std::shared_ptr<const state::StoreAccess> access,
                                                         state::SharedState staged) {
  auto context = std::make_shared<MergeLinkContext>();
  // Must come before `staged` is moved into the context below, as the header is read through it.
  context->abort_command = std::string(abort_command_for(merge_kind_of(staged->header())));
  context->access = std::move(access);
  context->staged = std::move(staged);
  return context;
}

asio::awaitable<ResolveResult<MergeSides>> load_merge_sides(MergeLinkContext& context) {
  // The lock is held while both sides are opened, so calls that arrive together load them once and
  // the later ones find `sides` filled. It is filled only after both opened; a failure leaves it
  // empty and the next call tries again. Taking the lock fails on cancellation.
  auto guard = co_await context.fill_lock.lock();
  if (!guard) co_return std::unexpected(StageError::internal("Cancelled while loading the sides of the merge"));
  if (context.sides) co_return *context.sides;
  const state::StateHeader header = context.staged->header();
  auto mine = co_await open_side(*context.access, header.base_state);
  if (!mine) co_return std::unexpected(std::move(mine).error());
  auto incoming = co_await incoming_side_state(*context.access, header);
  if (!incoming) co_return std::unexpected(std::move(incoming).error());
  auto theirs = co_await open_side(*context.access, *incoming);
  if (!theirs) co_return std::unexpected(std::move(theirs).error());
  context.sides = MergeSides{std::move(*mine), std::move(*theirs)};
  co_return *context.sides;
}

asio::awaitable<ResolveResult<MergeWalkResult>> collect_staged_merge_entries(const MergeWalk& walk, state::NodeId node,
                                                                              std::string path) {
  constexpr const char* kBlock = "Failed deserializing state node block";
  auto record = error_set::add_context<StageError>(co_await state::read_state_node(*walk.state, *walk.access, node),
                                                   kBlock);
  if (!record) co_return std::unexpected(std::move(record).error());
  const std::uint16_t f = record->flags;
  MergeWalkResult out;

  if (record->is_file()) {
    // By default a file counts whether its merge is clean, conflicted or resolved. With
    // `only_unresolved_conflicts` just the files still in conflict are taken.
    const bool taken = walk.only_unresolved_conflicts ? unresolved_conflict(f) : has(f, flags::StagedMerge);
    if (taken) {
      out.paths.push_back(std::move(path));
      out.conflict = has(f, flags::StagedMergeConflict);
    }
    co_return out;
  }

  // Files have returned above, so this concerns folders and links. An unresolved conflict on a
  // link is refused in both checked positions, on a folder only inside a linked repository or when
  // a side mounts a link there. WalkPosition::None skips these checks.
  if (walk.position != WalkPosition::None && unresolved_conflict(f)) {
    const std::string_view abort = walk.context->abort_command;
    if (record->is_link()) co_return std::unexpected(mount_type_change(path, abort));
    if (walk.position == WalkPosition::InsideLinkedRepository)
      co_return std::unexpected(StageError::internal("resolving the folder or link conflict at " + path +
                                                     " inside a linked repository - abort with `" +
                                                     std::string(abort) + "`"));
    // A folder in the staged state may be a link mount on one side, which is a change of type and
    // not an ordinary folder conflict. Only the sides' mounts show it, so they are loaded at this
    // point and not for each walk.
    auto sides = co_await load_merge_sides(*walk.context);
    if (!sides) co_return std::unexpected(std::move(sides).error());
    for (const MergeSide* side : {&sides->mine, &sides->theirs})
      for (const auto& mount : side->mounts)
        if (mount == path) co_return std::unexpected(mount_type_change(path, abort));
  }

  // The walk ends at a link and never descends: `child` and `address` are handed over for the
  // caller to open the linked repository with.
  if (record->is_link()) {
    // A linked repository's own links are its business, not this merge's.
    if (walk.position != WalkPosition::InsideLinkedRepository)
      out.links.push_back(StagedLinkEntry{std::move(path), record->child, record->address});
    co_return out;
  }

  auto children = error_set::add_context<StageError>(
      co_await state::open_named_child_walk(*walk.state, *walk.access, node), kBlock);
  if (!children) co_return std::unexpected(std::move(children).error());
  for (;;) {
    auto child = error_set::add_context<StageError>(co_await state::next_child_with_name(*children), kBlock);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!child->has_value()) break;
    // The root has an empty path, so its child "src" stays "src" instead of becoming "/src".
    std::string child_path = path.empty() ? (*child)->name : path + "/" + (*child)->name;
    auto below = co_await collect_staged_merge_entries(walk, (*child)->id, std::move(child_path));
    if (!below) co_return std::unexpected(std::move(below).error());
    for (auto& p : below->paths) out.paths.push_back(std::move(p));
    for (auto& l : below->links) out.links.push_back(std::move(l));
    out.conflict = out.conflict || below->conflict;
  }

  // A conflicted folder can replace the paths below it, but only if no child reported a conflict.
  // If "docs" is in conflict and "docs/a" is a plain staged merge, the result is just "docs"; if
  // "docs/a" is in conflict too, the child paths are kept. Setting `conflict` stops a conflicted
  // parent folder from replacing "docs" in turn. Links found below stay in the result either way.
  const bool counts_as_resolved = has(f, flags::StagedMergeResolved) && walk.only_unresolved_conflicts;
  if (walk.directory_stands_for_itself && has(f, flags::StagedMergeConflict) && !counts_as_resolved &&
      !out.conflict) {
    out.paths.assign(1, std::move(path));
    out.conflict = true;
  }
  co_return out;
}

}  // namespace vossel::merge_resolve
