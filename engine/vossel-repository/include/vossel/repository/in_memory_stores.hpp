#pragma once
// Store pairs kept open for the rest of the process, by repository folder,
// for calls with the in-memory-stores switch: such a call's stores outlive
// it (strong handles, unlike the weak store cache of the open), so the next
// call of the same folder finds them with everything they hold in memory.
// Nothing removes an entry.
//
// Thread-safe: one mutex guards the map and is held only for a lookup or an
// insert.

#include <filesystem>
#include <optional>

#include "vossel/store_handles/handles.hpp"

namespace vossel::repository {

// Both stores kept under `folder` (the spelling it was cached under), or
// nothing when either is missing.
std::optional<store_handles::RepositoryStores> find_in_memory_stores(const std::filesystem::path& folder);

// Keeps `stores` under `folder`, replacing what was kept there.
void cache_in_memory_stores(const std::filesystem::path& folder, const store_handles::RepositoryStores& stores);

}  // namespace vossel::repository
