#include "vossel/store/group_registrations.hpp"

#include <algorithm>
#include <utility>

namespace vossel::store {

namespace {

std::uint64_t group_bucket_count(const index::Group& group) {
  return group.bucket_count.load(std::memory_order_acquire);
}

std::size_t group_dirty_buckets(const index::Group& group) {
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(group_bucket_count(group), index::kMaxBuckets));
  std::size_t dirty = 0;
  for (std::size_t b = 0; b < count; ++b) dirty += group.is_marked(static_cast<std::uint32_t>(b)) ? 1 : 0;
  return dirty;
}

constexpr GroupCallbacks kIndexGroupCallbacks{&group_bucket_count, &group_dirty_buckets};

}  // namespace

const GroupCallbacks& index_group_callbacks() { return kIndexGroupCallbacks; }

GroupRegistrationList::GroupRegistrationList() : state_(std::make_shared<State>()) {}

std::shared_ptr<void> GroupRegistrationList::register_group(std::weak_ptr<index::Group> group,
                                                            const GroupCallbacks* callbacks) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->lock);
    // Registrations of groups that are gone leave first.
    std::erase_if(state_->entries, [](const Entry& e) { return e.group.expired(); });
    id = state_->next_id++;
    state_->entries.push_back(Entry{id, std::move(group), callbacks});
  }
  // The handle owns nothing; its deleter ends the registration if the list
  // still exists.
  return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<State>(state_), id](void*) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lk(state->lock);
    std::erase_if(state->entries, [id](const Entry& e) { return e.id == id; });
  });
}

std::vector<RegisteredGroup> GroupRegistrationList::live_groups() const {
  std::vector<RegisteredGroup> out;
  std::lock_guard lk(state_->lock);
  for (const Entry& e : state_->entries) {
    if (auto group = e.group.lock()) out.push_back(RegisteredGroup{std::move(group), e.callbacks});
  }
  return out;
}

std::size_t GroupRegistrationList::size() const {
  std::lock_guard lk(state_->lock);
  return state_->entries.size();
}

}  // namespace vossel::store
