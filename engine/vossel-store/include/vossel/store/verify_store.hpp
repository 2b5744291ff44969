#pragma once
// Verification of stored payloads against their addresses, and healing: the
// index entries whose bytes cannot be served are dropped, so the content is
// fetched or stored again instead of being served corrupt. Packfiles are
// never changed; dropped entries leave their bytes to compaction.
//
// A payload verifies when its size_payload bytes can be read at its location,
// it decompresses when a compression bit is set, and the BLAKE3 hash of the
// content equals the address hash.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// Reads every payload of every group (both upkeep permits held, so neither
// eviction nor compaction runs; each group's commit lock held while it is
// scanned) and logs each failure and overlap. With `heal` the entries of bad
// payloads are dropped and the store flushed; without, bad payloads fail the
// call ("N stored payloads failed verification: <hash> ..."). Fails when the store cannot be
// claimed or loaded, or when the upkeep permits are closed (the store is
// shutting down: verification then stops rather than run beside compaction).
asio::awaitable<std::expected<void, storage::StoreError>> verify_store(LocalStoreRef store, bool heal);

// Checks the distinct payloads stored for (partition, address); a zero tail
// stands for every tail of that hash and partition. Entries whose payload
// fails (or that have none) are dropped across every partition holding that
// hash, then the store is flushed. A memory-only store answers Verified at
// once. Fails with AddressNotFound when nothing matches, and when a payload
// cannot be read ("Failed to load payload from local storage.").
asio::awaitable<std::expected<VerifyOutcome, storage::StoreError>> verify_fragment_outcome(
    LocalStoreRef store, storage::Partition partition, storage::Address address);

// The debug form "ImmutableData { flags: 1, size_payload: 2, ... }".
std::string immutable_data_debug(const storage::ImmutableData& data);

}  // namespace vossel::store
