#pragma once
// The local records of the branch a clone checks out: its "branch-metadata"
// record, the claim of its name, its head and its last-sync mark. Every
// write is a compare-and-swap against what was read or expected, so another
// instance or operation creating the same records first wins and the clone
// leaves them (metadata, name) or fails (head) instead of overwriting them.
//
// Log lines: target "vossel_revision::repository::clone".

#include <asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "vossel/branch/branch_records.hpp"

namespace vossel::branch {

inline constexpr const char* kCloneLogTarget = "vossel_revision::repository::clone";

struct ClonedBranch {
  std::string name;
  BranchId id{};
  Hash32 metadata{};  // the "branch-metadata" value of the cloned branch
  Hash32 head{};      // zero: the branch has no revision
};

// Writes the records (metadata and name only when the metadata is not
// there yet; a name held by another live branch stays with it). Failures
// carry "Failed to create local branch".
asio::awaitable<std::expected<void, error_set::CloneError>> create_cloned_branch_records(
    const RepositoryHandle& repository, const ClonedBranch& branch);

}  // namespace vossel::branch
