#pragma once
// The revision a branch's line holds under a revision number. The revision
// service is asked first (its by-number listing); a listed revision counts
// only when its state header is exactly 320 bytes, hashes to the listed id
// and carries the number itself. Otherwise the branch's line is walked back
// from its remote latest and then from its local latest.
//
// Failures of reaching or asking the server are returned, as for the latest
// revision (branch_latest.hpp): only its not-found answer and a repository
// without a remote skip the listing. A walk from the remote latest that fails
// while a local latest is known is dropped in favour of the local walk.
// Otherwise a walk's `SlowDown`, server failures and damaged local records
// (storage/integrity_errors.hpp) are returned with the context "finding
// revision by number"; other walk failures are a miss.
//
// Every verified listed header is kept in the local store, so later reads of
// those revisions stay local.
//
// Log lines: target "vossel_revision::revision", information level.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "vossel/history/branch_latest.hpp"

namespace vossel::history {

// The revision numbered `number` on `branch`; none when no source knows it
// (number 0 names no revision and reads nothing).
asio::awaitable<BranchResult<std::optional<Hash32>>> find_revision_by_number(const RepositoryHandle& repository,
                                                                              const BranchId& branch,
                                                                              std::uint64_t number, LookupSides sides);

}  // namespace vossel::history
