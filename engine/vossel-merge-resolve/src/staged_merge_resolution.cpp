/*
 * Settles staged merge paths to one side of the merge in progress. Each given path is first routed
 * either to the repository itself or to its links, and folders are then expanded into the merge
 * entries and links below them. Link resolutions are prepared before the mount checks and applied
 * after them, so a refused mount change leaves them unapplied. The repository's own entries are
 * restored last, and the staged state is stored before the staged anchor is moved to it. Both
 * routes work on the same staged state and merge context.
 */
#include "vossel/merge_resolve/staged_merge_resolution.hpp"

#include <filesystem>

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/merge_resolve/tree_containment.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/log_label.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

using error_set::StageError;

namespace {

// The merge, cherry-pick and revert bits of a state header's flags.
constexpr std::uint32_t kMergeInProgressBits = 0x04 | 0x08 | 0x10;

// The caller's path relative to the working tree: none outside it, with a
// refused component ("..", the engine folder), or reached through a link
// that leads out of it.
std::optional<std::string> relative_path(const repository::Repository& repository, TreeContainment& containment,
                                         const std::string& user) {
  auto relative =
      path::relativize_path_under_root(repository.working_tree.string(), user, path::RootCaseRule::Exact);
  if (!relative) return std::nullopt;
  std::string out(path::path_ref_as_str(*relative));
  // entry_stays follows only the folders above the entry, so a path that is itself a link is still
  // accepted.
  if (!containment.entry_stays(out)) return std::nullopt;
  return out;
}

// A link mount cannot be settled path by path, so the error hands the user the command that leaves
// the merge.
StageError mount_type_change(const std::string& mount, const std::string& abort_command) {
  return StageError::internal("resolving a link mount type change at " + mount + " - abort with `" + abort_command +
                              "`");
}

}  // namespace

// The empty path stands for the root and overlaps everything. Otherwise one path has to be the
// other or lie below it by whole components: "lib" and "lib/f" overlap, while "lib" and "library"
// do not, as the character after the shared prefix is "y" and not a slash.
bool paths_overlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  const auto below = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return below(a, b) || below(b, a);
}

// Paths that cannot be used are reported as ignored and do not fail the call, so a request made up
// of such paths still ends in success. Errors in reading states, in links or in the restore end
// the call at once.
asio::awaitable<ResolveResult<void>> resolve_staged_merge_paths(StagedMergeResolve request) {
  const repository::Repository& repository = *request.repository;
  const state::StoreAccess& access = *repository.access;
  stage::emit_stage_request_count(request.paths.size());

  auto anchor = co_await repository::load_current_anchor_id(repository);
  if (!anchor)
    co_return std::unexpected(
        StageError(std::move(anchor).error()).context("Failed to deserialize current revision anchor"));
  auto current = co_await state::open_state_header(access, anchor->anchor);
  if (!current)
    co_return std::unexpected(StageError(std::move(current).error()).context("Failed to deserialize revision state"));
  // With no staged state the current one stands in, so the merge check below still has a header to
  // read.
  state::SharedState staged = *current;
  // An unreadable staged anchor leaves the current state standing for the
  // staged one; a staged state named but unreadable is a failure.
  if (auto staged_id = co_await repository.staged_anchor->load(); staged_id && *staged_id) {
    if (auto address = repository::copy_optional_hash_pair(anchor->anchor, **staged_id)) {
      auto opened = co_await state::open_state_header(access, *address);
      if (!opened)
        co_return std::unexpected(StageError(std::move(opened).error()).context("Failed to deserialize revision state"));
      staged = std::move(*opened);
    }
  }
  // Tested before any path is looked at, so that outside a merge the call fails even for an empty
  // path list.
  if ((staged->header().flags & kMergeInProgressBits) == 0)
    co_return std::unexpected(StageError::internal("No merge in progress"));
  auto context = new_merge_link_context(repository.access, staged);
  const std::uint8_t side = side_selector(request.side, merge_kind_of(staged->header()));

  TreeContainment containment(repository.working_tree);
  // Which paths the repository settles itself and which its links do.
  std::vector<std::string> parent_paths;
  std::vector<LinkResolveRequest> link_paths;
  for (const std::string& user : request.paths) {
    // Without a root every path would read as outside the tree and be
    // skipped, which would report a call that did nothing as a success.
    if (repository.working_tree.empty())
      co_return std::unexpected(StageError::internal("repository context has no working-tree path"));
    auto relative = relative_path(repository, containment, user);
    if (!relative) {
      // Unusable paths go to the parent list as well, because the loop over that list is what
      // reports them as ignored.
      parent_paths.push_back(user);
      continue;
    }
    auto found = co_await state::find_node_by_path(*staged, access, *relative, request.staging->open_link);
    if (!found) {
      // A lookup that fails for another reason than a missing node is left to the link route. The
      // parent loop relies on this split and treats such an error there as an internal failure.
      if (found.error().is<error_set::NodeNotFound>()) {
        parent_paths.push_back(user);
      } else {
        link_paths.push_back({user, *relative});
      }
      continue;
    }
    // An invalid node is no link, so it takes the parent route and is reported there. A valid node
    // belongs to a link when its repository id differs from this one's.
    if (found->node == state::INVALID_NODE || found->repository == repository.id()) {
      parent_paths.push_back(user);
    } else {
      link_paths.push_back({user, *relative});
    }
  }

  ParentResolve parent;
  parent.repository = &repository;
  parent.staging = request.staging;
  parent.staged = staged;
  parent.context = context;
  parent.side = side;
  // The callback holds containment by reference, so parent must not be used after this coroutine's
  // frame is gone. Sharing the object also shares its cached answers between both routes.
  parent.entry_stays = [&containment](const std::string& path) { return containment.entry_stays(path); };
  // With link paths only, the sides of the parent merge are not needed, and the restore and store
  // at the end of this function are not reached. An empty request takes this way too.
  if (parent_paths.empty()) {
    auto links = co_await resolve_link_merge_paths(std::move(link_paths), parent);
    if (!links) co_return std::unexpected(std::move(links).error());
    auto applied = co_await apply_link_merge_resolutions(std::move(*links), request.operation, parent);
    if (!applied) co_return std::unexpected(std::move(applied).error());
    co_return ResolveResult<void>{};
  }

  auto sides = co_await load_merge_sides(*context);
  if (!sides) co_return std::unexpected(std::move(sides).error());
  std::vector<std::string> resolved;
  for (const std::string& user : parent_paths) {
    auto relative = relative_path(repository, containment, user);
    if (!relative) {
      emit_invalid_path_ignored(user);
      VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget, "Ignoring invalid path: " + user);
      continue;
    }
    VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
               "User path [" + user + "] transformed to relative path [" + *relative + "] in repository " +
                   repository::repository_log_label(repository.name));
    // The lookup is repeated because the first loop kept only the user's spelling. Missing nodes
    // are reported here, and a node in another repository contradicts the routing above and fails
    // the call.
    auto found = co_await state::find_node_by_path(*staged, access, *relative, request.staging->open_link);
    if (!found || found->node == state::INVALID_NODE) {
      if (!found && !found.error().is<error_set::NodeNotFound>())
        co_return std::unexpected(
            StageError::internal("A path left to the parent repository resolves into a linked repository"));
      emit_invalid_path_ignored(user);
      VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
                 "Ignoring invalid path, does not exist in staged state: " + user);
      continue;
    }
    if (found->repository != repository.id())
      co_return std::unexpected(
          StageError::internal("A path left to the parent repository resolves into a linked repository"));
    auto node = error_set::add_context<StageError>(co_await state::read_state_node(*staged, access, found->node),
                                                   "Failed deserializing state node block");
    if (!node) co_return std::unexpected(std::move(node).error());
    if (node->is_file()) {
      // A file outside the merge is ignored with a notice, so naming an ordinary file does not
      // restore it to a side.
      if ((node->flags & state::node_flags::StagedMerge) == state::node_flags::StagedMerge) {
        resolved.push_back(*relative);
      } else {
        emit_invalid_path_ignored(user);
        VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget,
                   "Ignoring invalid path, node is not a staged merge: " + user);
      }
      continue;
    }
    MergeWalk walk;
    walk.access = repository.access;
    walk.state = staged;
    walk.directory_stands_for_itself = true;
    walk.position = WalkPosition::ParentRepository;
    walk.context = context;
    // A folder is replaced by what the walk finds below it: entries join the resolved list, and
    // links join the link paths collected earlier.
    auto collected = co_await collect_staged_merge_entries(walk, found->node, *relative);
    if (!collected) co_return std::unexpected(std::move(collected).error());
    // What a folder stands for is written too: an entry below a folder that
    // links out of the tree is ignored like a path given that way.
    for (auto& entry : collected->paths) {
      if (containment.entry_stays(entry)) {
        resolved.push_back(std::move(entry));
      } else {
        emit_invalid_path_ignored(entry);
        VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget, "Ignoring invalid path: " + entry);
      }
    }
    for (auto& link : collected->links) {
      // A link is checked with folder_stays because its own folder gets written into. For "a/lib"
      // entry_stays would test only "a" and miss a "lib" that leads out of the tree.
      if (containment.folder_stays(link.path)) {
        // No user path goes with this request, as the link was found by the walk and not named by
        // the caller.
        link_paths.push_back({std::nullopt, std::move(link.path)});
      } else {
        emit_invalid_path_ignored(link.path);
        VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget, "Ignoring invalid path: " + link.path);
      }
    }
  }

  auto links = co_await resolve_link_merge_paths(std::move(link_paths), parent);
  if (!links) co_return std::unexpected(std::move(links).error());

  // An entry whose kind changes where a link is mounted cannot be settled
  // path by path: the link's repository would have to go or come whole.
  const MergeSide& selected = selects_mine(side) ? sides->mine : sides->theirs;
  const MergeSide& other = selects_mine(side) ? sides->theirs : sides->mine;
  // Where the selected side mounts a link, an overlap in either direction is refused. For a mount
  // at "a/lib" that means "a", "a/lib", "a/lib/f" and the root.
  for (const std::string& mount : selected.mounts)
    for (const std::string& entry : resolved)
      if (paths_overlap(mount, entry)) co_return std::unexpected(mount_type_change(mount, context->abort_command));
  // Where only the other side has the mount, just an entry strictly above it is refused. With a
  // mount at "a/lib" the entry "a" or the root fails, while "a/lib" itself and "a/lib/f" may go
  // on.
  for (const std::string& mount : other.mounts)
    for (const std::string& entry : resolved)
      if (mount != entry && paths_overlap(mount, entry) && (entry.empty() || mount.starts_with(entry + "/")))
        co_return std::unexpected(mount_type_change(mount, context->abort_command));

  // From here on the call changes things, so every refusal that can be known beforehand has to
  // come earlier.
  auto applied = co_await apply_link_merge_resolutions(std::move(*links), request.operation, parent);
  if (!applied) co_return std::unexpected(std::move(applied).error());

  SelectedStateRestore run;
  run.repository = request.staging;
  run.operation = request.operation;
  run.staged = staged;
  run.target = selected.state;
  run.base = *current;
  // Tally and touched set are shared pointers, so what the restore records through a copy of run
  // is still seen by the snapshot below.
  run.tally = std::make_shared<stage::StagingTally>();
  run.touched = std::make_shared<stage::TouchedSet>();
  run.links = request.links;
  run.side = side;
  run.sides = *sides;
  auto restored = co_await restore_paths_to_selected_state(run, std::move(resolved));
  if (!restored) co_return restored;

  const auto counts = run.tally->snapshot();
  stage::emit_stage_tally(stage::kStageTallyEvent, counts);
  // With a zero in this slot the call succeeds here, after the tally event but without storing a
  // state or moving the anchor below.
  if (counts[8] == 0) co_return ResolveResult<void>{};
  auto stored = co_await state::store_state(*staged, access);
  if (!stored)
    co_return std::unexpected(StageError(std::move(stored).error()).context("Failed to serialize staged revision state"));
  auto call = storage::try_current_execution_context();
  // A dry run still stores the state and emits the event with its address, but leaves the staged
  // anchor where it was. Storing comes first so that the anchor never names a state that failed to
  // be written.
  if (!(call && call->dry_run)) {
    auto anchored = co_await repository::store_staged_anchor(repository, *stored);
    if (!anchored)
      co_return std::unexpected(StageError(std::move(anchored).error()).context("Failed to serialize staged anchor"));
  }
  stage::emit_staged_state_stored(repository.id(), *stored);
  co_return ResolveResult<void>{};
}

}  // namespace vossel::merge_resolve
