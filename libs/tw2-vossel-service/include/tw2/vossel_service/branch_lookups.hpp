#pragma once
// Small reads of a project's branches for the branch commands and the back
// end's merge and commit steps. Slot locks are held only to copy a value out.

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// The branch list load that fills the branches slot.
using BranchListLoad = std::function<std::expected<void, vcs::VcsError>()>;

// The slot's list; absent: loaded first (an empty list when it stays absent).
asio::awaitable<std::expected<std::vector<git::BranchInfo>, vcs::VcsError>> read_or_load_branches(
    VosselService& service, const BranchListLoad& load);

std::optional<git::BranchInfo> cached_branch_by_name(const VosselState& state, std::string_view name);

// The local head of `source` (the slot, then the local listing, else the
// server's head when the branch exists only there), replaced by the server's
// head when that one already contains it. Fails with "branch `{}` not found",
// "branch `{}` has no revision", or a listing's error.
asio::awaitable<std::expected<std::string, vcs::VcsError>> merge_source_head(VosselService& service,
                                                                             VosselProvider& provider,
                                                                             std::string source);

// The newest common ancestor of `a` and `b` by revision number (the later one
// in b's walk among equals); none when they share none.
asio::awaitable<std::expected<std::optional<std::string>, vcs::VcsError>> merge_base_revision(VosselProvider& provider,
                                                                                              std::string a,
                                                                                              std::string b);

// The changes state's map of moved files (current path -> previous path).
std::map<std::string, std::string> read_moved_files(const VosselState& state);

}  // namespace tw2::vossel_service
