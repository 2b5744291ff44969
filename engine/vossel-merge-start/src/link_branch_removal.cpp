/*
 * Deletes a branch of a linked repository on its remote, asking for the branch first so that a
 * missing one is reported as BranchNotFound with the branch's id. Both requests go through one
 * client, and a failure at any step ends the call.
 */
#include "vossel/merge_start/link_branch_removal.hpp"

#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/error_set/context_messages_branch.hpp"
#include "vossel/error_set/context_steps.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_start {

asio::awaitable<branch::BranchResult<void>> remove_created_link_branch(const branch::RepositoryHandle& linked,
                                                                        const branch::BranchId& branch) {
  auto client = co_await branch::connect_revision_service(linked);
  if (!client) co_return std::unexpected(std::move(client).error());
  // The returned branch is not used; the query only tells a missing branch from other failures.
  // Nothing is deleted unless it succeeds, and errors other than NotFound keep their cause with
  // added context.
  auto found = co_await (*client)->branch_get(service_client::BranchGetRequest::for_branch(branch));
  if (!found) {
    // The server's answer stays the history of the missing branch.
    if (found.error().is<error_set::NotFound>())
      co_return std::unexpected(branch::BranchError(
          error_set::replace_error(std::move(found).error(), error_set::BranchNotFound{branch::branch_hex(branch)},
                                   error_set::context::revision_branch::branch_missing_on_remote.text)));
    co_return std::unexpected(branch::BranchError(std::move(found).error()).context("querying the remote branch"));
  }
  auto deleted = co_await (*client)->branch_delete(branch);
  if (!deleted)
    co_return std::unexpected(branch::BranchError(std::move(deleted).error()).context("Failed to delete branch on remote"));
  co_return branch::BranchResult<void>{};
}

}  // namespace vossel::merge_start
