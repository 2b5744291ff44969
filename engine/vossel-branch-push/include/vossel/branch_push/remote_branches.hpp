#pragma once
// The branch reads and changes that ask the server: deleting a branch on
// the server, listing the server's branches (events 14, 15, 16 with the
// remote source), the listing that picks the local store or the server, and
// the branch information that chooses between the local and the server's
// metadata (event 19).
//
// Log lines: targets "vossel_revision::branch" and
// "vossel_revision::branch::info"; the metadata choice is traced at debug level.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/branch/branch_list.hpp"
#include "vossel/branch_push/push_target.hpp"

namespace vossel::branch_push {

// Removes the branch on the server; nothing local changes. Contexts: "Failed
// to connect to remote revision service" (nothing was sent), "branch missing
// on remote" (the server does not know it; the error names the id in
// lowercase hex), "Failed to delete branch on remote".
asio::awaitable<BranchResult<void>> delete_remote_branch(const RepositoryHandle& repository, const BranchId& branch);

// The server's branches as events 14, 15 (remote flag 1, never current or
// archived) and 16. Reaching the remote fails with "Failed to connect to
// remote" when `fail_on_connection_error` is set, else ends without events;
// "Failed to connect to remote revision service", "Failed to list branches
// on remote".
asio::awaitable<BranchResult<void>> list_remote_branches(const RepositoryHandle& repository,
                                                         bool fail_on_connection_error);

// vossel::branch::list's body: the server's listing when the call's remote
// switch is set (`archived` then has no effect), else the local store's
// passes (branch_list.hpp) with `current` marked.
asio::awaitable<BranchResult<void>> list_branches(const RepositoryHandle& repository, const BranchId& current,
                                                  bool archived);

inline constexpr std::uint32_t kBranchInfoEvent = 19;

// Event 19.
struct BranchInfoEvent {
  BranchId branch{};
  storage::EventText name;
  storage::EventText category;
  Hash32 local_head{};
  Hash32 remote_head{};
  BranchId first_parent_branch{};
  Hash32 first_branch_point{};
  storage::EventText creator;
  std::uint64_t created = 0;
  std::vector<std::array<std::uint8_t, 48>> stack;  // branch point, then parent branch
  std::uint8_t flag = 0;
};

// vossel::branch::info's body. `name` empty: the current anchor's branch,
// given by `current` (its failure ends the call with "Failed to deserialize
// current revision anchor"). The local lookup's failure: "Nothing known
// about branch". Unless the call skips the server query, the server is
// asked for the branch (a failure there leaves the server side empty). Of
// two metadata blocks the one with the larger "created" wins, the local one
// on a tie; the server's when the local one cannot be read. The only block,
// or the server's of two, unreadable: "Failed to load branch metadata". No
// record on either side: a plain branch error.
// `deliver`, when set, receives the event instead of the call's channel.
asio::awaitable<BranchResult<void>> choose_branch_info_source(
    const RepositoryHandle& repository, std::string name,
    const std::function<asio::awaitable<BranchResult<BranchId>>()>& current,
    const std::function<void(BranchInfoEvent)>& deliver = {});

}  // namespace vossel::branch_push
