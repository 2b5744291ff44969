#pragma once
// A server notification of one project as the engine subscription delivers
// it: the stream started, or a branch was pushed, created or deleted.

#include <cstdint>
#include <string>
#include <variant>

namespace tw2::vossel_service {

namespace engine_notifications {
struct SubscriptionStart {
  bool operator==(const SubscriptionStart&) const = default;
};
struct BranchPushed {
  std::string user;
  std::string branch;    // 32 hex digits
  std::string revision;  // 64 hex digits
  std::uint64_t revision_number = 0;
  bool operator==(const BranchPushed&) const = default;
};
struct BranchCreated {
  std::string branch;
  bool operator==(const BranchCreated&) const = default;
};
struct BranchDeleted {
  std::string branch;
  bool operator==(const BranchDeleted&) const = default;
};
}  // namespace engine_notifications

using EngineNotification = std::variant<engine_notifications::SubscriptionStart, engine_notifications::BranchPushed,
                                        engine_notifications::BranchCreated, engine_notifications::BranchDeleted>;

}  // namespace tw2::vossel_service
