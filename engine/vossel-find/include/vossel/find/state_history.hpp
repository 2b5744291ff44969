#pragma once
// The next stretch of a branch line's history, newest first, as (revision
// number, revision identifier) pairs: what the local store holds first, then
// the rest from the server's revision listing. Every state the server lists
// is checked (exactly 320 bytes whose BLAKE3 hash is the listed identifier)
// before it is trusted, and the listed states are then written into the local
// store, with their metadata records, so later walks find them locally.
//
// Log lines: target "vossel_revision::find", information level.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vossel/find/branch_head.hpp"
#include "vossel/state/state_record_cache.hpp"

namespace vossel::find {

struct HistoryEntry {
  std::uint64_t number = 0;
  Hash32 revision{};
  bool operator==(const HistoryEntry&) const = default;
};
// Newest first; each entry's successor is its revision's parent.
using HistoryBatch = std::vector<HistoryEntry>;

// Entries the local phase collects before it stops.
inline constexpr std::size_t kLocalHistoryBatch = 100;

// A batch, and why the server part is missing from it when asking the
// server failed (the missing remote is no failure: nothing is set then).
struct HistoryQueryOutcome {
  HistoryBatch batch;
  std::optional<BranchError> remote_failure;
};

// The history from `start` (zero: an empty batch, nothing asked). Local
// phase: up to 100 entries read from the local store, ending quietly at the
// first state it cannot read. Then, unless the line's first revision was
// passed or 100 entries were read, one listing from the server from the
// current revision: the items from the one whose signature is the current
// revision onwards are the continuation; each must verify, or the query
// fails with "the remote listed revision {} without its own state" (hex
// identifier) and stores nothing. Reaching or asking the server fails: the
// local part is the batch and the failure is kept in `remote_failure`.
asio::awaitable<BranchResult<HistoryQueryOutcome>> query_state_history(const RepositoryHandle& repository,
                                                                       const Hash32& start);

// The same, with a server failure dropped: the local part is the result.
asio::awaitable<BranchResult<HistoryBatch>> query_remote_state_history(const RepositoryHandle& repository,
                                                                       const Hash32& start);

// Extends `line` (newest first) from its oldest entry. True (exhausted) for
// an empty line or when nothing older was found. Failures carry the context
// "loading the next batch of a history line" and leave the line as it was.
asio::awaitable<BranchResult<bool>> load_next_history_batch(const RepositoryHandle& repository,
                                                            HistoryBatch& line);

// True when the item's state is exactly 320 bytes and hashes to its signature.
bool verify_listed_revision_state(const service_client::RevisionItem& item);

// The revision number at bytes 24-31 of a verified item's state.
std::optional<std::uint64_t> listed_revision_number(const service_client::RevisionItem& item);

// Writes the listed states into the local store, one at a time. The first
// `leading` items are written only when they verify; the rest were verified
// by the caller. A failed write is dropped.
asio::awaitable<void> store_listed_revision_states(std::span<const service_client::RevisionItem> items,
                                                   const RepositoryHandle& repository, std::size_t leading);

// (revision number, parent) of a state held in the local store; none when it
// is not held. Bytes without the state magic: "the blob is not a revision
// state".
asio::awaitable<BranchResult<std::optional<std::pair<std::uint64_t, Hash32>>>> read_local_history_entry(
    const RepositoryHandle& repository, const Hash32& revision);

// Each item's metadata hash with a zero tail, in order.
std::vector<state::RecordAddressEntry> collect_listed_metadata_keys(
    std::span<const service_client::RevisionItem> items);

}  // namespace vossel::find
