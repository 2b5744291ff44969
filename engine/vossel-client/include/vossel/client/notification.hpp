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
// Not available in this build (status 9): subscribe and unsubscribe, which
// need the repository's notification endpoint from the environment service
// discovery; the client that runs a subscription on an endpoint is built.

#include <array>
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
  std::uint64_t subscription = 0;
  std::string debug() const;
};

VosselCall subscribe(VosselGlobals globals, VosselNotificationSubscribeArgs args,
                     std::optional<VosselEventCallback> callback);
VosselCall unsubscribe(VosselGlobals globals, VosselNotificationUnsubscribeArgs args,
                       std::optional<VosselEventCallback> callback);

}  // namespace vossel::client::notification
