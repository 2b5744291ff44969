#pragma once
// A branch's record on the remote revision service, and the local records
// with the server as their fallback.
//
// Failures of reaching or asking the server pass through with their kind
// (branch_errors.hpp); only the service's real not-found answer means the
// server lacks the branch.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "vossel/branch/branch_records.hpp"

namespace vossel::branch {

using service_client::RemoteBranchRecord;

// The revision service over the repository's connection. No remote: the
// `NoRemote` failure; reaching the remote fails with context "connecting to
// the remote", the service with "Failed to connect to remote revision
// service".
asio::awaitable<BranchResult<std::shared_ptr<service_client::RevisionServiceClient>>> connect_revision_service(
    const RepositoryHandle& repository);

// BranchGet by id. The service's not-found answer is `BranchNotFound` with
// the id in hex; other failures keep their kind with "Failed to get
// information from remote" (conversion D).
asio::awaitable<BranchResult<RemoteBranchRecord>> get_remote_branch_info(const RepositoryHandle& repository,
                                                                         const BranchId& branch);

struct BranchRecordValue {
  Hash32 value{};
  bool from_local = false;
  // The server's record the value was taken from, when not from the store.
  std::optional<RemoteBranchRecord> remote;
};

// `record` ("branch-metadata" or "branch-head") from the local store, else
// the remote record's metadata hash (or latest) when it is not zero. When the
// server has nothing (not found, no remote, a zero value) the local failure
// is returned; the server's other failures pass through with the contexts
// "connecting to the remote" and "loading the remote branch".
asio::awaitable<BranchResult<BranchRecordValue>> load_branch_record_with_remote_fallback(
    const RepositoryHandle& repository, const BranchId& branch, std::string_view record);

}  // namespace vossel::branch
