#pragma once
// Pushing a Vossel project's branch to its server, then bringing the
// project's published state up to date: the pull state is made known, the
// server's reachability checked, the branch pushed ("push"), the after-push
// hooks run, and the remote heads, changes, history and branch list
// reloaded. The service's sign-in retry runs it, once more after a resolved
// authentication failure.
//
// Blocking. The operation guard is held from before the push until the
// outcome is read; it is released on every way out.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel {

// Kind 75: a revision the push placed on the server as its branch's latest
// (the push's own record; its `server_merged` byte is the outcome's flag).
inline constexpr std::uint32_t kBranchPushedEventKind = 75;

struct PushOutcome {
  std::vector<PushedRevision> pushed;  // in event order
  bool flag = false;                   // any kept event carried the flag byte

  bool operator==(const PushOutcome&) const = default;
};

// The kind 75 events of `repository` (every one when it is none), in order.
PushOutcome push_outcome_from_events(std::span<const ::vossel::client::VosselEvent> events,
                                     const std::optional<std::array<std::uint8_t, 16>>& repository);

struct PushRequest {
  std::optional<std::string> branch;  // none or empty: the current branch
  bool fast_forward_merge = false;
  LogScope log_scope;                 // the operation's cancellation and progress
};

// Failures that end it: `Internal` "pull_state not loaded after
// load_changes", `load_changes` (before or after the push), the reachability
// gate, the push (classified), the history reload. Reported only: a failed
// after-push hook (warning "vossel after_push hook failed"), a failed remote
// heads refresh (warning "vossel: refresh_remote_heads after push failed"),
// a failed branch list reload (standard error line "vossel: load_branches
// after push failed: {}").
std::expected<PushOutcome, vcs::VcsError> push_and_refresh(VosselServiceHooks& service, const PushRequest& request);

}  // namespace tw2::vossel
