#pragma once
// A branch's latest revision, locally (its "branch-head" record) and on the
// server (the revision service's record of it).
//
// Only the server's real not-found answer means "not on the remote"; every
// other failure of the server or of reaching it is passed to the caller, who
// must not mistake an outage, a refused login or an overloaded server for a
// missing branch.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vossel/branch/branch_records.hpp"
#include "vossel/service_client/revision_service_client.hpp"

namespace vossel::find {

using branch::BranchError;
using branch::BranchId;
using branch::BranchResult;
using branch::Hash32;
using branch::RepositoryHandle;
using branch::RepositoryId;

inline constexpr const char* kFindLogTarget = "vossel_revision::find";

// The branch's local latest revision. The all-zero branch gives the zero
// revision without touching the store. Without a head record: the zero
// revision when the branch is known (locally or on the server), else the
// store's `BranchNotFound`; a failure of that lookup is returned as it is.
// Other store failures are returned.
asio::awaitable<BranchResult<Hash32>> load_branch_head(const RepositoryHandle& repository, const BranchId& branch);

// The branch's latest revision on the server, asked over `connection`.
//   - reaching the revision service fails: that error, context
//     "Failed to connect to remote revision service";
//   - the server answers `NotFound`: `BranchNotFound` carrying the branch id
//     as 32 lowercase hex digits (the not-on-remote answer);
//   - any other failure: its kind kept, context "querying the remote branch".
asio::awaitable<BranchResult<Hash32>> query_remote_branch(service_client::RemoteConnection& connection,
                                                          const RepositoryId& repository, const BranchId& branch);

// The server's latest of the branch, over the repository's connection;
// none when the server does not have the branch or no remote is configured.
// Failing to reach the remote: context "acquiring remote"; other failures as
// `query_remote_branch` gives them.
asio::awaitable<BranchResult<std::optional<Hash32>>> query_remote_latest(const RepositoryHandle& repository,
                                                                         const BranchId& branch);

// 64 lowercase hex digits, as log lines and messages show revisions.
std::string revision_hex(const Hash32& revision);

// True for the not-on-remote answer of `query_remote_branch`.
bool is_not_on_remote(const BranchError& error);

// True when the error says the server could not answer (unreachable, not
// connected, in maintenance, overloaded, or refusing the login), as opposed
// to an answer about the data.
bool is_server_failure(const BranchError& error);

}  // namespace vossel::find
