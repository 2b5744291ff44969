#pragma once
// Filling the local store from the remote before an operation walks data it
// may not hold: every named fragment (and, on request, every fragment that
// fetched or held fragment lists name, level by level) ends up in the local
// store. Only counts come back; the data is then read through the ordinary
// reads, which find it locally.
//
// Tasks: queries (100 addresses each, all of a round at once), fetches and
// stores (at most 1000 each in flight) run on the caller's executor inside
// the caller's execution context. Over one remote connection at most the
// cache-gets cap of fetches run at once, across every fill (cache_settings.hpp).
// The first error is the result; it cancels nothing, and the rest of the
// work still runs.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "vossel/state/store_access.hpp"

namespace vossel::state {

inline constexpr std::size_t kCacheFillRounds = 20;
inline constexpr std::size_t kCacheFillQueryBatch = 100;
inline constexpr std::size_t kCacheFillTasksInFlight = 1000;

struct CacheFillSummary {
  std::uint64_t fetched = 0;        // fetch tasks started minus those that found the fragment held
  std::uint64_t fetched_bytes = 0;  // stored sizes of the fetched fragments
  std::uint64_t already_held = 0;   // fetch tasks that found the fragment held
  std::uint64_t examined = 0;       // addresses queried, over all rounds
  bool operator==(const CacheFillSummary&) const = default;
};

// Brings `addresses` (sorted, de-duplicated, every all-zero hash dropped) into
// the local store of `repository`, whose partition is `repository_id`.
// Refusals: a context reading from the remote alone (access mode 1) is
// `NotSupported` "caching on a context that reads from the remote alone"; no
// remote is `NoRemote`; a failed connection gets "connecting to remote for
// cache". Task failures get "querying fragments to cache", "fetching fragment
// to cache" and "storing cached fragment"; fragment lists deeper than 20
// rounds fail with "fragment tree deeper than 20 cache rounds reach". Logs
// "Fetched {} / {} immutable fragments in {:.3}s" (debug, target
// "vossel_revision::immutable") in every case after the rounds.
// `repository` must outlive the call.
asio::awaitable<StateResult<CacheFillSummary>> read_immutable_through_cache(std::vector<storage::Address> addresses,
                                                                            RepositoryContext& repository,
                                                                            const RepositoryId& repository_id,
                                                                            bool follow_fragment_lists);

// The same for the reads of a store access: its local store and partition,
// the connection it holds (or the failure it recorded instead, reported as
// above) and its read options, whose remote-alone mode is refused. The access
// must outlive the call.
asio::awaitable<StateResult<CacheFillSummary>> read_immutable_through_cache(std::vector<storage::Address> addresses,
                                                                            const StoreAccess& access,
                                                                            bool follow_fragment_lists);

// Whether the local store holds `address` with its payload; a store error
// counts as no.
asio::awaitable<bool> poll_immutable_lookup(store::ImmutableStorage& store, storage::Partition partition,
                                            storage::Address address);

}  // namespace vossel::state
