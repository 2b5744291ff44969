#pragma once
// Before a sync realizes its target, the target state's node blocks and then
// their name tables are read through the store's cache, so the walk of the
// realization finds them local instead of fetching them one after another.
// Only when the repository's configuration asks for it ("prefetch_tree" of
// its [sync] table; absent means off). Best effort: every failure is
// dropped and the sync goes on.
//
// Log lines (information, target "vossel_revision::state"): "Prefetched {}
// of {} tree blocks in {}s" and "Prefetched {} of {} name tables in {}s"
// (read, listed, seconds since the prefetch began with one decimal; read is
// 0 when the reads failed, as they do for a repository without a remote).

#include <asio/awaitable.hpp>

#include "vossel/repository/open_repository.hpp"
#include "vossel/state/state.hpp"

namespace vossel::sync {

inline constexpr const char* kStateLogTarget = "vossel_revision::state";

bool tree_prefetch_wanted(const repository::Repository& repository);

// Runs the prefetch of `target` over `access` (see the file comment).
asio::awaitable<void> prefetch_target_state(state::State& target, const state::StoreAccess& access);

}  // namespace vossel::sync
