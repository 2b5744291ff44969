#pragma once
// The store's lists of registered groups. Opening registers every group of
// the index in group order; the group keeps the returned handle, and the
// registration lasts until the group drops it (or is dropped itself).
// Upkeep code reaches the groups that are still alive through a list
// without keeping any of them alive.
//
// Thread-safe. Lock: each list's `lock` guards its entries; it is never held
// while a callback runs or a handle is dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vossel/index/group.hpp"

namespace vossel::store {

// What a registration tells about its group.
struct GroupCallbacks {
  std::uint64_t (*bucket_count)(const index::Group& group);
  // Buckets changed in memory and not yet written.
  std::size_t (*dirty_buckets)(const index::Group& group);
};

// The callbacks every index group registers with.
const GroupCallbacks& index_group_callbacks();

// A registered group that is still alive, with its callbacks.
struct RegisteredGroup {
  std::shared_ptr<index::Group> group;
  const GroupCallbacks* callbacks = nullptr;
};

class GroupRegistrationList {
 public:
  GroupRegistrationList();

  // Appends a registration of `group`; dropping the returned handle ends it.
  // The handle may outlive the list.
  std::shared_ptr<void> register_group(std::weak_ptr<index::Group> group, const GroupCallbacks* callbacks);

  // The registered groups still alive, in registration order.
  std::vector<RegisteredGroup> live_groups() const;
  // Registrations not yet ended (their groups may be gone).
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::weak_ptr<index::Group> group;
    const GroupCallbacks* callbacks = nullptr;
  };
  struct State {
    mutable std::mutex lock;
    std::uint64_t next_id = 1;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_;
};

// The two lists a store keeps.
inline constexpr std::size_t kGroupRegistrationLists = 2;

}  // namespace vossel::store
