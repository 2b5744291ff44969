#pragma once
// Storing one fragment, leaf or fragment list: the checks, the local presence
// check, merging of concurrent puts of one fragment, the server-side copy or
// upload when the write has a session, and the local put, marked evictable
// when the server holds the fragment.
//
// Remote failures never fail a put: a fragment the server did not make
// durable is stored locally without the evictable bit, so a later write or
// push sends it again.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "vossel/base/backoff.hpp"
#include "vossel/content/write_budget.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/session/storage_transport.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/write/inflight_puts.hpp"
#include "vossel/write/write_statistics.hpp"
#include "vossel/write/write_tracker.hpp"

namespace vossel::write {

inline constexpr const char* kWriteLogTarget = "vossel_storage::write";
inline constexpr const char* kStorePutFailed = "store put failed";
inline constexpr const char* kMatchWithoutPayload = "store reported a match but served no payload";

// Bits a local put keeps when the server does not hold the fragment. Bit 18
// (evictable) is cleared because evicting the only copy would lose the
// content; bits 10 to 15 and every bit above 21 are cleared as well.
inline constexpr std::uint32_t kLocalOnlyFlagMask = 0x3B03FF;

// The remote retry policy: 50 ms doubling to 1000 ms, jitter 0.5, at most 60
// attempts. Only SlowDown is retried.
base::RetryState remote_retry_policy();

// What every put needs of the write it belongs to.
struct PutTarget {
  std::shared_ptr<store::ImmutableStorage> store;  // required
  storage::Partition partition{};
  std::shared_ptr<session::StorageSession> session;  // none: a local-only write
  std::shared_ptr<WriteTracker> tracker;
  std::shared_ptr<WriteStatistics> statistics;
  base::RetryState remote_retry = remote_retry_policy();
};

// The input of store_put_payload.
struct FragmentPut {
  PutTarget target;
  io::Bytes payload;
  storage::Address address;
  storage::Fragment header;
  std::optional<content::WritePermit> reservation;  // released when the put ends
  std::optional<storage::Hash32> resolved_hash;     // uploads through the resolved put
  bool local_payload_wanted = false;
  // Tracked only: run the background store before returning (the write could
  // not reserve memory for a background copy of the payload).
  bool foreground = false;
};

// The outcome of a put (and of the writes built on it).
struct FragmentWriteResult {
  storage::Address address;
  std::uint64_t size_content = 0;
  bool payload_present = false;  // in the local store after the put
  bool evictable = false;        // the server holds it
  bool known_locally = false;    // the index knew the hash, or a put of it was in flight
  bool resolved_stored = false;  // uploaded through the resolved put
};

// The store's best match for one address.
struct ResolveAnswer {
  storage::MatchLevel level = storage::MatchLevel::MatchNone;
  storage::Partition partition{};
  storage::Id16 tail{};
  bool payload_present = false;
  bool evictable = false;
};

// One resolve of `address`; a store failure answers MatchNone.
asio::awaitable<ResolveAnswer> resolve_one_address(store::ImmutableStorage& store, const storage::Partition& partition,
                                                   const storage::Address& address);

// Checks, counts and stores one fragment. With a tracker (and no resolved
// hash) the remote and local work runs as a tracked task and the put returns
// once the task has it; its failure surfaces through await_all. A tracked
// put fails when the store lock cannot be taken.
asio::awaitable<std::expected<FragmentWriteResult, StorageError>> store_put_payload(FragmentPut put);

struct BatchOutcome {
  bool payload_present = false;
  bool on_server = false;
  bool resolved_stored = false;
};

// Makes the fragment durable on the server when there is a session (copy or
// upload; failures dropped) and writes it into the local store. `lease`, when
// held, is released when the batch ends.
asio::awaitable<std::expected<BatchOutcome, StorageError>> store_put_batch(ResolveAnswer answer, FragmentPut put,
                                                                          InflightLease lease);

enum class CopyOutcome : std::uint8_t { Copied, Refused, Throttled };

// Asks the server to copy the payload of `hash` from (source partition,
// source tail) into `target_tail`. SlowDown is retried under `retry` (a
// caller that cancels during a wait gets Throttled, and no further copy); any
// other failure, or a session that is not connected or cannot be opened, is
// a refusal. The server's answers are logged; a session that is not
// connected or cannot be opened is not.
asio::awaitable<CopyOutcome> copy_fragment_to_context(session::StorageSession& session, const storage::Hash32& hash,
                                                      const storage::Partition& source_partition,
                                                      const storage::Id16& source_tail,
                                                      const storage::Id16& target_tail, base::RetryState retry);

// The compress-task limit: a process-wide count of concurrent compressions,
// fixed when the limit is first used (0: no limit). Later calls are ignored.
void set_compress_task_count(std::uint32_t count);

}  // namespace vossel::write
