/*
 * Finds a layer repository by name on a remote and picks the layer revision that goes with a given
 * main revision. The record from the remote supplies the repository id, the opener turns that id
 * into a repository, and the latest revision on the requested branch is handed to the metadata
 * match. Each step needs the value of the one before it, so the first failure ends the coroutine,
 * under a context text that tells which stage failed.
 */
#include "vossel/clone/clone_layer.hpp"

#include <memory>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/same_store_handle.hpp"
#include "vossel/layer/layer_revisions.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

namespace {

constexpr const char* kCloneLayerLogTarget = "vossel_revision::repository::clone";

std::string layer_id_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

}  // namespace

// The opener keeps main by reference, so the handle must outlive it. The capture lives in the
// opener and not in the coroutine it starts, so the opener itself must also stay alive until its
// awaitable has finished.
CloneLayerOpener same_store_layer_opener(const branch::RepositoryHandle& main) {
  return [&main](const state::RepositoryId& id)
             -> asio::awaitable<std::expected<branch::SharedRepository, error_set::CloneError>> {
    co_return branch::handle_in_same_stores(main, id);
  };
}

asio::awaitable<std::expected<CloneLayerChoice, error_set::CloneError>> resolve_clone_layer(
    const CloneRemote& remote, const branch::RepositoryHandle& main, const CloneLayerRequest& request,
    const CloneLayerOpener& open) {
  using error_set::CloneError;
  constexpr std::string_view kResolveFailed = "Failed to resolve given layer repository";
  // A remote without this call is reported as not connected, under the same context as a failed
  // lookup.
  if (!remote.get_repository)
    co_return std::unexpected(CloneError(error_set::TransportError::make(error_set::NotConnected{request.remote_url}))
                                  .context(kResolveFailed));
  const RemoteRepositorySelector named{false, {}, request.name};
  auto record = co_await remote.get_repository(request.remote_url, named);
  if (!record) co_return std::unexpected(CloneError(std::move(record).error()).context(kResolveFailed));
  VOSSEL_LOG(base::kLogWarn, kCloneLayerLogTarget,
             "Resolved layer repository: " + request.name + " -> " + layer_id_hex(record->id));
  VOSSEL_LOG(base::kLogWarn, kCloneLayerLogTarget, std::string("Resolving layer revisions"));

  auto layer_repository = co_await open(record->id);
  if (!layer_repository) co_return std::unexpected(std::move(layer_repository).error().context(kResolveFailed));
  const branch::RepositoryHandle& layer_handle = **layer_repository;
  auto latest = co_await layer::load_layer_latest_states(layer_handle, request.branch);
  if (!latest) co_return std::unexpected(CloneError(std::move(latest).error()).context("Failed to get layer latest revision"));
  // Opened before matching so that a latest revision whose state cannot be loaded fails with its
  // own message.
  auto latest_state = co_await state::open_state_header(*layer_handle.access, *latest);
  if (!latest_state)
    co_return std::unexpected(CloneError(std::move(latest_state).error()).context("Failed to load revision state"));

  layer::Layer layer;
  layer.repository = record->id;
  layer.metadata = request.metadata;
  auto match = co_await layer::match_layer_revision_by_metadata(main, layer_handle, layer, request.main_revision,
                                                               *latest);
  if (!match)
    co_return std::unexpected(CloneError(std::move(match).error()).context("Unable to find a matching revision for layer"));
  VOSSEL_LOG(base::kLogInfo, kCloneLayerLogTarget,
             "Layer " + request.name + " found revision " + layer_id_hex(match->layer_revision) +
                 " matching main revision " + layer_id_hex(match->main_revision));
  // A match against another main revision is accepted with a warning. The choice carries the
  // matched revision, so the caller can compare it with the one requested.
  if (match->main_revision != request.main_revision)
    VOSSEL_LOG(base::kLogWarn, kCloneLayerLogTarget,
               "Using main repository revision " + layer_id_hex(request.main_revision) + " to match layer metadata " +
                   request.metadata.value_or(""));
  co_return CloneLayerChoice{std::move(*record), match->layer_revision, match->main_revision};
}

}  // namespace vossel::clone
