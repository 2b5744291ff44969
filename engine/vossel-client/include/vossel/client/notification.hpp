#pragma once
// The events a repository's notification subscription reports, and the
// subscribe and unsubscribe operations. The subscription's event loop runs
// in the background and sends, in the server's order:
//
//   188  the loop started            { repository }
//   183  a branch was created        { branch }
//   184  a branch was deleted        { branch }
//   185  a branch was pushed         { revision, revision_number, branch, user_id }
//   186  resources were locked       { user_id, branch of the first resource, descriptions }
//   187  resources were unlocked     as 186
//   189  the loop ended, any reason  { repository }
//
// The loop's events go to the callback of the subscribe call that started
// it, also after that call resolved (its completion event then comes before
// them), until the subscription is stopped: by unsubscribe, by a later
// subscribe that finds it ended, or by the engine's shutdown. The callback
// is released when the loop has sent 189.
//
// subscribe: the working copy's repository gets one live subscription in
// the process; a call while one is live succeeds at once and starts nothing
// (the first call's callback keeps the events). Refusals (status -1):
// "notifications not available when offline" (a local or offline call, no
// remote, a remote this build does not reach, a server that cannot be
// connected), "notification service type not supported" (a remote of
// another scheme than https, vossel, vossels, kvt, kvts, grpc, grpcs); a
// server's refusal of the stream with its status (16, 17).
// A subscribe whose call is cancelled (`VosselCall::cancel`) while it
// connects makes no further attempt, stops a stream it already opened and
// installs nothing: status -1 "notification subscription cancelled".
// unsubscribe: stops the repository's subscription and waits for its loop
// to end; "notifications not available when offline" when it has none.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::notification {

inline constexpr std::uint32_t kBranchCreatedEventKind = 183;
inline constexpr std::uint32_t kBranchDeletedEventKind = 184;
inline constexpr std::uint32_t kBranchPushedEventKind = 185;
inline constexpr std::uint32_t kResourcesLockedEventKind = 186;
inline constexpr std::uint32_t kResourcesUnlockedEventKind = 187;
inline constexpr std::uint32_t kLoopStartedEventKind = 188;
inline constexpr std::uint32_t kLoopEndedEventKind = 189;

using Id16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

struct VosselRepositoryEvent {  // 188, 189
  Id16 repository{};
};
struct VosselBranchEvent {  // 183, 184
  Id16 branch{};
};
struct VosselBranchPushedEvent {  // 185
  Hash32 revision{};
  std::uint64_t revision_number = 0;
  Id16 branch{};
  std::string user_id{};
};
struct VosselResourcesEvent {  // 186, 187
  std::string user_id{};
  Id16 branch{};  // the first resource's; zero without resources
  std::vector<std::string> descriptions{};
};

struct VosselNotificationSubscribeArgs {
  std::string debug() const;
};
struct VosselNotificationUnsubscribeArgs {
  std::string debug() const;
};

VosselCall subscribe(VosselGlobals globals, VosselNotificationSubscribeArgs args,
                     std::optional<VosselEventCallback> callback);
VosselCall unsubscribe(VosselGlobals globals, VosselNotificationUnsubscribeArgs args,
                       std::optional<VosselEventCallback> callback);

// Subscriptions of the process whose loop still runs.
std::size_t live_subscription_count();

}  // namespace vossel::client::notification
