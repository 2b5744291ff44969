#pragma once
// Two helpers the branch lifecycle runs before it acts; neither writes.

#include <asio/awaitable.hpp>
#include <string_view>

#include "vossel/branch/branch_records.hpp"
#include "vossel/repository/anchors.hpp"

namespace vossel::repository {

// The branch a caller's text names: 32 hex digits that are not all zero are
// the identifier itself (nothing is looked up); anything else is a name,
// looked up in the local branch records, then, when that fails, on the
// server reached through `connect` (nothing is written either way). The
// local failure is dropped; the server's failure is returned as it is, and a
// name it does not know (or no remote at all) is `BranchNotFound` carrying
// the name.
asio::awaitable<branch::BranchResult<BranchId>> resolve_branch_text(
    const Repository& repository, std::string_view text, branch::RepositoryHandle::RemoteConnector connect = {});

struct EffectiveAnchorState {
  state::SharedState state;  // the staged state when there is one, else the current one
  BranchId branch{};
};

// The state the working copy stands on for the branch lifecycle; failures
// carry "Failed deserializing state".
asio::awaitable<state::StateResult<EffectiveAnchorState>> load_effective_anchor_state(const Repository& repository);

}  // namespace vossel::repository
