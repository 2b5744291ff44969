#pragma once
// A mutable store written by an older client holds its items in the
// initial, untyped form, which this client reads only once each item is
// typed; typing asks the remote what the items name, so it needs a
// connection. The open runs it for the process's shared store pair (not
// for in-memory stores, and not in a dry run, which changes no store).
//
// In order: connect to the configured remote (none for a local-only call or
// without a remote; a remote out of reach leaves none), log "Upgrading local
// mutable store" (info), claim the store for writing, waiting for other
// processes and reloading it when one changed it ("claiming the mutable
// store for its migration" around the claim's error), then, when it still
// holds untyped items (another process may have typed them meanwhile):
// - no connection: "Unable to upgrade local store to current client, need a
//   connection to server";
// - no folder: "No path for mutable store upgrade";
// - otherwise "Upgrading mutable store from initial to typed items"
//   (warning, target "vossel_revision::store::mutable"), type every item,
//   flush, stamp the current version, and log "Upgraded local mutable
//   store" (info); a failure of these is "Failed to migrate initial version
//   to typed version" around its error.
// A connection that reports an address or identity other than the
// configuration's then updates `repository.config` (the identity only when
// it is non-empty), and config.toml too when `may_save` (a failed save is
// ignored).
//
// A store that needs no typing is left alone and nothing is connected.

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::repository {

// `repository` needs its ids, configuration, repository folder and store
// access; `opened` is its mutable store as the open got it.
asio::awaitable<RepositoryResult<void>> upgrade_untyped_mutable_store(
    Repository& repository, const std::shared_ptr<mutable_store::MutableStorage>& opened, bool may_save);

}  // namespace vossel::repository
