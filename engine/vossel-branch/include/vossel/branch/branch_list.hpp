#pragma once
// Listing a repository's branches from its local store as engine events:
// kind 14 opens a pass, one kind-15 entry per branch, kind 16 closes it with
// the number of entries. The first pass lists the name claims (one task per
// claimed branch id); with archived branches asked for, a second pass lists
// the "branch-metadata" records and reports those the first pass did not
// (branches with metadata but no name claim).
//
// Locks: each shard of `SeenBranches` has its own reader-writer lock, and no
// other lock is taken while one is held. First-pass tasks insert (exclusive),
// second-pass tasks look up (shared); the second pass starts only after the
// first has ended, so all insertions come first.
//
// Log lines: target "vossel_revision::branch".

#include <asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vossel/branch/metadata_block.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::branch {

inline constexpr std::uint32_t kBranchListStartEvent = 14;
inline constexpr std::uint32_t kBranchListEntryEvent = 15;
inline constexpr std::uint32_t kBranchListEndEvent = 16;

using BranchListStackItem = storage::BranchListStackItem;

using BranchListEntry = storage::BranchListEntry;

using BranchListStartEvent = storage::BranchListStartEvent;

using BranchListPassEvent = storage::BranchListPassEvent;

// Branch ids a pass has reported, in shards with a lock each.
class SeenBranches {
 public:
  void insert(const BranchId& id);
  bool contains(const BranchId& id) const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex lock;
    std::set<BranchId> ids;  // guarded by `lock`
  };
  std::array<Shard, kShards> shards_;
};

struct BranchListShared {
  SeenBranches seen;
  std::atomic<std::uint64_t> entries{0};
};

std::vector<BranchListStackItem> to_list_stack_items(std::span<const BranchPoint> stack);

// Tasks of a pass: the ids and addresses are taken by value, the repository
// must outlive the task.
// The entry of the branch a name claim names. Fails (no entry) when its
// metadata record, blob or "name" cannot be read; category, creator, head,
// stack and creation time are optional.
asio::awaitable<BranchResult<void>> list_named_branch_entry(const RepositoryHandle& repository, BranchId branch,
                                                            BranchId current, bool second_pass,
                                                            std::shared_ptr<BranchListShared> shared);

// The entry of the metadata blob at `address` when its branch was not
// reported by the first pass (archived, zero head). A blob without "id" gives
// no entry and no failure.
asio::awaitable<BranchResult<void>> list_archived_branch_entry(const RepositoryHandle& repository,
                                                               Hash32 address,
                                                               std::shared_ptr<BranchListShared> shared);

// Both passes over the local store. Every task is awaited; a branch whose
// entry task fails is left out (the pass's count is the entries sent), and
// only the store listings themselves fail the call ("Failed to list branches
// from store", "Failed to list branch metadata from store").
asio::awaitable<BranchResult<void>> list_local_branches(const RepositoryHandle& repository, const BranchId& current,
                                                        bool include_archived);

// The same, learning the current branch after the first start event; a
// failure of the loader ends the listing with its error.
using CurrentBranchLoader = std::function<asio::awaitable<BranchResult<BranchId>>()>;
asio::awaitable<BranchResult<void>> list_local_branches(const RepositoryHandle& repository,
                                                        const CurrentBranchLoader& load_current,
                                                        bool include_archived);

}  // namespace vossel::branch
