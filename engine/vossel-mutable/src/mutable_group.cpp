#include "vossel/mutable_store/mutable_group.hpp"

namespace vossel::mutable_store {

MutableGroup::MutableGroup(std::uint8_t number_in, std::optional<std::filesystem::path> directory_in,
                           std::uint64_t entry_limit_in)
    : number(number_in), directory(std::move(directory_in)), entry_limit(entry_limit_in == 0 ? 1 : entry_limit_in) {}

MutableBucketSlot& MutableGroup::slot(std::uint32_t b) {
  std::lock_guard hold(slots_lock_);
  auto& s = slots_.at(b);
  if (!s) s = std::make_unique<MutableBucketSlot>();
  return *s;
}

MutableBucketSlot* MutableGroup::existing_slot(std::uint32_t b) {
  std::lock_guard hold(slots_lock_);
  return slots_.at(b).get();
}

bool MutableGroup::any_dirty() const {
  // Flags are only set below the bucket count of their time, and the count
  // only grows (a reload, which may lower it, clears every flag).
  const auto n = std::min<std::uint64_t>(bucket_count.load(std::memory_order_acquire), kSlotCount);
  for (std::uint64_t b = 0; b < n; ++b)
    if (dirty[b].load(std::memory_order_acquire) != 0) return true;
  return false;
}

bool MutableGroup::has_unsettled_fan_out() const {
  const auto marker = level_marker.load(std::memory_order_acquire);
  return pending_level.load(std::memory_order_acquire) != 0 ||
         (marker != 0 && marker != bucket_count.load(std::memory_order_acquire));
}

}  // namespace vossel::mutable_store
