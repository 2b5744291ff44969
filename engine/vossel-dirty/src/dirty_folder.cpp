/*
 * Compares one working folder with the revision and marked trees and hands each difference it may
 * mark to `update_dirty_marks`. The first pass goes over what the disk lists; the second goes over
 * the revision's children and takes those the listing did not name as gone. The name hashes in
 * `seen` join the two, so the listing has to be read to its end before the second pass, and a
 * listing error ends the call. If the revision has no such folder, the second pass is left out.
 */
#include "vossel/dirty/dirty_folder.hpp"

#include <algorithm>
#include "message_text.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "dirty_common.hpp"
#include "vossel/dirty/dirty_carry.hpp"
#include "vossel/dirty/dirty_resolve.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/provider_paths.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::dirty {

using detail::kBothSets;
using detail::kTrackedSets;
using detail::observed_from_metadata;

namespace {

// A listed entry as the provider describes a path: a symbolic link counts as
// nothing, as it does for a single path. An entry whose status the listing
// could not read is asked for again by path (see below).
ObservedEntry observed_from_listing(const io::DirectoryEntry& entry) {
  ObservedEntry out;
  // Both cases return an entry that is neither file nor directory. The caller tells them apart by
  // the same two fields and asks again only for the unread status.
  if (entry.is_symlink || !entry.status) return out;
  return observed_from_metadata(working_copy::path_metadata_from_status(*entry.status));
}

asio::awaitable<StateResult<io::DirectoryStream>> open_working_folder(
    std::shared_ptr<working_copy::FilesystemOperation> operation, const PathValue& path) {
  auto opened = co_await working_copy::provider_open_dir(std::move(operation), path);
  if (!opened)
    co_return std::unexpected(state::StateErrorSet(std::move(opened).error())
                                  .context(fill_message("Failed to read directory {}", path::path_ref_as_str(path))));
  co_return std::move(opened->stream);
}

}  // namespace

asio::awaitable<StateResult<void>> mark_directory_entries_dirty(std::shared_ptr<DirtyRunContext> context,
                                                                NodePair folder, PathValue path,
                                                                filter::FilterPosition position) {
  auto listing = co_await open_working_folder(context->working->operation, path);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  // Read once, so all entries of the folder are decided under the same setting.
  const bool filter_switch = dirty_filter_switch();
  const filter::RepositoryFilter& filter = *context->working->filter;
  const bool revision_holds = folder.revision != INVALID_NODE;
  std::vector<std::uint64_t> seen;

  // Entries of the working folder.
  for (;;) {
    auto item = co_await listing->next_entry();
    // No item means the end of the listing, while an item may still hold an error. Stopping on
    // that error matters: entries not yet listed would otherwise look deleted in the second pass.
    if (!item) break;
    if (!*item)
      co_return std::unexpected(state::StateErrorSet(working_copy::make_provider_error_from_display(item->error()))
                                    .context("Failed to read directory entry"));
    const io::DirectoryEntry& entry = **item;
    // A name that is not text can be neither a node name nor a reported path.
    if (!error_set::is_valid_utf8(entry.name))
      co_return std::unexpected(
          state::StateErrorSet(error_set::FilesystemProviderError::internal("A directory entry names what is not text"))
              .context("Failed to read directory entry"));
    if (state::is_engine_folder_component(entry.name)) continue;
    // Recorded before the filter has its say, so an entry that is filtered out below is still
    // known to exist and is not taken for a deleted one.
    if (revision_holds) seen.push_back(state::hash_node_name(entry.name));
    PathValue entry_path = path::new_shared_path_pair(path::vossel_path_join_child(path, entry.name));
    const NodePair pair = co_await lookup_child_pair(*context, folder, entry.name);
    ObservedEntry working = observed_from_listing(entry);
    if (!entry.is_symlink && !entry.status) {
      // Only an entry gone since the listing is absent; one that cannot be
      // read must not pass for a deleted file.
      auto described = error_set::add_context<state::StateErrorSet>(
          co_await working_copy::provider_path_metadata(context->working->operation, entry_path),
          "Failed to read directory entry");
      if (!described) co_return std::unexpected(std::move(described).error());
      working = observed_from_metadata(*described);
    }
    const bool is_dir = working.kind == ObservedEntry::Kind::Directory;

    std::uint8_t flags = kBothSets;
    // A first try with both rule sets. If they turn the path away but the trees hold it, it is
    // decided again with the ignore set unable to refuse it: a tracked "build/a.txt" is still
    // marked under an ignore rule for "build", while an untracked one is left alone.
    if (!filter_switch && filter::filter_admits_path(filter, position, entry_path, is_dir, kBothSets, true).decision !=
                              filter::kFilterAdmitted) {
      auto tracked = co_await path_is_tracked(*context, pair, is_dir ? TrackedKind::Folder : TrackedKind::File);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      if (*tracked) flags = kTrackedSets;
    }
    // An empty result leaves the entry and whatever lies below it unmarked.
    const auto decided = decide_present_entry(filter, position, entry_path, is_dir, filter_switch, flags);
    if (!decided) continue;

    DirtyDecision decision;
    decision.pair = pair;
    decision.marked_node = co_await read_node_or_none(*context->marked, *context->access, pair.marked);
    decision.working = working;
    decision.path = std::move(entry_path);
    decision.start_folder = folder.marked;
    decision.position = *decided;
    if (auto marked = co_await update_dirty_marks(context, std::move(decision)); !marked) co_return marked;
  }
  if (!revision_holds) co_return StateResult<void>{};

  // Children of the revision folder that the working folder no longer holds.
  std::sort(seen.begin(), seen.end());
  // Records only: the named walk passes over a child whose name is damaged,
  // which would leave a gone child unmarked and the run successful.
  auto walk = co_await state::open_child_record_walk(*context->revision, *context->access, folder.revision);
  if (!walk) co_return std::unexpected(std::move(walk).error().context("Failed to get directory children"));
  for (;;) {
    auto next = co_await state::next_child_record(*walk);
    if (!next) co_return std::unexpected(std::move(next).error().context("Failed to get directory children"));
    if (!*next) break;
    const state::WalkChild& child = **next;
    auto name = co_await state::read_node_name(*context->revision, *context->access, child.id);
    if (!name) co_return std::unexpected(std::move(name).error().context("Failed to get child name"));
    // A stored name that is no usable path component names nothing on disk to compare.
    if (!*name) continue;
    // The stored hash is compared with those made by `hash_node_name` from the listed names, so a
    // match means the child is still on disk and was dealt with in the first pass.
    if (std::binary_search(seen.begin(), seen.end(), child.node.name_hash)) continue;
    PathValue child_path = path::new_shared_path_pair(path::vossel_path_join_child(path, **name));
    // A link child is not a file and so goes to the filter as a folder.
    const bool child_folder = !child.node.is_file();
    // Only the view set is asked. An ignore rule must not hide the loss of a path the revision
    // holds, while a path outside the view is not reported as deleted just because it is not on
    // disk.
    const auto step = filter::filter_admits_path(filter, position, child_path, child_folder, filter::kFilterViewSet, true);
    if (step.decision != filter::kFilterAdmitted) continue;
    const NodeId in_marked = co_await find_child_or_none(*context->marked, *context->access, folder.marked, **name);
    // The marked tree may hold the same node id at another place. If "a/x.txt" was moved to
    // "b/x.txt" there, the revision still lists it under "a", but the node is live under "b" and
    // must not be marked as deleted.
    if (in_marked == INVALID_NODE) {
      const std::uint32_t kind = child.node.is_file()   ? DirtyCarryMove::File
                                 : child.node.is_link() ? DirtyCarryMove::Link
                                                        : DirtyCarryMove::Folder;
      auto elsewhere = co_await node_is_live_with_kind(*context->marked, *context->access, child.id, kind);
      if (!elsewhere)
        co_return std::unexpected(std::move(elsewhere).error().context("Failed to read a node the staged tree may hold elsewhere"));
      if (*elsewhere) continue;
    }
    const NodePair pair = co_await lookup_child_pair(*context, folder, **name);
    // `working` keeps its default here, which is how `update_dirty_marks` learns that nothing is
    // on disk at this path.
    DirtyDecision decision;
    decision.pair = pair;
    decision.marked_node = co_await read_node_or_none(*context->marked, *context->access, pair.marked);
    decision.path = std::move(child_path);
    decision.start_folder = folder.marked;
    decision.position = step.position;
    // The first error ends the call; marks set for earlier children stay in the marked state.
    if (auto marked = co_await update_dirty_marks(context, std::move(decision)); !marked) co_return marked;
  }
  co_return StateResult<void>{};
}

}  // namespace vossel::dirty
