#pragma once
// Loading every group's packstore and every bucket of a store at once, for
// the operations that need the whole store in memory (the upgrade of an old
// packstore at open, index loads, verification, compaction). Reads no
// payload and checks no stored content.
//
// Passes on one store object run one after another (each holds the store's
// whole-load gate for its duration). A pass that ended without failure marks
// the store loaded; later passes then return at once, until a reload of the
// store (another process changed it) empties the buckets again.

#include <asio/awaitable.hpp>
#include <expected>

#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// Loads the packstore of each group in group order and starts one load task
// per bucket that is not loaded yet; waits for every task it started and
// returns the first failure observed: a packstore failure ("Failed to
// deserialize storage bucket"; that group's buckets are skipped), a bucket
// load's own error, or "Task failed" for a task that died. A store without a
// directory loads nothing and succeeds. Takes no claim: the caller holds one.
asio::awaitable<std::expected<void, storage::StoreError>> load_whole_store(LocalStoreRef store);

// Whether a pass on `store` ended without failure and no reload happened since.
bool whole_store_loaded(const LocalStoreRef& store);

}  // namespace vossel::store
