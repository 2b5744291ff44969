#pragma once
// vossel::branch::push's body: publishes one branch of a repository on its
// server, with the same branch of each of its layers and the lines of the
// linked repositories its pushed revisions pin.
//
//   1. targets: the repository (its branch head, or the current anchor's
//      revision when no branch is named) and each layer on the same branch;
//   2. every target reconciled with the server, 8 at a time; a diverged
//      repository or layer line is refused ("Branch has diverged, sync to
//      merge remote changes") unless `fast_forward_merge` or the force
//      switch is set;
//   3. the links of every revision to upload walked: each linked repository
//      and branch becomes one target (planned once), pinned revisions are
//      placed on their target's line, and a target waits for the targets
//      whose revisions it pins;
//   4. the lines pushed, 8 at a time, each after the targets it waits for
//      and never two of one repository at once; a layer waits for the
//      repository. A failed target stops only the targets that wait for it.
//
// Failures are reported by target order: the first is the push's error, the
// others are logged in one line (level 5), separated by newlines. Event 232
// carries the call's reporting values: at once when the reporting level is
// 0, else when the push ends.
//
// A cancelled push starts no further reconciliation or line push; the ones
// running finish, and unless every line went up it fails with "Push
// cancelled" (a line it failed on is reported instead).
//
// Log lines: target "vossel_revision::branch::push".

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vossel/base/cancel.hpp"
#include "vossel/branch_push/push_target.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::branch_push {

struct BranchPushRequest {
  std::optional<std::string> branch;  // none: the current anchor's branch
  bool fast_forward_merge = false;
  base::CancelToken cancel;  // the caller's cancel of the call
};

inline constexpr const char* kPushCancelledText = "Push cancelled";

// The current anchor's branch and revision, as the repository layer reads them.
struct CurrentAnchor {
  BranchId branch{};
  Hash32 revision{};
};
using CurrentAnchorLoader = std::function<asio::awaitable<BranchResult<CurrentAnchor>>()>;

// Errors are the push's own set (a refused linked line is `LinkDivergent`).
asio::awaitable<std::expected<void, error_set::PushError>> push_branch_to_remote(
    SharedRepository repository, const PushServices& services, const CurrentAnchorLoader& current_anchor,
    BranchPushRequest request);

// The first failure, the others logged; "the push failed without a failure"
// for an empty list.
error_set::PushError combine_push_failures(std::vector<error_set::PushError> failures);

}  // namespace vossel::branch_push
