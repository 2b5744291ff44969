#pragma once
// The synchronisation's services as a local call wires them (private): the
// repository's metadata record and the branch metadata records of its store.

#include "vossel/sync/sync_services.hpp"

namespace vossel::client::detail {

sync::SyncServices local_sync_services();

}  // namespace vossel::client::detail
