/*
 * Records in the staged tree a move that has already happened on disk; it moves no file itself and
 * fails when the target is absent there. The checks come first, then the nodes for the source and
 * for whatever holds the target path are looked up, and after that the new parent is staged and
 * the tree is edited. Node ids link these steps, so the tree they were looked up in must be the
 * one that is edited. The tree is stored before the staged anchor is pointed at it.
 */
#include "vossel/file_calls/stage_move.hpp"

#include <utility>
#include <vector>

#include "path_staging.hpp"
#include "stage_log.hpp"
#include "vossel/dirty/staged_carry.hpp"
#include "vossel/error_set/stage_errors.hpp"
#include "vossel/file_calls/stage_layers.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/link/move_checks.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/log_label.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

using error_set::StageError;
using stage::StageResult;
namespace nf = state::node_flags;

constexpr std::string_view kReadNodeContext = "Failed deserializing state node block";
constexpr std::string_view kMarkContext = "Failed to mark node as staged";

// True when all bits of the mask are set, so a mask of several bits does not match on a part of
// them. The dirty test in moved_node_flags differs: there one bit of the mask is enough.
bool has_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// Taken from the node before it is relocated. The relocation passes new staged and dirty modes for
// the node, so the later steps use this copy to know what it was before the move.
struct MovedNodeFlags {
  bool directory = false;
  bool added = false;
  bool deleted = false;
  bool dirty = false;
};

// A directory is recognised by the absence of both the file and the link bit. Added and deleted
// each cover the staged and the dirty form, so a node that was found as new but not yet staged
// counts as added too.
MovedNodeFlags moved_node_flags(std::uint16_t flags) {
  return MovedNodeFlags{(flags & (nf::File | nf::Link)) == 0,
                        has_bits(flags, nf::StagedAdd) || has_bits(flags, nf::DirtyAdd),
                        has_bits(flags, nf::StagedDelete) || has_bits(flags, nf::DirtyDelete),
                        (flags & nf::Dirty) != 0};
}

// For "a/b/c.txt" this gives "c.txt", and a path without a slash comes back whole. The result is a
// view into the argument, which must outlive it.
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For "a/b/c.txt" this gives "a/b". A top-level path such as "c.txt" gives an empty view, which
// stands for the repository root.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Every node below a moved folder takes the folder's staged bits; a node
// whose delete is staged keeps it, so the move does not bring it back. In a
// folder that was itself deleted those deletes are the folder's, undone by
// the move: its contents move with it rather than being committed as gone.
asio::awaitable<StageResult<void>> mark_moved_subtree(state::State& state, const state::StoreAccess& access,
                                                      state::NodeId directory, std::uint16_t staged_bits,
                                                      bool directory_deleted) {
  // A worklist that grows while it is walked, hence the index: push_back may reallocate and would
  // invalidate iterators. The starting directory only seeds the list and is not marked here; its
  // own bits come from the relocation.
  std::vector<state::NodeId> queue{directory};
  for (std::size_t at = 0; at < queue.size(); ++at) {
    auto children = co_await state::collect_child_ids(state, access, queue[at], kNoLinks);
    if (!children) co_return std::unexpected(StageError(std::move(children).error()).context(kMarkContext));
    for (const state::NodeId child : *children) {
      auto node = co_await state::read_state_node(state, access, child);
      if (!node) co_return std::unexpected(StageError(std::move(node).error()).context(kMarkContext));
      // Skipping here also keeps the child out of the queue, so a folder with a staged delete
      // keeps its whole subtree as it was.
      if (!directory_deleted && has_bits(node->flags, nf::StagedDelete)) continue;
      auto marked = co_await state::mark_node_and_ancestors(
          state, access, state::MarkRequest{child, state::MarkPart{staged_bits, true}, std::nullopt, std::nullopt});
      if (!marked) co_return std::unexpected(StageError(std::move(marked).error()).context(kMarkContext));
      // Only directories are descended into. The flags are those read before the mark above; the
      // test looks just at the file and link bits.
      if ((node->flags & (nf::File | nf::Link)) == 0) queue.push_back(child);
    }
  }
  co_return StageResult<void>{};
}

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them across its suspensions.
// The request is counted before any check, so a refused move is counted as well.
asio::awaitable<StageResult<void>> stage_move_in_repository(repository::SharedRepository repository,
                                                            std::string from_path, std::string to_path) {
  // 1.
  stage::emit_stage_request_count(1);

  // 2. Both paths relative to the working tree.
  auto working_tree = require_working_tree_path(*repository);
  if (!working_tree) co_return std::unexpected(std::move(working_tree).error());
  const std::string& root = *working_tree;
  auto from_relative = error_set::invalid_path_into_stage_error(
      path::relativize_path_under_root(root, from_path, path::RootCaseRule::Exact), from_path);
  if (!from_relative) co_return std::unexpected(std::move(from_relative).error());
  auto to_relative = error_set::invalid_path_into_stage_error(
      path::relativize_path_under_root(root, to_path, path::RootCaseRule::Exact), to_path);
  if (!to_relative) co_return std::unexpected(std::move(to_relative).error());
  // The owned strings serve the text comparisons, lookups and messages; the typed relative path is
  // still needed for the filter, the disk query and the join below. An empty string means the
  // working tree root.
  const std::string from(path::path_ref_as_str(*from_relative));
  const std::string to(path::path_ref_as_str(*to_relative));

  // 3.
  log_stage_info(kFileStageLogTarget, [&] {
    return "Stage move " + from + " -> " + to + " in repository " + repository::repository_log_label(repository->name);
  });

  // 4.
  if (from == to) co_return std::unexpected(StageError::internal("Cannot move a path to itself"));
  // With from "a/b", the target "a/b/c" is refused because the character at index 3 is a slash,
  // while "a/bc" passes. An empty source is the root, which contains every possible target.
  if (from.empty() || (to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/'))
    co_return std::unexpected(StageError::internal("Cannot move a path into itself"));
  if (to.empty()) co_return std::unexpected(StageError::internal("Cannot move a path onto the repository root"));

  // 5.
  auto anchor = co_await repository::load_current_anchor_state(*repository);
  if (!anchor) co_return std::unexpected(StageError(std::move(anchor).error()));
  state::SharedState staged = anchor->staged ? anchor->staged : anchor->current;
  // The same id serves the staleness test here and the base set on the tree before it is stored,
  // so both refer to one revision.
  const state::Hash32 current_id = anchor->current_id;
  const state::StoreAccess& access = *repository->access;
  const auto provider = repository->record->provider;
  auto context = storage::try_current_execution_context();
  // Without an execution context the call counts as a real run. A dry run skips the carry below
  // and the anchor write at the end, but still goes through the checks and the tree edits.
  const bool dry_run = context && context->dry_run;
  // Stored as based on the current revision at the end, a staged tree built
  // on an older one would hand the next commit that revision's files.
  if (anchor->staged && !dry_run && dirty::staged_state_is_stale(*anchor->staged, current_id)) {
    auto carried = co_await working_copy::run_filesystem_operation(
        provider,
        [&](std::shared_ptr<working_copy::FilesystemOperation> operation)
            -> asio::awaitable<StageResult<state::SharedState>> {
          co_return co_await carry_stale_staged_state(*repository, std::move(operation), *anchor);
        });
    if (!carried) co_return std::unexpected(std::move(carried).error());
    // The replacement has to happen before the first lookup, since the node ids found below are
    // used with this tree.
    staged = std::move(*carried);
  }

  // 6-7. The node that moved: neither a link node nor a path inside a
  // linked repository (the lookup crosses links to tell).
  const state::LinkOpener open_link = state::local_store_link_opener(access.store);
  auto found = co_await link::check_move_path_outside_links(open_link, *staged, access, from);
  // A successful lookup without a node and a NodeNotFound error both mean that the source is
  // missing and give the same message. Other errors keep their cause and gain context.
  if (!found || state::is_no_node(*found)) {
    if (found || found.error().is<error_set::NodeNotFound>())
      co_return std::unexpected(StageError::internal("Path " + from + " does not exist in repository "));
    co_return std::unexpected(StageError(std::move(found).error()).context("looking up the move source " + from));
  }
  const state::NodeId moved = *found;
  auto moved_node = co_await state::read_state_node(*staged, access, moved);
  if (!moved_node) co_return std::unexpected(StageError(std::move(moved_node).error()).context(kReadNodeContext));
  const MovedNodeFlags flags = moved_node_flags(moved_node->flags);
  // A node that was itself an add stays an add at its new place: a new "a.txt" moved to "b.txt" is
  // staged as an added "b.txt", not as a move.
  const std::uint16_t staged_bits = flags.added ? nf::StagedAdd : nf::StagedMove;

  // 8. The target must be a path the repository keeps.
  if (!stage::staging_forced()) {
    // The filter judges the target path with the kind of the moved node. Forced staging skips this
    // check altogether.
    const auto step = filter::filter_admits_path(*repository->filter, filter::FilterPosition{}, *to_relative,
                                                 flags.directory, filter::kFilterIgnoreSet | filter::kFilterViewSet,
                                                 true);
    if (step.decision != filter::kFilterAdmitted) co_return std::unexpected(StageError::internal("Ignored path " + to));
  }

  // 9. A node that already holds the target path; the target and its
  // nearest existing ancestor must lie outside links.
  state::NodeId existing = state::INVALID_NODE;
  // This must run before the relocation, after which the target path would lead to the moved node
  // instead of the one it displaces.
  auto at_target = co_await link::find_move_destination_node(open_link, *staged, access, to);
  if (!at_target)
    co_return std::unexpected(StageError(std::move(at_target).error()).context("looking up the move target " + to));
  // The outer value is the lookup's success, the inner one the optional node. With nothing at the
  // target, existing stays INVALID_NODE and the delete step is skipped.
  if (*at_target) existing = **at_target;

  // 10-13. The new parent, staged from the working tree.
  auto tally = std::make_shared<stage::StagingTally>();
  auto new_parent = co_await working_copy::run_filesystem_operation(
      provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<StageResult<state::NodeId>> {
        // The disk decides whether the move can be recorded: the target must already be there, and
        // must be a directory exactly when the moved node is one.
        auto described = co_await working_copy::provider_path_metadata(operation, *to_relative);
        if (!described) co_return std::unexpected(StageError(std::move(described).error()).context("Failed to read the move target"));
        if (described->kind == working_copy::PathKind::Absent)
          co_return std::unexpected(StageError::internal("Path " + to + " does not exist in repository "));
        const bool on_disk_directory = described->kind == working_copy::PathKind::Directory;
        if (flags.directory && !on_disk_directory)
          co_return std::unexpected(StageError::internal("Cannot move a directory to a file"));
        if (!flags.directory && on_disk_directory)
          co_return std::unexpected(StageError::internal("Cannot move a file to a directory"));
        const std::string parent(parent_of(to));
        // The root itself places as the working tree, without a trailing '/'.
        auto placed = error_set::add_context<StageError>(
            path::join_repo_path_onto_base(path::vossel_path_value_parent(*to_relative), root),
            "placing the move target's parent below the root");
        if (!placed) co_return std::unexpected(std::move(placed).error());
        log_stage_info(kFileStageLogTarget, [&] { return "New parent node path: " + parent + "/ (" + *placed + ")"; });
        StageOptions options;
        options.case_change = kCaseChangeError;
        options.no_children = true;
        options.scan = 1;
        // The run shares the outer tally, so whatever staging the parent counts is reported
        // together with the move itself.
        const PathStagingRun run{make_staging_repository(*repository), operation, tally,
                                 std::make_shared<stage::TouchedSet>(), nullptr, nullptr, nullptr, nullptr};
        // Staging starts at the root node with the parent path still to walk, and works on the
        // same shared tree. The node id it returns can therefore be used for the relocation below.
        PathStagingTarget target{staged, repository->access, "", state::ROOT_NODE, parent};
        auto staged_parent = co_await stage_path_from(run, std::move(target), options);
        if (!staged_parent) co_return std::unexpected(std::move(staged_parent).error());
        co_return staged_parent->node;
      });
  if (!new_parent) co_return std::unexpected(std::move(new_parent).error());
  // No node for the parent means it was not staged, which is reported like a filtered target. The
  // root is let through explicitly, as it is a valid parent for a top-level target.
  if (state::is_no_node(*new_parent) && *new_parent != state::ROOT_NODE)
    co_return std::unexpected(StageError::internal("Ignored path " + to));

  // 14-15. Relocate under the new parent, with the new name when it changed.
  const std::string_view new_name = last_component(to);
  // Left empty when the last component is unchanged: "a/x.txt" to "b/x.txt" passes no name,
  // "a/x.txt" to "a/y.txt" passes "y.txt". The comparison is exact, so a change of case alone is a
  // rename.
  std::optional<std::string_view> rename;
  if (new_name != last_component(from)) rename = new_name;
  state::NodeFlagUpdate update;
  update.staged_bits = staged_bits;
  update.staged_mode = state::NodeFlagUpdate::ForceStaged;
  update.dirty_mode = state::NodeFlagUpdate::NoDirty;
  // On success the result is the folder the node was taken from, which step 18 needs because the
  // node itself no longer leads there.
  auto left = co_await state::relocate_node(*staged, access, moved, *new_parent, rename, update);
  if (!left) co_return std::unexpected(StageError(std::move(left).error()).context("Failed to move the node"));

  // 16. What held the target path before is gone.
  if (!state::is_no_node(existing) && existing != moved) {
    log_stage_info(kFileStageLogTarget,
                   [&] { return "Staging existing target node " + std::to_string(existing) + " as deleted"; });
    // The displaced node is addressed by its id, since the moved node now has the same path. The
    // condition above keeps the moved node from being deleted when both lookups gave the same one.
    auto deleted = co_await stage::stage_delete_subtree(*staged, access, existing, 0, *to_relative, *tally, nullptr);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
  }

  // 17. Marks at the new place.
  if (*new_parent != state::ROOT_NODE) {
    state::MarkRequest request{*new_parent, state::MarkPart{nf::Staged, false}, std::nullopt, std::nullopt};
    // A node that was dirty before the move passes that on to its new parents, since the
    // relocation was told not to keep it dirty.
    if (flags.dirty) request.dirty = state::MarkPart{nf::Dirty, false};
    auto marked = co_await state::mark_node_and_ancestors(*staged, access, request);
    if (!marked) co_return std::unexpected(StageError(std::move(marked).error()).context(kMarkContext));
  }
  if (flags.directory) {
    auto subtree = co_await mark_moved_subtree(*staged, access, moved, staged_bits, flags.deleted);
    if (!subtree) co_return std::unexpected(std::move(subtree).error());
  }

  // 18. The folder the node left.
  if (*left != state::ROOT_NODE && *left != *new_parent) {
    // A rename within one folder does not get here, because step 17 has already marked that
    // folder; the root is not marked in either step.
    auto old_parent = co_await state::read_state_node(*staged, access, *left);
    if (!old_parent) co_return std::unexpected(StageError(std::move(old_parent).error()).context(kReadNodeContext));
    bool committed = false;
    // One nonzero byte among the 32 of the address is enough. A folder whose address is all zero
    // is left without a mark.
    for (std::size_t i = 0; i < 32; ++i) committed = committed || old_parent->address[i] != 0;
    if (committed) {
      auto marked = co_await state::mark_node_and_ancestors(
          *staged, access, state::MarkRequest{*left, state::MarkPart{nf::Staged, false}, std::nullopt, std::nullopt});
      if (!marked) co_return std::unexpected(StageError(std::move(marked).error()).context("Failed to stage the directory the node left"));
    }
  }

  // 19.
  using Counter = stage::StagingTally::Counter;
  // The move counts once, whatever the folder holds: moving a folder of 50 files adds 1 to
  // DirectoriesMoved and nothing to FilesMoved. The snapshot is taken after this, so it also holds
  // the counts of the parent staging and the delete.
  tally->add(flags.directory ? (flags.added ? Counter::DirectoriesAdded : Counter::DirectoriesMoved)
                             : (flags.added ? Counter::FilesAdded : Counter::FilesMoved));
  stage::emit_stage_tally(stage::kStageTallyEvent, tally->snapshot());

  // 20-21. A staged tree begun on the current revision is stored as a
  // state of its own, based on that revision.
  state::base_state_on_reference(*staged, current_id);
  // The base is set before this call so that it is part of what gets stored.
  auto stored = co_await state::store_state(*staged, access);
  if (!stored) co_return std::unexpected(StageError(std::move(stored).error()).context("Failed to serialize staged revision state"));
  if (!dry_run) {
    // The anchor needs the id that storing returned, and this order means it never names a tree
    // whose store failed.
    auto anchored = co_await repository::store_staged_anchor(*repository, *stored);
    if (!anchored) co_return std::unexpected(StageError(std::move(anchored).error()).context("Failed to serialize staged anchor"));
  }
  stage::emit_staged_state_stored(repository->id(), *stored);
  co_return StageResult<void>{};
}

}  // namespace vossel::file
