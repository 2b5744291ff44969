/*
 * Carries the configured layers over to the branch the main repository switches to.
 * `switch_layer_branch` resolves the layers and takes them one at a time through
 * `switch_one_layer`, which settles staged changes, puts the branch in place, picks the revision
 * and moves the files. A layer that moved yields a `LayerUpdate`. The first failure ends the loop,
 * yet the updates gathered so far are still written to the layer configuration in one save.
 * Modified times are stored after that save, from the operations the updates keep alive.
 */
#include "vossel/switch/layer_switch.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "layer_branch.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/same_store_handle.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/layer/layer_config.hpp"
#include "vossel/layer/layer_revisions.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/state.hpp"
#include "vossel/sync/layer_sync.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_switch {
namespace {

constexpr std::string_view kStateFrame = "Failed to deserialize repository state";

// Takes the error by value so that callers can move in errors of different modules; the cause is
// kept beneath the layer frame.
template <class E>
RepositoryError layer_failure(E error) {
  return RepositoryError(std::move(error)).context(kLayerFrame);
}

// A moved layer: what "layer.toml" records for it, and the operation that
// holds the modified times of the files it wrote until they are stored.
struct LayerUpdate {
  // Together with `repository` this is the key by which `record_layer_updates` finds the entry
  // again.
  std::string target_path;
  state::RepositoryId repository{};
  Hash32 revision{};
  // Shared ownership, because the operation is needed after the call that ran it has returned and
  // the configuration has been saved.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
};

// Both parts must agree: one repository layered in at two folders makes two entries, and each
// keeps its own revision.
bool same_entry(const config::Layer& entry, const state::RepositoryId& repository, std::string_view target_path) {
  return entry.repository == repository && entry.target_path == target_path;
}

// Drops the staged revision of one layer in the stored configuration. The `layer` passed in is a
// snapshot and keeps its old `staged` value.
asio::awaitable<SwitchResult<void>> clear_layer_staged(const repository::Repository& repository,
                                                       const config::Layer& layer, const config::CallSettings& writes) {
  std::string saved_form;
  auto cleared = co_await layer::update_layer_config(
      repository.engine_folder,
      [&](config::LayerConfig& config) -> layer::LayerResult<void> {
        // The entry is looked up in the configuration handed to the callback, not taken from the
        // snapshot. If it has gone in the meantime, the update ends with `LayerNotFound`.
        config::Layer* entry = layer::find_layer(config, layer.repository, layer.target_path);
        if (entry == nullptr) return std::unexpected(layer::LayerError::make(error_set::LayerNotFound{}));
        entry->staged = Hash32{};
        // Taken after the edit and inside the callback, the one place where the edited
        // configuration is at hand; it is logged only once the update has succeeded.
        saved_form = layer::debug_form(config);
        return {};
      },
      writes);
  if (!cleared) co_return std::unexpected(layer_failure(std::move(cleared).error()));
  log_info(kLayerLogTarget, "Saved layer config: " + saved_form);
  co_return SwitchResult<void>{};
}

// The revision the layer moves to; none when its branch has no latest
// anywhere. A server that could not answer is the switch's failure: read
// as "no latest" it would leave the layer behind unnoticed.
asio::awaitable<SwitchResult<std::optional<Hash32>>> layer_revision_for(const branch::RepositoryHandle& main,
                                                                        const branch::RepositoryHandle& layer_repository,
                                                                        const config::Layer& layer,
                                                                        const LayerSwitchRequest& request) {
  // Starts from the latest of the layer's branch. That is the answer for a layer without
  // `metadata`; otherwise the layer revision matched to the main repository's target is preferred,
  // with the latest as the fallback.
  auto latest = co_await layer::load_layer_latest_states(layer_repository, request.branch);
  if (!latest) {
    if (find::is_server_failure(latest.error())) co_return std::unexpected(layer_failure(std::move(latest).error()));
    co_return std::optional<Hash32>{};
  }
  if (!layer.metadata) co_return std::optional<Hash32>(*latest);
  // Only checked for success; the matching below takes the revision itself. Without this check, a
  // target that cannot be opened could be taken for a missing match and end in the latest
  // revision.
  auto target = co_await state::open_state_header(*main.access, request.target);
  if (!target) co_return std::unexpected(RepositoryError(std::move(target).error()).context(kStateFrame));
  auto matched = co_await layer::match_layer_revision_by_metadata(main, layer_repository, layer, request.target, *latest);
  if (!matched) {
    // The same split as above: a server failure stops the switch, while any other failed match
    // settles for the latest.
    if (find::is_server_failure(matched.error())) co_return std::unexpected(layer_failure(std::move(matched).error()));
    co_return std::optional<Hash32>(*latest);
  }
  co_return std::optional<Hash32>(matched->layer_revision);
}

// The layer's folder comes from a file anyone can edit: beyond parsing, a
// path that could reach outside the working copy's own files (the engine
// folder, a "." component) is refused before anything is written.
SwitchResult<path::VosselPath> checked_layer_path(const std::string& text) {
  // The refusal test runs on the parsed path, which is also the form handed on to the file move.
  // The error quotes the text as configured.
  auto parsed = path::parse_repo_relative_path(text);
  if (!parsed) return std::unexpected(layer_failure(std::move(parsed).error()));
  if (path::repo_path_is_refused(path::path_ref_as_str(*parsed)))
    return std::unexpected(layer_failure(error_set::PathError::make(error_set::InvalidPath{text})));
  return std::move(*parsed);
}

// Moves one layer's files from `layer.current` to `revision`. Both paths are checked and both
// states opened before the filesystem operation starts, so a failure in any of these leaves the
// layer's files untouched. The configuration is not written here; the returned update carries what
// the later save needs.
asio::awaitable<SwitchResult<LayerUpdate>> move_layer_files(const repository::Repository& repository,
                                                            const branch::RepositoryHandle& layer_repository,
                                                            const config::Layer& layer, const Hash32& revision,
                                                            const LayerSwitchRequest& request, bool force) {
  auto target_path = checked_layer_path(layer.target_path);
  if (!target_path) co_return std::unexpected(std::move(target_path).error());
  auto source_path = checked_layer_path(layer.source_path);
  if (!source_path) co_return std::unexpected(std::move(source_path).error());
  const state::StoreAccess& access = *layer_repository.access;
  auto current = co_await state::open_state_header(access, layer.current);
  if (!current) co_return std::unexpected(RepositoryError(std::move(current).error()).context(kStateFrame));
  auto next = co_await state::open_state_header(access, revision);
  if (!next) co_return std::unexpected(RepositoryError(std::move(next).error()).context(kStateFrame));

  // The same choices as the main working copy's move: reset discards local
  // edits, force carries them along.
  sync::SyncRequest choices;
  choices.reset = request.reset;
  choices.forward_changes = force;
  // Filled by the callback below, so that the operation outlives the run and its modified times
  // can be stored later.
  std::shared_ptr<working_copy::FilesystemOperation> kept;
  auto moved = co_await working_copy::run_filesystem_operation(
      repository.record->provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<sync::SyncResult<void>> {
        kept = operation;
        // The callback refers to locals of this coroutine. They stay valid because the run is
        // awaited here and does not outlast the frame.
        co_return co_await sync::realize_layer(choices, repository, operation, layer_repository.access, *current, *next,
                                               *target_path, *source_path);
      });
  if (!moved) {
    VOSSEL_LOG(base::kLogError, kSwitchLogTarget,
               "Failed to sync layer " + layer_id_hex(layer) + ": " + moved.error().display());
    co_return std::unexpected(layer_failure(std::move(moved).error()));
  }
  co_return LayerUpdate{layer.target_path, layer.repository, revision, std::move(kept)};
}

// One save for every moved layer, read afresh under the configuration lock
// so that the staged revisions cleared on the way are kept.
asio::awaitable<SwitchResult<void>> record_layer_updates(const repository::Repository& repository,
                                                         const std::vector<LayerUpdate>& updates,
                                                         const config::CallSettings& writes) {
  std::string saved_form;
  auto saved = co_await layer::update_layer_config(
      repository.engine_folder,
      [&](config::LayerConfig& config) -> layer::LayerResult<void> {
        // Only `current` changes, and only in matching entries. With three layers of which two
        // moved, two entries change and the third is saved as read; an update whose entry is gone
        // matches nothing.
        for (config::Layer& entry : config.layers)
          for (const LayerUpdate& update : updates)
            if (same_entry(entry, update.repository, update.target_path)) entry.current = update.revision;
        saved_form = layer::debug_form(config);
        return {};
      },
      writes);
  if (!saved) co_return std::unexpected(layer_failure(std::move(saved).error()));
  log_info(kLayerLogTarget, "Saved layer config (batch update, " + std::to_string(updates.size()) +
                                " layers): " + saved_form);
  co_return SwitchResult<void>{};
}

// One layer: its staged revision, its branch, its files. None when it
// stays where it is.
asio::awaitable<SwitchResult<std::optional<LayerUpdate>>> switch_one_layer(
    const repository::Repository& repository, const branch::RepositoryHandle& main, const layer::OpenedLayer& opened,
    const LayerSwitchRequest& request, const SwitchSettings& settings, const config::CallSettings& writes,
    const std::string& creator) {
  // The order matters: a refusal over staged changes comes before any branch is created, and the
  // branch is put in place before its latest is looked up.
  const config::Layer& layer = opened.layer;
  const branch::RepositoryHandle& layer_repository = *opened.repository;
  if (layer::has_pending_staged(layer)) {
    // Without force the staged revision is never dropped silently; with force it is cleared in the
    // stored configuration before the layer moves.
    if (!settings.force)
      co_return std::unexpected(RepositoryError::internal("Layer has uncommitted staged changes, commit or use --force"));
    auto cleared = co_await clear_layer_staged(repository, layer, writes);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
  }
  auto branched = co_await ensure_layer_branch(layer_repository, layer, request.branch, request.name, creator);
  if (!branched) co_return std::unexpected(std::move(branched).error());
  auto revision = co_await layer_revision_for(main, layer_repository, layer, request);
  if (!revision) co_return std::unexpected(std::move(revision).error());
  // The outer check is for an error, the inner optional for "no latest". A layer already at the
  // revision found also yields no update, so its files and its `current` entry are left alone.
  if (!*revision || **revision == layer.current) co_return std::optional<LayerUpdate>{};
  auto moved = co_await move_layer_files(repository, layer_repository, layer, **revision, request, settings.force);
  if (!moved) co_return std::unexpected(std::move(moved).error());
  co_return std::optional<LayerUpdate>(std::move(*moved));
}

}  // namespace

// Runs the layer part of a switch. The result is the first failure met, even when earlier layers
// were moved and recorded.
asio::awaitable<SwitchResult<void>> switch_layer_branch(const repository::Repository& repository,
                                                        const branch::RepositoryHandle& main,
                                                        const LayerSwitchRequest& request) {
  const SwitchSettings settings = SwitchSettings::current();
  // Layers share the main repository's stores, so opening one means making a handle there under
  // the layer's id.
  const layer::LayerRepositoryOpener open =
      [&main](const state::RepositoryId& id) -> asio::awaitable<layer::LayerResult<branch::SharedRepository>> {
    co_return branch::handle_in_same_stores(main, id);
  };
  auto layers = co_await layer::resolve_layer_state(repository.engine_folder, open);
  if (!layers) co_return std::unexpected(layer_failure(std::move(layers).error()));
  if (layers->empty()) co_return SwitchResult<void>{};

  // Passed to each configuration update below, so that the dry-run choice holds for clearing
  // staged revisions and for the final save alike.
  const config::CallSettings writes{settings.dry_run, {}};
  const std::string creator = repository.identity.value_or(std::string());
  std::vector<LayerUpdate> updates;
  // Begins as success and is what the later returns hand back. With layers A, B and C and a
  // failure in B, A is still recorded, C is not tried and B's error is returned.
  SwitchResult<void> stopped{};
  for (const layer::OpenedLayer& opened : *layers) {
    auto switched = co_await switch_one_layer(repository, main, opened, request, settings, writes, creator);
    if (!switched) {
      stopped = std::unexpected(std::move(switched).error());
      break;
    }
    if (*switched) updates.push_back(std::move(**switched));
  }
  // With nothing moved there is nothing to save, and the result is either success or the failure
  // of the first layer that stopped the loop.
  if (updates.empty()) co_return stopped;

  // Layers moved before a failure are recorded too: "layer.toml" naming
  // their old revision would make their new files read as local edits.
  auto recorded = co_await record_layer_updates(repository, updates, writes);
  // The earlier failure wins over a failed save; the save's own error is returned only when all
  // layers went through. Either way the modified times are not stored.
  if (!recorded) co_return stopped ? recorded : stopped;
  const state::ModifiedTimeRepository times = repository::modified_time_repository_of(repository);
  // Done last, so times are stored only for files whose layer revision has been recorded.
  for (const LayerUpdate& update : updates) co_await repository::store_operation_modified_times(*update.operation, times);
  co_return stopped;
}

}  // namespace vossel::branch_switch
