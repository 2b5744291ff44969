/*
 * Aborts a merge that reached links, in one of three ways picked by abort_merge: across the links,
 * for one link, or for the repository alone while the links keep their merges. Each way reads the
 * link merge state out of the staged state, finds the links by path, stages other pins for them
 * and stores the result as the staged anchor. The abort across links also puts the link folders
 * back on disk. Two of the ways end in discard_merge_state, which is handed just the repository
 * and the merge kind, so new pins must be anchored before that call.
 */
#include "vossel/merge_start/link_abort.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <set>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/link/link_lookup.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/link_conflict_restore.hpp"
#include "vossel/merge_start/link_merge.hpp"
#include "vossel/merge_start/link_merge_resume.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::merge_start {

namespace {

// One link the merge reached, as the staged state holds it.
struct MergedLinkRecord {
  // Where the link sits in the repository being aborted, read back from the staged state by node
  // id. It doubles as the folder on disk and as the key for finding the same link in the current
  // state.
  std::string path;
  link::FoundLink staged;       // the link node in the staged state (its merged pin)
  link::LinkListEntry recorded; // the link as it was when merged: the pin before the merge
};

// Without an execution context the abort counts as a real run.
bool link_abort_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// An entry keeps its link as an encoded link list. The first decoded element is used, and an empty
// list gives a default entry rather than an error.
link::LinkListEntry recorded_entry_of(const merge::LinkMergeStateEntry& entry) {
  auto decoded = state::decode_link_list(entry.link_entry);
  return decoded.empty() ? link::LinkListEntry{} : decoded.front();
}

// A failed lookup and a lookup that finds nothing both become a "link not found" error, the first
// keeping its cause underneath. Callers therefore get a link or an error and need no third case.
// The lookup error is tested first because the optional inside may be read only when the lookup
// succeeded.
asio::awaitable<MergeResult<link::FoundLink>> require_link_at_path(const repository::Repository& repository,
                                                                   state::State& holder, const std::string& path) {
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
  auto found = co_await link::find_link_at_path(open_link, holder, *repository.access, path);
  if (!found) co_return std::unexpected(MergeError(std::move(found).error()).context("link not found: " + path));
  if (!*found) co_return std::unexpected(MergeError::internal("link not found: " + path));
  co_return **found;
}

// Each entry yields one record or ends the call with an error, so on success records and entries
// have the same length and order. abort_across_links depends on this: it walks the records by
// index and cuts the entry list at that same index.
asio::awaitable<MergeResult<std::vector<MergedLinkRecord>>> resolve_merged_links(
    const repository::Repository& repository, state::State& staged,
    const std::vector<merge::LinkMergeStateEntry>& entries) {
  std::vector<MergedLinkRecord> out;
  for (const auto& entry : entries) {
    // The entry names its link by node id, so the path comes from the staged state, and the lookup
    // by that path then gives the node with its merged pin.
    auto path = co_await state::get_state_node_path(staged, *repository.access, entry.link_node);
    if (!path) co_return std::unexpected(MergeError(std::move(path).error()).context("resolving link node path"));
    auto found = co_await require_link_at_path(repository, staged, *path);
    if (!found) co_return std::unexpected(std::move(found).error());
    out.push_back(MergedLinkRecord{std::move(*path), *found, recorded_entry_of(entry)});
  }
  co_return out;
}

// Serializes the staged state and then points the staged anchor at the result. The anchor moves
// last, so a failure while serializing leaves the earlier staged state in force.
asio::awaitable<MergeResult<void>> store_abort_staged(const repository::Repository& repository, state::State& staged) {
  staged.mark_dirty();
  auto stored = co_await state::store_state(staged, *repository.access);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing staged state"));
  // A dry run still serializes the state, which brings out errors from that step, but the staged
  // anchor stays where it was.
  if (link_abort_is_dry_run()) co_return MergeResult<void>{};
  auto anchored = co_await repository::store_staged_anchor(repository, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("storing staged anchor"));
  co_return MergeResult<void>{};
}

// The link's folder back at `before` wherever the linked merge's result
// `merged` differs from it; the side files of the merge's conflicts go. The
// conflicted files are compared and restored one by one; the rest of what
// the linked merge wrote goes back through one reverting realization, so a
// clean part of the linked merge leaves nothing behind either.
asio::awaitable<MergeResult<void>> restore_link_folder(const repository::Repository& parent,
                                                       const MergedLinkRecord& link, state::SharedState before,
                                                       state::SharedState merged,
                                                       const std::vector<std::string>& conflicted) {
  // The linked repository is seen through the parent: its id comes from the recorded entry and its
  // folder from the link's path. The content below is read from the parent's immutable store under
  // the linked repository's partition.
  const repository::SharedRepository linked = linked_repository_view(parent, link.recorded.link_id, link.path);
  // A link exposing one folder of its repository holds that folder's files
  // only, at the folder's paths; the merge wrote nothing of the rest.
  const state::LinkOpener open_link = state::local_store_link_opener(parent.record->stores.immutable);
  auto source = co_await link::resolve_link_source_path(open_link, link.staged.node);
  if (!source) co_return std::unexpected(MergeError(std::move(source).error()).context("Failed resolving link node"));
  const std::string exposed = std::move(*source);
  // Turns a path of the linked repository into one below the link folder, or nothing if it lies
  // outside the exposed folder. With "lib" exposed, "lib/a.txt" becomes "a.txt", while "src/b.txt"
  // and "lib" itself give nothing. With no exposed folder the path stays as it is.
  const auto in_folder = [&exposed](std::string_view path) -> std::optional<std::string> {
    if (exposed.empty()) return std::string(path);
    auto rest = path::vossel_path_strip_dir_prefix(path, exposed);
    if (!rest || rest->empty()) return std::nullopt;
    return std::string(*rest);
  };
  // Must run while the paths are still those of the linked repository, since they are looked up in
  // its state, and before `before` is moved into the diff request below.
  auto restores = co_await find_conflict_restores(*before, *linked->access, conflicted);
  if (!restores) co_return std::unexpected(std::move(restores).error());
  // Filled before the restores are rewritten to folder paths, because the diff below reports paths
  // of the linked repository. Filled later, with "lib" exposed, it would hold "a.txt" and never
  // match the change at "lib/a.txt", so that file would be handled twice.
  std::set<std::string, std::less<>> restored_alone;
  for (const ConflictRestore& restore : *restores) restored_alone.insert(restore.path);
  // Holds the conflicted paths inside the folder even where there is nothing to restore, such as a
  // file the merge added, because their side files still have to go.
  std::vector<std::string> conflicted_here;
  for (const std::string& path : conflicted)
    if (auto at = in_folder(path)) conflicted_here.push_back(std::move(*at));
  // Drops restores outside the exposed folder and rewrites the rest in place to folder paths, the
  // form in which the file operations below take them.
  std::erase_if(*restores, [&](ConflictRestore& restore) {
    auto at = in_folder(restore.path);
    if (at) restore.path = std::move(*at);
    return !at;
  });
  // The diff runs from the state before the merge to the merged one, and the list is inverted
  // further down. A file the linked merge added is thus listed as an add and becomes a delete when
  // reverted.
  diff::StateDiffRequest request;
  request.from = {linked->access, std::move(before)};
  request.to = {linked->access, std::move(merged)};
  request.open_link = state::local_store_link_opener(parent.record->stores.immutable);
  auto stream = co_await diff::start_state_diff(std::move(request));
  auto changes = co_await state::collect_state_diff_stream(stream);
  if (!changes) co_return std::unexpected(MergeError(std::move(changes).error()));
  // Files restored one by one leave the list. Conflicted files without a restore stay in it, so
  // their change is still reverted by the realization.
  std::erase_if(*changes, [&](const state::NodeChange& change) {
    return restored_alone.contains(path::path_ref_as_str(state::change_current_path(change)));
  });
  state::pair_changes_by_content(*changes);
  state::sort_change_records(*changes);
  state::invert_change_list(*changes);
  // When the link exposes one folder, the changes are mapped to paths below the link, and those
  // for which change_in_link_folder returns nothing are dropped. This comes after pairing, sorting
  // and inverting, so those steps work on the linked repository's own paths.
  if (!exposed.empty()) {
    const state::PathValue shown = state::PathValue::from_display(exposed);
    state::ChangeList landing;
    for (const state::NodeChange& change : *changes)
      if (auto landed = co_await change_in_link_folder(change, shown)) landing.push_back(std::move(*landed));
    *changes = std::move(landing);
  }
  // Shared and constant from here on, as both the side file loop and the realization read it.
  auto reverting = std::make_shared<const state::ChangeList>(std::move(*changes));
  const bool dry_run = link_abort_is_dry_run();
  // The coroutine reads its captures through this closure and through references into the
  // enclosing frame. That holds because `revert` is a named local and the operation is awaited
  // right here; starting it detached would leave the references dangling.
  auto revert = [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<MergeResult<void>> {
    read::ReadContext store;
    store.store = parent.record->stores.immutable;
    store.partition = linked->ids.repository;
    // Runs before the realization and returns at once on failure, so the remaining changes are not
    // reverted when a conflicted file could not be put back.
    auto alone = co_await restore_conflicted_paths(operation, store, working_copy::ModifiedTimeKeyForm{linked->ids.repository},
                                                   link.path, conflicted_here, *restores);
    if (!alone) co_return alone;
    // The conflicted paths lost their side files in the call above; this covers the paths of the
    // remaining changes. A dry run must not delete anything, hence the check.
    if (!dry_run)
      for (const auto& change : *reverting) co_await commit::remove_merge_side_files(operation, state::change_current_path(change));
    // The link folder's files are recorded as the parent's, below the link.
    const state::ModifiedTimeRepository times = repository::modified_time_repository_of(parent);
    // The run keeps a bare pointer to `times`, so that local has to outlive the realization.
    realize::ChangesRealization run;
    run.operation = operation;
    run.modified_times = &times;
    run.modified_times_folder = link.path;
    run.store.store = parent.record->stores.immutable;
    run.store.partition = linked->ids.repository;
    run.key_form = working_copy::ModifiedTimeKeyForm{linked->ids.repository};
    run.progress = std::make_shared<state::RealizeProgress>();
    // In a dry run the realization still goes through the list but is told not to touch the disk.
    run.leave_disk_alone = dry_run;
    // What the linked merge wrote is the merge's, not the user's.
    run.force = true;
    auto done = co_await realize::realize_changes_to_disk(run, reverting);
    if (!done) co_return std::unexpected(MergeError(std::move(done).error()).context("Failed synchronizing link changes"));
    if (!dry_run) {
      state::RecordsStore forgotten_only;
      co_await state::store_modified_time_records(times, forgotten_only);
    }
    co_return MergeResult<void>{};
  };
  co_return co_await working_copy::run_filesystem_operation(linked->record->provider, revert);
}

// Opens a state of the linked repository from the parent's immutable store, under the linked
// repository's id. `context` names the step in the error, since callers open both the merged and
// the base state this way.
asio::awaitable<MergeResult<state::SharedState>> open_linked_state(const repository::Repository& repository,
                                                                   const state::RepositoryId& linked, const Hash32& id,
                                                                   const char* context) {
  auto access = state::local_store_access(repository.record->stores.immutable, linked);
  auto opened = co_await state::open_state_header(*access, id);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context(context));
  co_return std::move(*opened);
}

// Undoes the links one at a time and stores the staged state after each, then discards the merge
// itself. When the staged state lists no links, the loop is skipped and the discard does the whole
// job.
asio::awaitable<MergeResult<void>> abort_across_links(const repository::Repository& repository) {
  const state::StoreAccess& access = *repository.access;
  auto named = co_await repository::poll_load_staged_anchor(repository);
  if (named && *named && !state::is_zero_hash(**named)) {
    auto staged = co_await state::open_state_header(access, **named);
    if (!staged) co_return std::unexpected(MergeError(std::move(staged).error()).context("deserializing staged state"));
    auto entries = co_await merge::read_link_merge_state(**staged, access);
    if (!entries) co_return std::unexpected(std::move(entries).error().context("deserializing link merge state"));
    auto records = co_await resolve_merged_links(repository, **staged, *entries);
    if (!records) co_return std::unexpected(std::move(records).error());
    if (!records->empty()) {
      // The current state supplies the link nodes that are staged back; the staged ones already
      // carry the merged pins.
      auto current = co_await repository::poll_load_current_anchor(repository);
      if (!current) co_return std::unexpected(MergeError(std::move(current).error()).context("loading current anchor"));
      auto current_state = co_await state::open_state_header(access, current->anchor);
      if (!current_state)
        co_return std::unexpected(MergeError(std::move(current_state).error()).context("deserializing current state"));
      // A merge that reached only links is one by its link merge state
      // alone; marked, it stays a merge once its last entry is gone, so the
      // discard below ends it and an abort cut short still finds it.
      if (((*staged)->header().flags & merge::kMergeInProgressMarks) == 0)
        (*staged)->update_header([](state::StateHeader& h) { h.flags |= merge::kMergeMark | merge::kHeaderChanged; });
      // Goes from the last link to the first so that the entries not yet undone are always a
      // prefix of the list. With three links, the first round keeps two entries, the second keeps
      // one and the third clears the list. After an interruption, a new abort finds exactly the
      // links still to do.
      for (std::size_t i = records->size(); i-- > 0;) {
        const MergedLinkRecord& link = (*records)[i];
        // The record was taken before any pin was staged back, so it still gives the merged pin,
        // which is what the folder is compared against.
        auto merged = co_await open_linked_state(repository, link.recorded.link_id, link::link_node_pin(link.staged.node),
                                                 "deserializing conflict link state");
        if (!merged) co_return std::unexpected(std::move(merged).error());
        // Its own task: a large linked state is walked off this coroutine's frame.
        auto walk = collect_staged_conflict_paths(state::local_store_access(repository.record->stores.immutable,
                                                                            link.recorded.link_id),
                                                  *merged);
        auto conflicted = co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(walk), asio::use_awaitable);
        if (!conflicted)
          co_return std::unexpected(std::move(conflicted).error().context("collecting the link's conflicted paths"));
        auto in_current = co_await require_link_at_path(repository, **current_state, link.path);
        if (!in_current) co_return std::unexpected(std::move(in_current).error());
        // The recorded signature is the pin from before the merge. It is staged on the link node
        // of the current state, and the same value opens the base state for the folder just below.
        auto pinned = co_await stage_link_pin(repository, **staged, in_current->node, link.path, link.recorded.signature);
        if (!pinned) co_return std::unexpected(std::move(pinned).error().context("staging link pin for " + link.path));
        auto before = co_await open_linked_state(repository, link.recorded.link_id, link.recorded.signature,
                                                 "deserializing base link state");
        if (!before) co_return std::unexpected(std::move(before).error());
        // Named: g++ 12 destroys a temporary argument of a co_await twice.
        auto restoring = restore_link_folder(repository, link, *before, *merged, *conflicted);
        auto restored = co_await std::move(restoring);
        if (!restored) co_return std::unexpected(std::move(restored).error().context("restoring link paths for " + link.path));
        // The entry is removed only after its folder was restored. If the restore fails, the
        // stored staged state still lists this link and a later abort takes it up again.
        if (i == 0) {
          // A zero address stands for no link merge state, so no empty list is serialized.
          merge::set_link_merge_state_address(**staged, Hash32{});
        } else {
          const std::span<const merge::LinkMergeStateEntry> kept(entries->data(), i);
          auto shortened = co_await merge::serialize_link_merge_state(**staged, access, kept);
          if (!shortened) co_return std::unexpected(std::move(shortened).error().context("serializing link merge state"));
        }
        // Anchored inside the loop, so each finished link stays finished even if a later one
        // fails.
        auto stored = co_await store_abort_staged(repository, **staged);
        if (!stored) co_return std::unexpected(std::move(stored).error());
      }
    }
  }
  co_return co_await discard_merge_state(repository, MergeKind::Merge);
}

// Takes a single link out of the merge: it stages the pin from before the merge and removes that
// link's entry. There is no discard here, so the merge itself goes on.
asio::awaitable<MergeResult<void>> abort_one_link(const repository::Repository& repository, const std::string& path) {
  const state::StoreAccess& access = *repository.access;
  auto anchors = co_await repository::load_current_anchor_state(repository);
  if (!anchors)
    co_return std::unexpected(MergeError(std::move(anchors).error()).context("deserializing current and staged state"));
  if (!anchors->staged) co_return std::unexpected(MergeError::internal("No merge is in progress"));
  state::State& staged = *anchors->staged;
  auto entries = co_await merge::read_link_merge_state(staged, access);
  if (!entries) co_return std::unexpected(std::move(entries).error().context("deserializing link merge state"));
  if (entries->empty()) co_return std::unexpected(MergeError::internal("No merge is in progress"));
  auto found = co_await require_link_at_path(repository, staged, path);
  if (!found) co_return std::unexpected(std::move(found).error());
  // Matched by node id, because entries hold no plain path. A link that exists at the path but was
  // not reached by the merge has no entry and is reported as not found.
  const auto entry = std::find_if(entries->begin(), entries->end(),
                                  [&](const merge::LinkMergeStateEntry& e) { return e.link_node == found->id; });
  if (entry == entries->end()) co_return std::unexpected(MergeError::internal("link not found: " + path));
  auto in_current = co_await require_link_at_path(repository, *anchors->current, path);
  if (!in_current) co_return std::unexpected(std::move(in_current).error());
  // Copied out before the erase below, which invalidates the iterator.
  const link::LinkListEntry recorded = recorded_entry_of(*entry);
  auto pinned = co_await stage_link_pin(repository, staged, in_current->node, path, recorded.signature);
  if (!pinned) co_return std::unexpected(std::move(pinned).error().context("staging link pin for " + path));
  // The other links stay merged: only this link's entry leaves the list.
  entries->erase(entry);
  // With links A and B merged, aborting B stores a list holding just A. Aborting A afterwards
  // empties the list, and then the mark has to be set before the address is cleared.
  if (entries->empty()) {
    // A merge that reached only links is one by its link merge state alone:
    // marked, it stays in progress without its last entry, for a later abort
    // to end (and hand the carry back) or a commit to finish.
    if ((staged.header().flags & merge::kMergeInProgressMarks) == 0)
      staged.update_header([](state::StateHeader& h) { h.flags |= merge::kMergeMark | merge::kHeaderChanged; });
    merge::set_link_merge_state_address(staged, Hash32{});
  } else {
    auto kept = co_await merge::serialize_link_merge_state(staged, access, *entries);
    if (!kept) co_return std::unexpected(std::move(kept).error().context("serializing link merge state"));
  }
  co_return co_await store_abort_staged(repository, staged);
}

// Ends the repository's own merge while the links stay merged. It works in three steps: the merged
// pins are replaced by the current ones, the merge is discarded, and the merged pins are staged
// again on whatever state the discard left.
asio::awaitable<MergeResult<void>> abort_ignoring_links(const repository::Repository& repository) {
  const state::StoreAccess& access = *repository.access;
  auto named = co_await repository::poll_load_staged_anchor(repository);
  if (!named || !*named || state::is_zero_hash(**named))
    co_return std::unexpected(MergeError::internal("No merge is in progress"));
  auto staged = co_await state::open_state_header(access, **named);
  if (!staged) co_return std::unexpected(MergeError(std::move(staged).error()).context("deserializing staged state"));
  if (!merge::is_merge_in_progress(**staged)) co_return std::unexpected(MergeError::internal("No merge is in progress"));
  auto entries = co_await merge::read_link_merge_state(**staged, access);
  if (!entries) co_return std::unexpected(std::move(entries).error().context("deserializing link merge state"));
  // Taken before any pin changes, since these records are the sole place from which the last step
  // gets the merged pins back.
  auto records = co_await resolve_merged_links(repository, **staged, *entries);
  if (!records) co_return std::unexpected(std::move(records).error());

  // The discard must not write into a link's folder: the links keep their
  // merges, so their pins from before the merge are staged back first.
  if (!records->empty()) {
    auto anchors = co_await repository::load_current_anchor_state(repository);
    if (!anchors)
      co_return std::unexpected(MergeError(std::move(anchors).error()).context("deserializing current and staged state"));
    for (const MergedLinkRecord& link : *records) {
      auto in_current = co_await require_link_at_path(repository, *anchors->current, link.path);
      if (!in_current) co_return std::unexpected(std::move(in_current).error());
      // Both the node and the pin come from the current state, so the staged link no longer
      // differs from the current one and the discard finds no link change to undo.
      auto pinned = co_await stage_link_pin(repository, **staged, in_current->node, link.path,
                                            link::link_node_pin(in_current->node));
      if (!pinned) co_return std::unexpected(std::move(pinned).error().context("staging link pin for " + link.path));
    }
    auto stored = co_await store_abort_staged(repository, **staged);
    if (!stored) co_return std::unexpected(std::move(stored).error());
  }
  // The result is held rather than returned directly, because a failure first has to bring the old
  // staged anchor back. That anchor's own result is ignored so that the caller sees why the
  // discard failed.
  auto discarded = co_await discard_merge_state(repository, MergeKind::Merge);
  if (!discarded) {
    // The staged state above lost the merged pins; a second abort must find
    // them again, so the merge as it was is named once more.
    if (!records->empty() && !link_abort_is_dry_run()) (void)co_await repository::store_staged_anchor(repository, **named);
    co_return discarded;
  }
  if (records->empty()) co_return MergeResult<void>{};

  // Loaded again because the discard may have changed the anchors; the copy from before it would
  // be stale.
  auto anchors = co_await repository::load_current_anchor_state(repository);
  if (!anchors)
    co_return std::unexpected(MergeError(std::move(anchors).error()).context("deserializing current and staged state"));
  // The discard may have staged the carried dirty paths on top of the
  // current state; the merged pins join them rather than replace them.
  state::State& fresh = anchors->staged ? *anchors->staged : *anchors->current;
  // The fresh state may be the loaded current state itself when nothing is staged. Naming the
  // current id as its base makes it a state on top of the current one once it is stored.
  merge::set_base_state_id(fresh, anchors->current_id);
  for (const MergedLinkRecord& link : *records) {
    auto in_new = co_await require_link_at_path(repository, fresh, link.path);
    if (!in_new) co_return std::unexpected(std::move(in_new).error());
    // Uses the link node as found in the fresh state, with the merged pin from the record.
    auto pinned = co_await stage_link_pin(repository, fresh, in_new->node, link.path, link::link_node_pin(link.staged.node));
    if (!pinned) co_return std::unexpected(std::move(pinned).error().context("restoring link pin for " + link.path));
  }
  co_return co_await store_abort_staged(repository, fresh);
}

}  // namespace

// Ignoring links takes precedence: a link named along with it is not looked at. An empty link name
// counts as none and leads to the abort across links.
asio::awaitable<MergeResult<void>> abort_merge(const repository::Repository& repository,
                                               std::optional<std::string> link, bool ignore_links) {
  if (ignore_links) co_return co_await abort_ignoring_links(repository);
  if (link && !link->empty()) co_return co_await abort_one_link(repository, error_set::decode_utf8_lossy(*link));
  co_return co_await abort_across_links(repository);
}

}  // namespace vossel::merge_start
