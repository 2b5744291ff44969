/*
 * Turns text into a branch id and picks the anchor state that is in effect. Resolution tries the
 * text as an id, then as a local branch name, then as a name on the remote, and stops at the first
 * hit.
 */
#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/branch_text.hpp"

#include "vossel/branch/branch_lookup.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

asio::awaitable<branch::BranchResult<BranchId>> resolve_branch_text(const Repository& repository,
                                                                    std::string_view text,
                                                                    branch::RepositoryHandle::RemoteConnector connect) {
  // An all-zero id is not accepted as a branch; such text goes on to be looked up as a name.
  if (auto id = branch::parse_branch_id_text(text); id && !is_zero_id(*id)) co_return *id;
  const branch::RepositoryHandle handle = branch_handle_of(repository, std::move(connect));
  auto local = co_await branch::lookup_branch_name(handle, text);
  if (local) co_return *local;
  // Reached after any local lookup failure, whose error is dropped.
  auto remote = co_await branch::find_remote_branch_by_name(handle, text);
  if (!remote) co_return std::unexpected(std::move(remote).error());
  // The remote search itself worked but matched nothing.
  if (!*remote) co_return std::unexpected(branch::BranchError::make(error_set::BranchNotFound{std::string(text)}));
  co_return **remote;
}

asio::awaitable<state::StateResult<EffectiveAnchorState>> load_effective_anchor_state(const Repository& repository) {
  auto anchors = co_await load_current_anchor_state(repository);
  if (!anchors) co_return std::unexpected(std::move(anchors).error().context("Failed deserializing state"));
  EffectiveAnchorState out;
  out.branch = anchors->branch;
  // Staged state wins over current.
  out.state = anchors->staged ? std::move(anchors->staged) : std::move(anchors->current);
  co_return out;
}

}  // namespace vossel::repository
