#pragma once
// load_fragment: the one store get of every content read. Looks in the local
// store (retrying SlowDown), waits for a local write of the same fragment
// still in progress, and only then asks the peer. Concurrent peer fetches of
// one fragment are merged into one (the flight registry); fetched fragments
// are verified, healed on the server once when they arrive damaged, and kept
// locally as the cache mode says. Bytes enter the local store only after
// their hash matched the address, also when the caller skipped the check.
//
// Safe to call concurrently from many tasks on any executor.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::read {

using error_set::StorageError;
using LoadResult = std::expected<store::StoredFragment, StorageError>;

inline constexpr const char* kReadLogTarget = "vossel_storage::read";

// The fragment stored under `address`: its header and payload. With
// `decode` a leaf comes back as its content (compression bits cleared); a
// fragment list (flags bit 0) always comes back as stored. The all-zero hash
// is the empty content: a zero header and no bytes, without any lookup.
// Fails with AddressNotFound when neither the local store nor the peer has
// it (local failures are masked unless `report_local_failures`). Local bytes
// are checked against the address before they are returned (the store
// checks what it serves as stored, this call a leaf it decompressed); with
// `decode` clear a compressed leaf comes back unchecked, for its reader to
// check after decompressing. Damaged local bytes (a wrong hash, a payload
// that does not decode or disagrees with its sizes) are fetched again from
// the peer, which overwrites them; without a peer that has them the call
// fails with the ContentDamage error (integrity_errors.hpp), never with a
// not-found.
asio::awaitable<LoadResult> load_fragment(ReadContext context, storage::Address address);

// The local store's get with SlowDown retried under `retry`; not-found kinds
// become AddressNotFound of `address`, other failures get the context "store
// get failed". A wait cancelled through the caller's cancellation slot ends
// with `Internal` "the caller stopped waiting for the operation" and that
// context, and no further get.
asio::awaitable<LoadResult> store_get_with_retry(std::shared_ptr<store::ImmutableStorage> store,
                                                 storage::Partition partition, storage::Address address,
                                                 SlowDownRetry retry = {});

// Peer fetches in progress and bytes fetched from the peer, process-wide.
std::uint64_t peer_fetches_in_progress();
std::uint64_t bytes_fetched_from_peer();

}  // namespace vossel::read
