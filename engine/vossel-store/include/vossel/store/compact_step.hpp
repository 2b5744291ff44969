#pragma once
// The store's compactor step: one batch of consecutive groups per call, the
// resume point that says where the next call starts, and quiescing.
//
// A pass over the store starts with a step without resume point and goes on,
// step after step with the point each returns, until one returns none. For a
// store on disk the point is also kept in the file "compact" of the store
// directory (8 bytes, the next group as u64 little-endian; another length
// counts as absent), so that a restarted process resumes the pass.
//
// At most one step runs per store: it holds the compaction permit from before
// its batch starts until it returns. Quiescing takes the maintenance permit
// and then the compaction permit, the same order as every other user.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "vossel/store/compaction_state.hpp"
#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

inline constexpr std::uint64_t kCompactionGroups = 256;
inline constexpr const char* kResumePointFileName = "compact";

// The store's compaction target percentage (second tuning number) and its
// parallelism, the number of groups per step (fourth; 0 counts as 1).
std::uint64_t compaction_target_percent(const LocalImmutableStore& store);
std::uint64_t compaction_parallelism(const LocalImmutableStore& store);

// threshold × percent / 100 in u64 arithmetic, and that over 256.
std::uint64_t compaction_target(std::uint64_t threshold, std::uint64_t percent);
inline std::uint64_t compaction_group_target(std::uint64_t target) { return target >> 8; }

// Sum of every group's packfile lengths; a packstore that cannot be read counts 0.
asio::awaitable<std::uint64_t> measure_store_size(LocalStoreRef store);

// One compactor step. `threshold` is the store size the caller wants to stay
// below; `resume_point` the group where the pass goes on (none: a fresh pass,
// which runs only when the store is at least `threshold` bytes). Returns where
// the next step starts, or none when the pass is over (or the step could not
// run: store lock held elsewhere, never waited for; compaction held off;
// permit closed). A store lock that fails fails the step, and so does a
// failing group task, after the batch ended; the resume point has then
// already moved past the batch.
asio::awaitable<std::expected<std::optional<std::uint64_t>, storage::StoreError>> run_compaction_step(
    LocalStoreRef store, std::uint64_t threshold, std::optional<std::uint64_t> resume_point, bool write_buckets,
    std::shared_ptr<CompactionProgress> progress);

// The group stored in the store's resume point file; none without a directory,
// without a readable file or for a file that is not exactly 8 bytes.
asio::awaitable<std::optional<std::uint64_t>> read_compaction_resume_point(LocalStoreRef store);

// Raises the hold count, waits until no step (nor verification, eviction of
// the oldest or a permit-holding obliteration) runs, then lowers the hold
// again unless `keep_holding`, which leaves compaction off for the store's
// life. Cancelled midway, it gives back the permits it took and lowers a hold
// it was not to keep.
asio::awaitable<void> quiesce_store_compaction(LocalStoreRef store, bool keep_holding);

}  // namespace vossel::store
