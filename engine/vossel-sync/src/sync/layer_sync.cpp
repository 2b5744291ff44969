/*
 * Brings a working copy's layers to their target states, in list order and each inside a
 * file-system operation of its own. The diff is computed in the layer's tree, its paths are moved
 * from the source folder to the target folder, local edits are checked, and the remaining changes
 * go to disk. Then the new current state is written to "layer.toml", and staged work is carried
 * onto the new state last. The entry is written only after the files have moved, so a failed
 * realization leaves the old state on record.
 */
#include "vossel/sync/layer_sync.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/dirty/staged_carry.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/sync/realize_target.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::sync {

namespace {

constexpr std::string_view kLayerSyncFailed = "Failed to synchornize a layer";

std::string layer_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

// Without an execution context the call counts as a real run.
bool layer_call_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// `path` (a path of the layer's tree) as the working copy names it: below
// the source folder moved to below the target folder. None outside the
// source folder, which the working copy does not show.
std::optional<state::PathValue> layer_working_path(const state::PathValue& path, std::string_view source,
                                                   std::string_view target) {
  // With source "lib/core" and target "ext", "lib/core/a.txt" becomes "ext/a.txt" and "lib/core"
  // itself becomes "ext". "lib/corex/a.txt" gives none, because the character after the prefix
  // must be a slash. An empty source stands for the whole tree, so a path is then kept in full and
  // only gains the target prefix.
  std::string_view text = path::path_ref_as_str(path);
  if (!source.empty()) {
    if (text == source) {
      text = {};
    } else if (text.size() > source.size() && text.starts_with(source) && text[source.size()] == '/') {
      text.remove_prefix(source.size() + 1);
    } else {
      return std::nullopt;
    }
  }
  std::string joined(target);
  // The slash goes only between two non-empty parts: with an empty target, "a.txt" stays "a.txt"
  // and gets no leading slash.
  if (!text.empty()) joined += (joined.empty() ? "" : "/") + std::string(text);
  return state::PathValue::from_display(joined);
}

// Rewrites one side of a change in place. A side with neither path nor node names nothing; with an
// empty source it would otherwise turn into the target folder itself, so it is left as it is. A
// root side that does have a node becomes the target folder in that case. A path outside the
// source folder stays unchanged.
void move_side_path(state::NodeChangeState& side, std::string_view source, std::string_view target) {
  if (path::path_ref_as_str(side.mapping.path).empty() && !state::side_has_node(side.mapping)) return;
  if (auto moved = layer_working_path(side.mapping.path, source, target)) side.mapping.path = std::move(*moved);
}

// Changes the layer's entry in "layer.toml", read and written under the
// configuration lock so that a concurrent writer's change is not lost.
asio::awaitable<SyncResult<void>> save_layer_entry(const repository::Repository& repository, const config::Layer& wanted,
                                                   const std::function<void(config::Layer&)>& change) {
  // `wanted` supplies only the key, its repository and target path. The change is applied to the
  // entry as just loaded, because the other fields of `wanted` may be older than the file.
  config::CallSettings settings;
  settings.dry_run = layer_call_is_dry_run();
  auto saved = co_await layer::update_layer_config(
      repository.engine_folder,
      [&](config::LayerConfig& loaded) -> layer::LayerResult<void> {
        config::Layer* stored = layer::find_layer(loaded, wanted.repository, wanted.target_path);
        // An entry that has gone from the file by now is an error; it is not created again.
        if (stored == nullptr) return std::unexpected(layer::LayerError::make(error_set::LayerNotFound{}));
        change(*stored);
        return {};
      },
      settings);
  if (!saved) co_return std::unexpected(SyncError(std::move(saved).error()).context(kLayerSyncFailed));
  co_return SyncResult<void>{};
}

// The all-zero hash clears the record, since LayerStagedRecord::load reads that value as no staged
// state.
asio::awaitable<SyncResult<void>> record_layer_staged(const repository::Repository& repository,
                                                      const config::Layer& layer, Hash32 staged) {
  co_return co_await save_layer_entry(repository, layer, [staged](config::Layer& stored) { stored.staged = staged; });
}

// The layer's staged record in "layer.toml" as the staged rebase sees its
// anchor: it reads the staged state the layer had when the sync began, and
// a store only takes note of the carried state (or none). The carried state
// is restaged before it is recorded, so the record is written once, with the
// finished state: recorded half way, a later failure would leave the
// layer's staged work unstaged.
class LayerStagedRecord final : public state::StagedAnchorStore {
 public:
  // Keeps a reference, so the layer must outlive the record. load() answers from that layer even
  // after a store().
  explicit LayerStagedRecord(const config::Layer& layer) : layer_(layer) {}

  asio::awaitable<state::StateResult<std::optional<Hash32>>> load() override {
    if (layer_.staged == Hash32{}) co_return std::optional<Hash32>{};
    co_return std::optional<Hash32>(layer_.staged);
  }
  asio::awaitable<state::StateResult<void>> store(const Hash32& address) override {
    stored_ = address;
    co_return state::StateResult<void>{};
  }
  const std::optional<Hash32>& stored() const { return stored_; }

 private:
  const config::Layer& layer_;
  // Empty until store() is called. That differs from a stored all-zero hash, which
  // rebase_layer_staged still has to write out to clear the entry.
  std::optional<Hash32> stored_;
};

// Carries the layer's staged changes onto `target`: the paths its staged
// state marks are marked again on the target from the working copy (inside
// `operation`). A resetting sync overwrote those changes in the working
// copy, so the layer's staged state is dropped instead.
asio::awaitable<SyncResult<void>> rebase_layer_staged(const repository::Repository& repository,
                                                      std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                      std::shared_ptr<const state::StoreAccess> access,
                                                      const config::Layer& layer, const state::PathValue& target_path,
                                                      const state::PathValue& source_path, const Hash32& target,
                                                      bool reset) {
  if (reset) co_return co_await record_layer_staged(repository, layer, Hash32{});
  LayerStagedRecord record(layer);
  auto working = std::make_shared<dirty::DirtyWorkingCopy>();
  working->operation = std::move(operation);
  working->filter = repository.filter;
  working->linked_repositories = std::make_shared<state::RepositoryContext>(repository.record->stores.immutable,
                                                                            state::RepositoryContext::Connector{});
  dirty::StagedCarryRepository carry;
  // `access` is moved into the carry here, and `working` on the next line, so the steps below must
  // reach the store through carry.access.
  carry.access = std::move(access);
  carry.working = std::move(working);
  carry.open_link = state::local_store_link_opener(repository.record->stores.immutable);
  // The carry marks the carried paths as changed; the staged ones are staged
  // again, so a sync never turns a layer's staged work into unstaged.
  auto marks = co_await staged_marks_of(*carry.access, layer.staged);
  if (!marks) co_return std::unexpected(std::move(marks).error());
  auto carried = co_await dirty::carry_layer_staged_state(carry, target_path, source_path, record, target);
  if (!carried) co_return std::unexpected(SyncError(std::move(carried).error()));
  // No carried state came back. If the carry stored nothing either, the entry stays as it is. If
  // it did store an address, that one is recorded, and it may be the all-zero hash that clears the
  // entry.
  if (!*carried) {
    if (!record.stored()) co_return SyncResult<void>{};
    co_return co_await record_layer_staged(repository, layer, *record.stored());
  }
  auto restaged = co_await restage_marks(*carry.access, **carried, *marks);
  if (!restaged) co_return std::unexpected(std::move(restaged).error());
  // restage_marks gives none when no mark had to be added; the carried state is then complete as
  // it is and is recorded itself.
  co_return co_await record_layer_staged(repository, layer, *restaged ? **restaged : **carried);
}

// One layer inside its own file-system operation.
asio::awaitable<SyncResult<void>> sync_one_layer(const LayerSyncEntry& entry, const SyncRequest& request,
                                                 const repository::Repository& repository) {
  const config::Layer& layer = entry.layer;
  VOSSEL_LOG(base::kLogInfo, kSyncLogTarget, "Synchronizing layer " + debug_form(layer));
  // Both paths are parsed before the operation starts, so a malformed entry fails with nothing to
  // finish.
  auto target_path = path::parse_repo_relative_path(layer.target_path);
  if (!target_path) co_return std::unexpected(SyncError(std::move(target_path).error()));
  auto source_path = path::parse_repo_relative_path(layer.source_path);
  if (!source_path) co_return std::unexpected(SyncError(std::move(source_path).error()));

  std::shared_ptr<const state::StoreAccess> access = entry.access;
  // The repository's access is copied and only the copy gets the layer's repository id; the
  // working copy's own access must keep its id for later use.
  if (!access) {
    auto own = std::make_shared<state::StoreAccess>(*repository.access);
    own->repository_id = layer.repository;
    access = std::move(own);
  }
  VOSSEL_LOG(base::kLogWarn, kSyncLogTarget,
             "Sync layer " + layer_hex(access->repository_id) + " in " + layer.target_path);
  // Both states have to open before the operation starts. A failure ends here with the state's
  // hash in the message.
  auto current = co_await state::open_state_header(*access, layer.current);
  if (!current)
    co_return std::unexpected(SyncError(std::move(current).error()).context("Failed to deserialize state " + layer_hex(layer.current)));
  auto target = co_await state::open_state_header(*access, entry.target);
  if (!target)
    co_return std::unexpected(SyncError(std::move(target).error()).context("Failed to deserialize state " + layer_hex(entry.target)));
  VOSSEL_LOG(base::kLogWarn, kSyncLogTarget,
             "Current state         : " + layer_hex(layer.current) + " revision " +
                 std::to_string((*current)->header().revision_number));
  VOSSEL_LOG(base::kLogWarn, kSyncLogTarget,
             "Synchronizing to state: " + layer_hex(entry.target) + " revision " +
                 std::to_string((*target)->header().revision_number));

  const bool dry_run = layer_call_is_dry_run();
  // Example with current A and target B: staged S makes both `moves` and `rebase` true. Staged A,
  // or none, makes only `moves` true, and the staged field is zeroed together with the new
  // current. With target A, or in a dry run, both are false and the staged field is left alone.
  const bool moves = !dry_run && entry.target != layer.current;
  const bool rebase = moves && layer.staged != Hash32{} && layer.staged != layer.current;

  auto started = co_await working_copy::start_filesystem_operation(repository.provider());
  if (!started) co_return std::unexpected(SyncError(std::move(started).error()).context(working_copy::kStartOperationContext));
  std::shared_ptr<working_copy::FilesystemOperation> operation = std::move(*started);

  // From here on no step returns early. The outcome is gathered in `body`, so that the operation
  // is finished below even when a step has failed.
  SyncResult<void> body = co_await realize_layer(request, repository, operation, access, *current, *target,
                                                 *target_path, *source_path);
  // The context is added here and not after the save, because save_layer_entry puts the same text
  // on its own errors.
  if (!body) body = std::unexpected(std::move(body).error().context(kLayerSyncFailed));
  if (body && !dry_run) {
    const Hash32 new_current = entry.target;
    // A staged state to rebase stays recorded until its rebased one is
    // stored: zeroed first, a failed rebase would lose the staged changes.
    const bool zero_staged = moves && !rebase;
    // When no rebase follows, the new current and the cleared staged state go out in one write.
    body = co_await save_layer_entry(repository, layer, [&](config::Layer& stored) {
      stored.current = new_current;
      if (zero_staged) stored.staged = Hash32{};
    });
  }
  // The operation's modified times are stored only when the realization and the entry write have
  // both succeeded.
  if (body) {
    const state::ModifiedTimeRepository times = repository::modified_time_repository_of(repository);
    co_await repository::store_operation_modified_times(*operation, times);
  }
  if (body && rebase) {
    // The operation is passed as a shared copy because it is still needed for finishing. The entry
    // already names the target as current at this point, so an error here means that staged work
    // was not carried, not that the files did not move.
    auto rebased = co_await rebase_layer_staged(repository, operation, access, layer, *target_path, *source_path,
                                                entry.target, request.reset);
    if (!rebased) body = std::unexpected(std::move(rebased).error().context("Failed to rebase layer staged state"));
  }
  auto finished = co_await working_copy::finish_filesystem_operation(std::move(operation));
  // An error from the work itself comes first; one from finishing is reported only when the work
  // succeeded.
  if (!body) co_return body;
  if (!finished) co_return std::unexpected(SyncError(std::move(finished).error()).context(working_copy::kFinishOperationContext));
  co_return SyncResult<void>{};
}

}  // namespace

std::string debug_form(const config::Layer& layer) { return layer::debug_form(layer); }

// Diffs in the layer's tree, checks the changed files before the first write and hands what
// remains to the realizer. The layer's repository id selects the partition that content is read
// from, while the modified-time keys carry the working copy's own repository id.
asio::awaitable<SyncResult<void>> realize_layer(const SyncRequest& request, const repository::Repository& repository,
                                                std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                std::shared_ptr<const state::StoreAccess> layer_access,
                                                state::SharedState current, state::SharedState target,
                                                const state::PathValue& target_path,
                                                const state::PathValue& source_path) {
  const std::string source(path::path_ref_as_str(source_path));
  const std::string mount(path::path_ref_as_str(target_path));
  diff::StateDiffRequest diff_request;
  diff_request.from = {layer_access, current};
  diff_request.to = {layer_access, target};
  // An empty source means the entire layer tree, so the diff is left unrestricted. With a source
  // folder, changes elsewhere in the layer stay out of the list; they have no place in the working
  // copy.
  if (!source.empty()) diff_request.below = source_path;
  diff_request.open_link = state::local_store_link_opener(repository.record->stores.immutable);
  auto stream = co_await diff::start_state_diff(std::move(diff_request));
  auto collected = co_await state::collect_state_diff_stream(stream);
  if (!collected)
    co_return std::unexpected(
        SyncError(std::move(collected).error()).context("Failed to calculate delta changes between states"));

  write::StoredContentSource stored;
  stored.store = repository.record->stores.immutable;
  stored.partition = layer_access->repository_id;
  const state_data::ContentComparer compare = state_data::stored_content_comparer(stored, repository.working_tree);
  state::ChangeList changes;
  for (state::NodeChange& change : *collected) {
    // Both sides are moved before the comparison, because the comparer is given the path as the
    // working copy names it.
    move_side_path(change.from, source, mount);
    move_side_path(change.to, source, mount);
    // The working file must still be what the current state records.
    if (!request.reset && change.action != state::change_action::Add && state::side_has_node(change.from.mapping)) {
      auto node = co_await state::read_change_state_node(change.from);
      if (!node) co_return std::unexpected(SyncError(std::move(node).error()).context("deserializing block"));
      // Only file nodes are compared; a change whose old side is a folder passes on unchecked.
      if (node->is_file()) {
        // A file that could not be compared cannot vouch for itself: it is
        // never written over as if unedited.
        auto compared = co_await compare(*node, change.from.mapping.path);
        if (!compared)
          co_return std::unexpected(SyncError(std::move(compared).error())
                                        .context("Failed to read " + std::string(path::path_ref_as_str(change.from.mapping.path)) +
                                                 " to compare it against the incoming revision"));
        // Different and Skipped count as an edit whatever the action. Unsettled counts as one for
        // a change that keeps the path in place, but lets a Delete go through.
        const bool edited = *compared == state_data::ContentComparison::Different ||
                            *compared == state_data::ContentComparison::Skipped ||
                            (*compared == state_data::ContentComparison::Unsettled &&
                             change.action != state::change_action::Delete);
        if (edited) {
          // With forward_changes the incoming change is dropped: the edited file stays on disk
          // while the layer still moves to the target. Without it the first edited file ends the
          // sync, and nothing has been written yet because realization starts after this loop.
          if (request.forward_changes) continue;
          co_return std::unexpected(SyncError::make(error_set::LocalModifications{}));
        }
      }
    }
    changes.push_back(std::move(change));
  }
  // Sorted only now, since the loop has rewritten the paths the records carry.
  state::sort_change_records(changes);

  realize::ChangesRealization realization;
  realization.operation = std::move(operation);
  realization.store.store = repository.record->stores.immutable;
  realization.store.partition = layer_access->repository_id;
  // Content has to be in the local store already: this path asks no peer, whereas realize_target
  // does when the repository's access has a connection.
  realization.store.settings.use_peer = false;
  realization.key_form = working_copy::ModifiedTimeKeyForm{repository.ids.repository};
  realization.filter = repository.filter.get();
  realization.progress = std::make_shared<state::RealizeProgress>();
  realization.force = request.reset;
  const state::ModifiedTimeRepository times = repository::modified_time_repository_of(repository);
  // The realization keeps a plain pointer to `times`, which stays valid because the call is
  // awaited before this coroutine ends.
  realization.modified_times = &times;
  auto realized = co_await realize::realize_changes_to_disk(
      realization, std::make_shared<const state::ChangeList>(std::move(changes)));
  if (!realized) co_return std::unexpected(SyncError(std::move(realized).error()));
  co_return SyncResult<void>{};
}

// Layers are handled one after another and the first failure stops the run. Those before it stay
// moved and recorded, since each has finished its own operation and written its own entry.
asio::awaitable<SyncResult<void>> sync_layers_after_sync(const std::vector<std::optional<LayerSyncEntry>>& layers,
                                                         const SyncRequest& request,
                                                         const repository::Repository& repository) {
  for (const auto& entry : layers) {
    // An empty entry ends the list; the ones behind it are not visited.
    if (!entry) break;
    auto synced = co_await sync_one_layer(*entry, request, repository);
    if (!synced) co_return synced;
  }
  co_return SyncResult<void>{};
}

}  // namespace vossel::sync
