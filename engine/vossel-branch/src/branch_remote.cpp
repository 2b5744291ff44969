/*
 * Asks the remote for a branch's record and uses the answer when the local store gives none.
 * get_remote_branch_info gets its client from connect_revision_service and turns a failed request
 * into a branch error. load_branch_record_with_remote_fallback combines that with the local read
 * and tells the caller which source answered.
 */
#include "vossel/branch/branch_remote.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/branch/branch_errors.hpp"

namespace vossel::branch {

asio::awaitable<BranchResult<std::shared_ptr<service_client::RevisionServiceClient>>> connect_revision_service(
    const RepositoryHandle& repository) {
  auto connection = co_await repository.acquire_remote();
  if (!connection) co_return std::unexpected(with_branch_context(std::move(connection).error(), "connecting to the remote"));
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client)
    co_return std::unexpected(
        with_branch_context(std::move(client).error(), "Failed to connect to remote revision service"));
  co_return std::move(*client);
}

asio::awaitable<BranchResult<RemoteBranchRecord>> get_remote_branch_info(const RepositoryHandle& repository,
                                                                         const BranchId& branch) {
  auto client = co_await connect_revision_service(repository);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto record = co_await (*client)->branch_get(service_client::BranchGetRequest::for_branch(branch));
  if (!record) co_return std::unexpected(remote_branch_info_error_into_branch_error(std::move(record).error(), branch));
  co_return std::move(*record);
}

// A local value comes with from_local true and no remote record; a remote one has it false and
// carries the whole server record. Nothing is stored locally here, so remembering the value is up
// to the caller.
asio::awaitable<BranchResult<BranchRecordValue>> load_branch_record_with_remote_fallback(
    const RepositoryHandle& repository, const BranchId& branch, std::string_view record) {
  auto local = co_await load_branch_record(repository, record, branch);
  if (local) co_return BranchRecordValue{*local, true, std::nullopt};

  auto connection = co_await repository.acquire_remote();
  // Any local error leads here, not just absence. That error is kept and returned if the remote
  // turns out to be absent.
  auto present = optional_remote_step(std::move(connection), "connecting to the remote");
  if (!present) co_return std::unexpected(std::move(present).error());
  if (!*present) co_return std::unexpected(std::move(local).error());

  auto remote = co_await get_remote_branch_info(repository, branch);
  auto answer = optional_remote_step(std::move(remote), "loading the remote branch");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (!*answer) co_return std::unexpected(std::move(local).error());
  // Every name other than kBranchHeadRecord selects the metadata hash, so this works only for the
  // head and metadata records.
  const Hash32 value = record == kBranchHeadRecord ? (*answer)->latest : (*answer)->metadata;
  // A zero hash means the server has nothing for this record, so the local error stands.
  if (value == Hash32{}) co_return std::unexpected(std::move(local).error());
  // value is already a copy, so moving the record out doesn't affect it.
  co_return BranchRecordValue{value, false, std::move(**answer)};
}

}  // namespace vossel::branch
