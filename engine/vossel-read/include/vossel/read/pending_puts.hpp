#pragma once
// What a fragment read needs of the writers' table of puts in progress: the
// process-wide write generation counters and a wait for a registered put, so
// that a read racing a local write of the same fragment finds it instead of
// going to the peer. The writer side installs its table once; without one a
// read does not wait for writers.
//
// Thread-safe: the installed table is swapped under an internal lock and
// handed out as a shared handle; implementations are called from many tasks.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "vossel/storage/store_records.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::read {

class PendingPutTable {
 public:
  virtual ~PendingPutTable() = default;

  // The write generation counter of `hash`'s bucket; grows when a registered
  // put of a hash in that bucket finishes.
  virtual std::uint64_t write_generation(const storage::Hash32& hash) const = 0;

  // When a put of (store, partition, address) is registered, waits for it to
  // finish and answers true; answers false at once when none is.
  virtual asio::awaitable<bool> wait_for_put(const store::ImmutableStorage* store, storage::Partition partition,
                                             storage::Address address) = 0;
};

// Installs the process-wide table (null removes it); returns the previous one.
std::shared_ptr<PendingPutTable> install_pending_put_table(std::shared_ptr<PendingPutTable> table);

// The installed table, or null.
std::shared_ptr<PendingPutTable> installed_pending_put_table();

}  // namespace vossel::read
