#pragma once
// Background tasks that make one group's changes durable under a shared
// claim of the store: the flush of marked buckets, and the group's fan-out
// commit.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

// Writes every bucket of group `group_number` that carries a dirty or
// flush-pending mark (each durably, through its ".tmp" file), after rolling
// a pending level transition forward and making sure the group has its level
// marker. Never fails: a failed roll-forward or marker write is logged and
// ends the task (buckets not written keep their marks); a failed bucket write
// is dropped and the next bucket goes on. Ends at once when the store is
// gone or nothing is marked.
asio::awaitable<void> flush_group(std::weak_ptr<LocalImmutableStore> store, std::uint8_t group_number);

// What a commit task shares with whoever waits for it.
struct CommitTaskState {
  std::atomic<bool> has_run{false};
  storage::WakeAllNotification finished;  // woken once the commit has run
};

// Commits the group's fan-out under its commit lock and one write permit
// (waiting for a free permit), with the write options `sync` (make the
// packfiles and bucket files durable) and `in_place` (write bucket files
// under their own names, not through ".tmp"); then records that the commit
// ran and wakes the waiters of `state` (may be null). Returns the commit's
// outcome.
asio::awaitable<std::expected<void, storage::StoreError>> commit_group_task(LocalStoreRef store,
                                                                            std::uint8_t group_number,
                                                                            std::shared_ptr<CommitTaskState> state,
                                                                            bool sync, bool in_place);

}  // namespace vossel::store
