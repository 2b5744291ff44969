#pragma once
// Which head a viewed branch shows: a local branch's head from the stored
// list or the local listing, else a server-only branch's head from the
// server's listing after the reachability gate. The viewed-branch slot, the
// reloads and the publishing around it are the service's. Blocks the caller.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_context.hpp"

namespace tw2::vossel {

// The engine's "No remote configured".
inline constexpr std::int32_t kNoRemoteStatus = 111;

struct ViewedBranch {
  std::string name;
  std::string head;
  bool server_only = false;

  bool operator==(const ViewedBranch&) const = default;
};

// 1. The stored list's entry of that name, not marked remote, with a head.
// 2. Else the local listing's record of that name with a head that is not
//    all zeros (a failed listing is returned).
// 3. Else the gate ("No network connection", "Could not reach the Vossel
//    server at {address}."), then the server listing (a repository without
//    a server, status `kNoRemoteStatus`, lists nothing): not found `Internal`
//    "branch `{name}` not found"; an all-zero head `Internal` "branch
//    `{name}` has no revision"; found: a server-only branch.
std::expected<ViewedBranch, vcs::VcsError> resolve_viewed_branch_head(const BackendReadContext& context,
                                                                      const std::vector<BranchInfo>& stored,
                                                                      std::string_view branch);

}  // namespace tw2::vossel
