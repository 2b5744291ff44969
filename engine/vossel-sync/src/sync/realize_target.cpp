/*
 * Moves the working copy from one state to another and then brings the staged state along.
 * realize_target computes the delta, narrows it to a dependency set if one was requested, adds
 * what a new view filter changes, holds the list against local edits and writes the rest to disk.
 * rebase_staged_after_target comes after that move: it marks the staged work again on the target,
 * reading the working copy as it then is. staged_marks_of and restage_marks are the reading and
 * the marking half of that work, and the layer sync uses them too.
 */
#include "vossel/sync/realize_target.hpp"

#include <shared_mutex>
#include <unordered_set>

#include "vossel/base/allocator.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/dirty/staged_carry.hpp"
#include "vossel/layer/dependency_set.hpp"
#include "vossel/link/link_folder_sync.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/realize/verify_changes.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/sync/view_change.hpp"

namespace vossel::sync {

namespace target_steps {
namespace {

state::LinkOpener link_opener_of(const repository::Repository& repository) {
  return state::local_store_link_opener(repository.record->stores.immutable);
}

constexpr const char* kRealizeLogTarget = "vossel_revision::fs::realize";

// A null state prints as the all-zero hash. The address sits in the state's table, so it is read
// under the table's lock, taken shared because nothing is changed.
std::string state_hash_text(const state::SharedState& state) {
  if (!state) return state::hex_lower(state::Hash32{});
  std::shared_lock guard(state->table_lock);
  return state::hex_lower(state->table.address);
}

asio::awaitable<SyncResult<std::shared_ptr<const state::ChangeList>>> changes_between(const TargetRealization& run) {
  const repository::Repository& repository = *run.repository;
  VOSSEL_LOG(base::kLogInfo, kRealizeLogTarget,
             "Calculating deltas " + state_hash_text(run.current) + " -> " + state_hash_text(run.target));
  diff::StateDiffRequest request;
  request.from = {repository.access, run.current};
  request.to = {repository.access, run.target};
  request.open_link = link_opener_of(repository);
  auto stream = co_await diff::start_state_diff(std::move(request));
  auto changes = co_await state::collect_state_diff_stream(stream);
  if (!changes)
    co_return std::unexpected(
        SyncError(std::move(changes).error()).context("Failed to calculate delta changes between states"));
  // Sorted and then put behind a pointer to const: a later step that alters the list has to build
  // a new one.
  state::sort_change_records(*changes);
  co_return std::make_shared<const state::ChangeList>(std::move(*changes));
}

// Holds every change against the working copy; what may be realized comes back.
asio::awaitable<SyncResult<std::shared_ptr<const state::ChangeList>>> keep_local_edits(
    const TargetRealization& run, std::shared_ptr<const state::ChangeList> changes) {
  const repository::Repository& repository = *run.repository;
  auto probe = std::make_shared<state_data::FileProbe>();
  // The records are copied from run.times, so that pointer must be set whenever verification runs,
  // that is, for a non-empty list without reset.
  probe->records = *run.times;
  probe->compare = state_data::stored_content_comparer(repository::stored_content_source_of(repository),
                                                      repository.working_tree);

  auto settings = std::make_shared<realize::LocalVerificationSettings>();
  // The same request flag makes realize_layer drop a change to an edited file instead of failing.
  settings->keep_local_edits = run.request->forward_changes;
  auto context = std::make_shared<realize::LocalVerificationContext>();
  context->changes = std::move(changes);
  context->operation = run.operation;
  context->probe = std::move(probe);
  context->key_form = working_copy::ModifiedTimeKeyForm{repository.ids.repository};
  auto side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repository.access});
  // The mapping starts at the root node of the current state, with an empty path. Edits are
  // measured against what the working copy was built from, so the target would be the wrong base
  // here.
  context->current = state::NodeMapping{side, run.current, state::PathValue::from_display(""), state::ROOT_NODE};
  context->open_link = link_opener_of(repository);
  context->settings = std::move(settings);
  context->apply_mode_only_changes = true;
  auto verified = co_await realize::verify_changes_with_local_file_system(std::move(context));
  if (!verified) co_return std::unexpected(SyncError(std::move(verified).error()));
  co_return std::move(*verified);
}

// A node the staging marked itself (not only as the ancestor of one).
bool staged_on_its_own(std::uint16_t flags) {
  // Staged must be set and must not be the only bit left under the mask. A node with Staged alone
  // there is taken for a mere ancestor; one more masked bit beside it means that the node itself
  // was staged.
  return (flags & state::node_flags::Staged) != 0 && (flags & 0x7FF2) != state::node_flags::Staged;
}

// The nodes of `staged` that staging marked, with their staged bits.
asio::awaitable<SyncResult<void>> collect_staged_marks(state::State& staged, const state::StoreAccess& access,
                                                       state::NodeId folder, const std::string& prefix,
                                                       std::vector<StagedMark>& out) {
  // Walks depth first and appends a folder before what it contains. restage_marks depends on that
  // order.
  auto walk = co_await state::open_named_child_walk(staged, access, folder);
  if (!walk) co_return std::unexpected(SyncError(std::move(walk).error()));
  for (;;) {
    auto next = co_await state::next_child_with_name(*walk);
    if (!next) co_return std::unexpected(SyncError(std::move(next).error()));
    if (!*next) break;
    const state::WalkChild child = std::move(**next);
    // The ancestors of a staged node carry Staged too, so a folder without it has nothing staged
    // below and its whole subtree can be skipped.
    if ((child.node.flags & state::node_flags::Staged) == 0) continue;
    // Paths are relative to the root: "a" at the top level, then "a/b.txt" below it, with no
    // leading slash.
    const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
    // Only the staged bits are kept. The other flags describe the node in the old state and must
    // not travel to the new one.
    if (staged_on_its_own(child.node.flags))
      out.push_back({path, static_cast<std::uint16_t>(child.node.flags & state::node_flags::StagedBits)});
    // A file has no children, and the walk does not go into a link; a mark on the link itself has
    // been recorded above. A folder is entered whether it was staged itself or is only an
    // ancestor.
    if (!child.node.is_file() && (child.node.flags & state::node_flags::Link) == 0) {
      // All levels append to the same list, so after an error it may be half filled. The callers
      // return the error and drop the list.
      auto inner = co_await collect_staged_marks(staged, access, child.id, path, out);
      if (!inner) co_return inner;
    }
  }
  co_return SyncResult<void>{};
}

// The carry marks the carried paths as local changes; the ones that were
// staged are staged again, so a sync never turns staged work into unstaged.
asio::awaitable<SyncResult<void>> restage_carried_marks(const repository::Repository& repository,
                                                        const std::vector<StagedMark>& marks) {
  if (marks.empty()) co_return SyncResult<void>{};
  // The anchor is read anew, because the carry has worked on the anchor store in the meantime and
  // an address loaded before it may be out of date.
  auto anchor = co_await repository::load_staged_anchor(repository);
  if (!anchor) co_return std::unexpected(SyncError(std::move(anchor).error()));
  // No anchor after the carry means there is no staged state to put marks on.
  if (!*anchor) co_return SyncResult<void>{};
  auto restaged = co_await restage_marks(*repository.access, **anchor, marks);
  if (!restaged) co_return std::unexpected(std::move(restaged).error());
  // No mark was added, so the anchor already names the right state and is not written again.
  if (!*restaged) co_return SyncResult<void>{};
  auto anchored = co_await repository::store_staged_anchor(repository, **restaged);
  if (!anchored) co_return std::unexpected(SyncError(std::move(anchored).error()).context("Failed to serialize staged anchor"));
  co_return SyncResult<void>{};
}

}  // namespace
}  // namespace target_steps

using namespace target_steps;

// Lists what is staged in one state as paths with their bits. Paths are used because node ids
// belong to the state they came from, while a path can be looked up again in the carried state.
asio::awaitable<SyncResult<std::vector<StagedMark>>> staged_marks_of(const state::StoreAccess& access,
                                                                     const Hash32& staged) {
  std::vector<StagedMark> marks;
  auto opened = co_await state::open_state_header(access, staged);
  if (!opened) co_return std::unexpected(SyncError(std::move(opened).error()));
  auto collected = co_await collect_staged_marks(**opened, access, state::ROOT_NODE, "", marks);
  if (!collected) co_return std::unexpected(std::move(collected).error());
  co_return marks;
}

// Gives the address of the newly stored state, or none when nothing was added and `carried_id`
// remains the one to use. The marks exist only in the state behind the returned address, so the
// caller has to record it, as both callers do.
asio::awaitable<SyncResult<std::optional<Hash32>>> restage_marks(const state::StoreAccess& access,
                                                                 const Hash32& carried_id,
                                                                 const std::vector<StagedMark>& marks) {
  if (marks.empty()) co_return std::optional<Hash32>{};
  auto opened = co_await state::open_state_header(access, carried_id);
  if (!opened) co_return std::unexpected(SyncError(std::move(opened).error()));
  state::State& carried = **opened;
  bool changed = false;
  for (const StagedMark& mark : marks) {
    auto found = co_await state::find_node_by_path(carried, access, mark.path, {});
    // A failed lookup is treated as a path the carried state does not have: its mark is dropped
    // without an error, and the other marks still go on.
    if (!found) continue;
    auto node = co_await state::read_state_node(carried, access, found->node);
    // A node that is already Staged is left alone, which makes the order of the marks matter. With
    // marks on "a" and "a/b.txt", "a" comes first and gets its own bits. The other way round,
    // marking the file would make "a" Staged as an ancestor, and its own bits would be skipped
    // here.
    if (!node || (node->flags & state::node_flags::Staged) != 0) continue;
    state::MarkRequest request;
    request.node = found->node;
    request.staged = state::MarkPart{mark.bits, false};
    auto marked = co_await state::mark_node_and_ancestors(carried, access, request);
    if (!marked) co_return std::unexpected(SyncError(std::move(marked).error()));
    changed = true;
  }
  if (!changed) co_return std::optional<Hash32>{};
  // One store covers all marks. With three marks, one path gone and one node already Staged, a
  // single node is marked and the state is stored once. A marking error returns earlier, before
  // anything is stored.
  auto stored = co_await state::store_state(carried, access);
  if (!stored) co_return std::unexpected(SyncError(std::move(stored).error()).context("Failed to serialize staged state"));
  co_return std::optional<Hash32>(*stored);
}

// Each step works on the list the step before it left. View changes join after the dependency
// filter, so that filter does not remove them, and before the edit check, so they are checked like
// the rest. The function moves files only; it writes neither the current revision nor the staged
// anchor itself.
asio::awaitable<SyncResult<void>> realize_target(const TargetRealization& run) {
  const repository::Repository& repository = *run.repository;
  if (run.operation && run.operation->hold_target_revision)
    co_return std::unexpected(SyncError::internal("Unable to hold a revision through an operation that holds no State")
                                  .context("Holding the target revision"));
  // The set comes first: a root that cannot be resolved stops the sync
  // before the whole delta between the two states is computed.
  std::optional<std::unordered_set<state::NodeId>> inclusion;
  // `inclusion` stays empty for an unrestricted sync. That is not the same as an empty set: once a
  // set is present, the filter below runs, whatever the set holds.
  if (run.request->restricted_to_dependency_set()) {
    layer::DependencyRequest dependencies;
    dependencies.root_files = run.request->root_files;
    dependencies.tags = run.request->dependency_tags;
    dependencies.recursive = run.request->dependency_recursive;
    dependencies.depth_limit = run.request->dependency_depth_limit;
    // Resolved against the target and not the current state, because the dependencies have to be
    // those of the revision being moved to.
    auto set = co_await layer::resolve_dependency_set(dependencies, *run.target, *repository.access,
                                                      link_opener_of(repository));
    if (!set) co_return std::unexpected(SyncError(std::move(set).error()));
    inclusion = std::move(*set);
  }
  auto changes = co_await changes_between(run);
  if (!changes) co_return std::unexpected(std::move(changes).error());
  std::shared_ptr<const state::ChangeList> to_realize = std::move(*changes);
  // The list is shared and const, so a filtered copy takes its place.
  if (inclusion)
    to_realize = std::make_shared<const state::ChangeList>(
        layer::filter_changes_to_dependency_set(*to_realize, *inclusion, repository.ids.repository));
  VOSSEL_LOG(base::kLogDebug, kSyncLogTarget,
             "After the delta, " + std::to_string(to_realize->size()) + " changes: " + base::format_memory_statistics());
  if (run.view_filter) {
    ViewChangeInputs view;
    view.access = repository.access;
    view.current = run.current;
    view.target = run.target;
    view.old_filter = repository.filter.get();
    view.new_filter = run.view_filter.get();
    // A borrowed pointer: to_realize may be replaced only after view_changes has returned, as
    // happens below.
    view.delta = to_realize.get();
    auto moved = co_await view_changes(view);
    if (!moved) co_return std::unexpected(std::move(moved).error());
    if (!moved->empty()) {
      // Appending breaks the order of the delta, so the merged list is sorted again before it
      // replaces the old one. A view that moves nothing leaves the list as it is, without a copy.
      state::ChangeList both = *to_realize;
      both.insert(both.end(), std::make_move_iterator(moved->begin()), std::make_move_iterator(moved->end()));
      state::sort_change_records(both);
      to_realize = std::make_shared<const state::ChangeList>(std::move(both));
    }
  }
  // A reset is meant to overwrite local edits, so it skips the check. run.force does not: it only
  // reaches the realizer further down, after the edits have been verified.
  if (!run.request->reset && !to_realize->empty()) {
    VOSSEL_LOG(base::kLogInfo, kRealizeLogTarget,
               "Verifying " + std::to_string(to_realize->size()) + " changes with local file system");
    auto kept = co_await keep_local_edits(run, std::move(to_realize));
    if (!kept) co_return std::unexpected(std::move(kept).error());
    // From here on the list holds what verification let through, so the count logged next can
    // differ from the one before it.
    to_realize = std::move(*kept);
    VOSSEL_LOG(base::kLogDebug, kSyncLogTarget,
               "After verification, " + std::to_string(to_realize->size()) + " changes to realize: " +
                   base::format_memory_statistics());
  }

  realize::ChangesRealization realization;
  realization.operation = run.operation;
  realization.store.store = repository.record->stores.immutable;
  realization.store.partition = repository.ids.repository;
  // Content the local store lacks comes through the repository's storage
  // session when the call opened one (a sync to a revision pushed elsewhere).
  realization.store.peer = repository.access ? repository.access->connection : nullptr;
  realization.store.settings.use_peer = realization.store.peer != nullptr;
  realization.key_form = working_copy::ModifiedTimeKeyForm{repository.ids.repository};
  // During a view change the new filter has to decide. Under the old one, files that only the new
  // view shows would still be judged as hidden.
  realization.filter = run.view_filter ? run.view_filter.get() : repository.filter.get();
  realization.progress = std::make_shared<state::RealizeProgress>();
  realization.force = run.force || run.request->reset;
  // Passed on as a plain pointer that the realization does not own; the records must stay alive
  // until the awaited call below has ended.
  realization.modified_times = run.times;
  // A re-pinned link's folder follows its linked repository to the new pin;
  // the realizer checks the folder for local edits before it is changed.
  link::LinkFolderSync link_folders(realization);
  // The link objects live in this coroutine and the realization holds only their addresses. They
  // have to be declared here, ahead of the call, and not in a narrower scope, so that they last
  // until it has been awaited.
  state::RepositoryContext linked_stores(repository.record->stores.immutable, state::RepositoryContext::Connector{});
  const realize::LinkRealization links{&linked_stores, &link_folders};
  realization.links = &links;
  auto realized = co_await realize::realize_changes_to_disk(realization, std::move(to_realize));
  if (!realized) co_return std::unexpected(SyncError(std::move(realized).error()));
  VOSSEL_LOG(base::kLogDebug, kSyncLogTarget, "After realizing: " + base::format_memory_statistics());
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<void>> rebase_staged_after_target(const repository::Repository& repository,
                                                             std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                             const Hash32& target, bool reset) {
  // An anchor that cannot be read names nothing to carry or empty; the move
  // itself is done and recorded, so it stands.
  auto before = co_await repository::load_staged_anchor(repository);
  // An anchor equal to the target holds nothing beyond it, so there is nothing to carry.
  if (!before || !*before || **before == target) co_return SyncResult<void>{};
  if (reset) {
    // The reset has overwritten the working copy's changes, so no staged work is left to mark; the
    // all-zero hash takes the place of the old address.
    auto emptied = co_await repository::store_staged_anchor(repository, state::Hash32{});
    if (!emptied) co_return std::unexpected(SyncError(std::move(emptied).error()).context("Failed to serialize staged anchor"));
    co_return SyncResult<void>{};
  }
  // A staged state keeps every node of the revision it was built on: kept
  // across the move, a later staging would base it on the target and the
  // next commit would record the old revision's files as they were. What it
  // holds of the working copy's changes is marked again on the target, read
  // from the working copy as it now is.
  auto working = std::make_shared<dirty::DirtyWorkingCopy>();
  working->operation = std::move(operation);
  working->filter = repository.filter;
  working->linked_repositories = std::make_shared<state::RepositoryContext>(repository.record->stores.immutable,
                                                                            state::RepositoryContext::Connector{});
  dirty::StagedCarryRepository carry;
  carry.access = repository.access;
  carry.working = std::move(working);
  carry.open_link = link_opener_of(repository);
  // Runs only if the carry asks for the layer configuration. The lambda is a coroutine and reaches
  // `repository` through its closure, so `carry`, which owns the closure, must stay alive until
  // the load has finished. It does, because the carry is awaited below in this same function.
  carry.load_layer_config = [&repository]() -> asio::awaitable<state::StateResult<config::LayerConfig>> {
    auto loaded = co_await config::load_engine_layer_config(repository.engine_folder);
    if (!loaded) co_return std::unexpected(state::StateErrorSet(std::move(loaded).error()));
    co_return std::move(*loaded);
  };
  // The marks are collected before the carry, which may point the anchor away from the old staged
  // state. The inner scope lets go of that state before the carry begins.
  std::vector<StagedMark> staged_marks;
  {
    auto old_staged = co_await state::open_state_header(*repository.access, **before);
    if (!old_staged) co_return std::unexpected(SyncError(std::move(old_staged).error()));
    auto collected = co_await collect_staged_marks(**old_staged, *repository.access, state::ROOT_NODE, "", staged_marks);
    if (!collected) co_return collected;
  }
  // Works on the repository's real anchor store, where the layer sync puts a LayerStagedRecord in
  // between. The anchor can therefore be written during the carry and once more when the marks are
  // put back.
  auto rebased = co_await dirty::carry_staged_state(carry, *repository.staged_anchor, target);
  if (!rebased) co_return std::unexpected(SyncError(std::move(rebased).error()));
  auto restaged = co_await restage_carried_marks(repository, staged_marks);
  co_return restaged;
}

}  // namespace vossel::sync
