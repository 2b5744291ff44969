#pragma once
// Compaction of one group: size eviction, then the packfiles with enough
// dead bytes have their live payloads copied into other packfiles of the
// group, the entries repointed, the buckets rewritten, and are truncated.
//
// Order on disk for one packfile P, which makes every step safe to interrupt:
// P stops taking appends; live payloads are appended elsewhere and those
// packfiles synced; entries are repointed and each changed bucket file is
// written and synced (with its level marker); only when no entry points into
// P any more, and after the payload gate has drained, is P truncated. A crash
// before the last step leaves P intact, at worst unreferenced.
//
// Lock order within a group: a bucket lock, released before any packstore
// call; the packstore's own locks inside each read, append or sync; the
// group's commit lock before a bucket-file write (its bucket lock inside).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vossel/index/group.hpp"
#include "vossel/store/compaction_state.hpp"
#include "vossel/store/local_immutable_store.hpp"

namespace vossel::store {

enum class GroupOutcome : std::uint8_t {
  Continue,      // done or skipped: the step may move past this group
  StoppedEarly,  // held off or fanned out: the group must be done again
};

struct GroupTask {
  LocalStoreRef store;
  std::uint8_t group = 0;
  std::uint64_t group_target = 0;  // per-group target in bytes
  bool write_buckets = false;      // sync flag of size eviction's bucket writes
  std::shared_ptr<CompactionProgress> progress;  // may be null
};

// Runs the group task. Errors are those of a packfile compaction; a group
// that cannot be checked or measured is skipped (logged) with Continue.
asio::awaitable<std::expected<GroupOutcome, storage::StoreError>> compact_group(GroupTask task);

enum class PackfileOutcome : std::uint8_t {
  Compacted,  // every payload moved out; P truncated
  Kept,       // an entry may still point into P; P untouched
  FannedOut,  // the group's bucket count changed meanwhile
};

struct PackfileCompaction {
  PackfileOutcome outcome = PackfileOutcome::Kept;
  std::uint64_t copied = 0;  // bytes copied out of P
};

// Moves the live payloads of packfile `p` of group `g` elsewhere and
// truncates it. Requires: `p` was withdrawn from the writable list, so no
// append lands in it meanwhile.
asio::awaitable<std::expected<PackfileCompaction, storage::StoreError>> compact_group_packfile(LocalStoreRef store,
                                                                                               std::uint8_t g,
                                                                                               std::uint32_t p);

// Adds the live bytes of a bucket's entries to `live` (index: packfile id − 1).
// Entries of one hash at one location count once; packfile 0 and ids beyond
// `live` are ignored. The caller holds the bucket's lock.
void add_live_bytes(const index::Bucket& bucket, std::vector<std::uint64_t>& live);

struct CandidateChoice {
  std::vector<std::uint32_t> candidates;  // packfile ids with dead bytes, ascending
  std::uint64_t unreferenced = 0;
  std::uint64_t total = 0;
  bool worthwhile = false;  // at least 10 % of the bytes are dead, and some are
};
CandidateChoice choose_compaction_candidates(std::span<const std::uint64_t> sizes,
                                             std::span<const std::uint64_t> live);

}  // namespace vossel::store
