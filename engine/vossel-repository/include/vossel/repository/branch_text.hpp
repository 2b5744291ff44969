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
// server through `remote_lookup`. The local failure is dropped; the remote
// lookup's result is returned as it is. Without a remote lookup (this
// engine has no name query of the revision service yet) a name unknown
// here is `BranchNotFound` carrying it.
using RemoteBranchLookup = std::function<asio::awaitable<branch::BranchResult<BranchId>>(std::string_view name)>;
asio::awaitable<branch::BranchResult<BranchId>> resolve_branch_text(const Repository& repository,
                                                                    std::string_view text,
                                                                    RemoteBranchLookup remote_lookup = {});

struct EffectiveAnchorState {
  state::SharedState state;  // the staged state when there is one, else the current one
  BranchId branch{};
};

// The state the working copy stands on for the branch lifecycle; failures
// carry "Failed deserializing state".
asio::awaitable<state::StateResult<EffectiveAnchorState>> load_effective_anchor_state(const Repository& repository);

}  // namespace vossel::repository
