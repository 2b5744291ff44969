/*
 * Finds the latest revision of a branch, in the local store or on the server, and keeps "no such
 * branch" apart from "could not find out". The server path runs from query_remote_latest through
 * query_remote_branch, which turns the reply into a hash or an error kind that the former sorts
 * into absent or failed.
 */
#include "vossel/find/branch_head.hpp"

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::find {

asio::awaitable<BranchResult<Hash32>> load_branch_head(const RepositoryHandle& repository, const BranchId& branch) {
  if (std::all_of(branch.begin(), branch.end(), [](std::uint8_t b) { return b == 0; })) co_return Hash32{};
  auto head = co_await branch::load_branch_record(repository, branch::kBranchHeadRecord, branch);
  // Success and failures other than BranchNotFound end here; only a missing head record needs the
  // second lookup below.
  if (head || !head.error().is<error_set::BranchNotFound>()) co_return head;

  // No head record: a branch that exists but never had a revision, or no
  // branch at all.
  auto known = co_await branch::lookup_branch_metadata(repository, branch);
  // Whether the branch exists is now undecided, so this failure replaces the not-found error.
  if (!known) co_return std::unexpected(std::move(known).error());
  if (*known) co_return Hash32{};
  // Still the BranchNotFound error from the first read.
  co_return head;
}

asio::awaitable<BranchResult<Hash32>> query_remote_branch(service_client::RemoteConnection& connection,
                                                          const RepositoryId& repository, const BranchId& branch) {
  auto client = co_await connection.connect_revision_service(repository);
  if (!client)
    co_return std::unexpected(
        BranchError(std::move(client).error()).context("Failed to connect to remote revision service"));
  auto record = co_await (*client)->branch_get(service_client::BranchGetRequest::for_branch(branch));
  if (record) co_return record->latest;
  // is_not_on_remote tests for BranchNotFound, so without this translation query_remote_latest
  // would report an absent branch as a failed call.
  if (record.error().is<error_set::NotFound>())
    co_return std::unexpected(BranchError::make(error_set::BranchNotFound{branch::branch_hex(branch)}));
  co_return std::unexpected(BranchError(std::move(record).error()).context("querying the remote branch"));
}

asio::awaitable<BranchResult<std::optional<Hash32>>> query_remote_latest(const RepositoryHandle& repository,
                                                                         const BranchId& branch) {
  auto connection = co_await repository.acquire_remote();
  if (!connection) {
    if (connection.error().is<error_set::NoRemote>()) co_return std::optional<Hash32>{};
    co_return std::unexpected(BranchError(std::move(connection).error()).context("acquiring remote"));
  }
  auto latest = co_await query_remote_branch(**connection, repository.id, branch);
  // A zero hash from the server is passed on as a set value; the empty optional is kept for no
  // remote or no such branch.
  if (latest) co_return std::optional<Hash32>(*latest);
  if (is_not_on_remote(latest.error())) co_return std::optional<Hash32>{};
  co_return std::unexpected(std::move(latest).error());
}

std::string revision_hex(const Hash32& revision) { return error_set::to_lower_hex(revision.data(), revision.size()); }

bool is_not_on_remote(const BranchError& error) { return error.is<error_set::BranchNotFound>(); }

bool is_server_failure(const BranchError& error) {
  return error.is<error_set::Disconnected>() || error.is<error_set::NotConnected>() ||
         error.is<error_set::Maintenance>() || error.is<error_set::SlowDown>() ||
         error.is<error_set::NotAuthenticated>() || error.is<error_set::NotAuthorized>();
}

}  // namespace vossel::find
