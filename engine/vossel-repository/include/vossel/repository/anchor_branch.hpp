#pragma once
// The branch of an instance's current anchor: record "anchor-current-branch"
// of the instance (key as every instance record, staged_anchor.hpp), whose
// 32-byte value holds the 16-byte branch id followed by 16 zero bytes. An
// absent record, or a zero branch, means the working copy is on no branch.
// Every instance of a shared store keeps its own record, so one instance can
// read which branch another is on.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "vossel/repository/anchors.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/state/state.hpp"

namespace vossel::repository {

inline constexpr const char* kCurrentAnchorBranchRecord = "anchor-current-branch";

using BranchId = std::array<std::uint8_t, 16>;

// The branch recorded for `instance` (another instance of the same store, or
// the repository's own); none when the record is absent. Store failures are
// returned as they are.
asio::awaitable<RepositoryResult<std::optional<BranchId>>> load_instance_anchor_branch(const Repository& repository,
                                                                                      const InstanceId& instance);

// The working copy's current anchor: the records when either holds a value (a
// recorded revision without a branch is a copy on no branch, branch zero);
// with neither, as poll_load_current_anchor reads it (the legacy file, else
// "anchor branch is missing").
struct CurrentAnchorRecord {
  state::Hash32 revision{};
  BranchId branch{};
};
asio::awaitable<RepositoryResult<CurrentAnchorRecord>> load_current_anchor_record(const Repository& repository);

// The records alone, each zero when absent, for the synchronisation: it runs
// on a writing open, which has already moved a legacy file into the records,
// and it stands on a working copy that is on no branch (which it records
// itself) by taking the default branch. A failed read is returned.
asio::awaitable<RepositoryResult<CurrentAnchorRecord>> load_recorded_current_anchor(const Repository& repository);

// Writes the branch of the repository's own instance; a store failure is
// returned as it is.
asio::awaitable<RepositoryResult<void>> store_current_anchor_branch(const Repository& repository,
                                                                    const BranchId& branch);

}  // namespace vossel::repository
