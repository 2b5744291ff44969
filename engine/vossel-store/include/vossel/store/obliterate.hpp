#pragma once
// Obliteration: an address's index entry becomes a tombstone (flags 0x100,
// every other data field 0), so lookups treat it as absent from then on; a
// fragment list takes every fragment it names with it. When no other live
// entry of the same hash shares the payload, its bytes are destroyed too:
// the tombstone is made durable first, readers still inside the group's
// payload gate are waited out, then the bytes are overwritten with zeros and
// the packfile synced. Compaction is held off (compaction permit) meanwhile,
// since it could move the bytes.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// Obliterates (partition, address). Requires the address stored at a full
// match (else AddressNotFound). An address that is already a tombstone
// succeeds without change (logged at error level). With
// `options.subfragments` the children of a fragment list are obliterated
// first, one after the other, with the parent's tail and partition; the
// first failing child ends the call and leaves the list entry live.
// Promises: on success the entry is a tombstone; when its payload was
// unshared the tombstone is on disk and the bytes are zeroed and synced
// before success is reported (a failed sync is a failure, and the packfile
// then takes no more appends).
asio::awaitable<std::expected<void, storage::StoreError>> obliterate_fragment(LocalStoreRef store,
                                                                             storage::Partition partition,
                                                                             storage::Address address,
                                                                             ObliterateOptions options);

// "MatchNone", "MatchHash", "MatchPartition" or "MatchFull".
std::string_view match_level_name(storage::MatchLevel level);

// Whether the entry at index position `position` shares its payload: another
// entry of the same hash that is not exactly a tombstone (flags 0x100) lies
// next to it in index order. Locations are not compared.
bool payload_shared(const index::Bucket& bucket, std::uint64_t position);

}  // namespace vossel::store
