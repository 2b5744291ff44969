#pragma once
// The layer a clone takes along: the layer repository named by the clone's
// arguments is looked up on the server ("Failed to resolve given layer
// repository"), its branch with the cloned branch's id gives the latest
// layer revision ("Failed to get layer latest revision"; its state must be
// readable, "Failed to load revision state"), and the layer revision whose
// metadata value for the layer's entry equals the cloned revision's is
// chosen ("Unable to find a matching revision for layer"; without an entry
// name the latest is taken).
//
// Log lines, target "vossel_revision::repository::clone": warnings
// "Resolved layer repository: {} -> {}" and "Resolving layer revisions";
// info "Layer {} found revision {} matching main revision {}"; a warning
// "Using main repository revision {} to match layer metadata {}" when the
// match was made against another main revision than the cloned one.

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/clone/clone_entry.hpp"

namespace vossel::clone {

struct CloneLayerRequest {
  std::string remote_url;
  std::string name;                     // the layer repository's name on the server
  std::optional<std::string> metadata;  // the metadata entry that ties the layer to the main revision
  repository::BranchId branch{};        // the cloned branch
  state::Hash32 main_revision{};        // the cloned revision
};

struct CloneLayerChoice {
  RemoteRepositoryRecord repository;
  state::Hash32 layer_revision{};
  state::Hash32 main_revision{};  // the main revision the layer matched
};

// The layer repository's handle for its id.
using CloneLayerOpener =
    std::function<asio::awaitable<std::expected<branch::SharedRepository, error_set::CloneError>>(const state::RepositoryId&)>;

// A layer repository kept in `main`'s stores under its own id, reaching the
// same server.
CloneLayerOpener same_store_layer_opener(const branch::RepositoryHandle& main);

asio::awaitable<std::expected<CloneLayerChoice, error_set::CloneError>> resolve_clone_layer(
    const CloneRemote& remote, const branch::RepositoryHandle& main, const CloneLayerRequest& request,
    const CloneLayerOpener& open);

}  // namespace vossel::clone
