/*
 * Keeps one group's in-memory state: its level counts, lazily made bucket slots, dirty and
 * flush-pending marks, and the permits and lock that writers take. The counts decide how a commit
 * proceeds: bucket_count is the level in memory, committed_bucket_count the one on disk, and
 * pending_bucket_count a switch still under way. Marks set here are cleared by the commit and
 * flush code when it writes the bucket.
 */
#include "vossel/index/group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::index {

std::optional<WriteGate::Permit> WriteGate::take() {
  std::uint32_t current = counter_.load(std::memory_order_acquire);
  // A permit costs 2, so the low bit is never disturbed: 5 goes to 3, then 1, and the next call
  // gets nothing instead of waiting. A failed exchange reloads current.
  while (current >= 2) {
    if (counter_.compare_exchange_weak(current, current - 2, std::memory_order_acq_rel)) return Permit(this);
  }
  return std::nullopt;
}

// A threshold of 0 becomes 1, so a bucket with a single entry never triggers a fan-out.
Group::Group(GroupSettings settings, GroupLevel level, std::shared_ptr<GroupPackfiles> packfiles_in)
    : number(settings.number),
      directory(settings.store_directory
                    ? std::optional<std::filesystem::path>(group_directory(*settings.store_directory, settings.number))
                    : std::nullopt),
      store_version(settings.store_version),
      fan_out_threshold(settings.fan_out_threshold == 0 ? 1 : settings.fan_out_threshold),
      write_gate(settings.write_permits),
      packfiles(std::move(packfiles_in)) {
  install_level(level, settings.store_version, settings.default_bucket_count);
}

void Group::install_level(GroupLevel level, std::uint32_t version, std::uint64_t default_bucket_count) {
  store_version.store(version);
  committed_bucket_count = 0;
  pending_bucket_count = 0;
  switch (level.kind) {
    case GroupLevel::Kind::Marker:
      bucket_count = level.bucket_count;
      committed_bucket_count = level.bucket_count;
      break;
    case GroupLevel::Kind::BucketFilesWithoutMarker:
      bucket_count = 256;
      break;
    case GroupLevel::Kind::Empty:
      bucket_count = version == 5 && is_bucket_count(default_bucket_count) ? default_bucket_count : 256;
      break;
  }
  // Stored last, so a thread that acquires it also sees the counts above.
  loaded.store(true, std::memory_order_release);
}

BucketSlot& Group::slot(std::uint32_t b) {
  std::lock_guard hold(slots_lock_);
  auto& s = slots_.at(b);
  if (!s) s = std::make_unique<BucketSlot>();
  return *s;
}

// Null means the bucket was never touched; flushes skip it without creating a slot.
BucketSlot* Group::existing_slot(std::uint32_t b) {
  std::lock_guard hold(slots_lock_);
  return slots_.at(b).get();
}

void Group::hold_registration(std::shared_ptr<void> registration) {
  {
    std::lock_guard lk(registration_lock_);
    registration_.swap(registration);
  }
  // The old registration ends here, outside the lock.
}

// A first level is not a fan-out: committed 0 with 16 buckets gives false, committed 4 with 16
// gives true, and flush_bucket then refuses to write.
bool Group::has_uncommitted_fan_out() const {
  const auto committed = committed_bucket_count.load();
  return pending_bucket_count.load() != 0 || (committed != 0 && committed != bucket_count.load());
}

void Group::set_mark(std::uint32_t b, Mark mark) {
  (mark == Mark::Dirty ? dirty : flush_pending).at(b).store(1, std::memory_order_release);
}

bool Group::is_marked(std::uint32_t b) const {
  return dirty.at(b).load(std::memory_order_acquire) != 0 || flush_pending.at(b).load(std::memory_order_acquire) != 0;
}

asio::awaitable<std::optional<storage::AsyncMutex::Guard>> lock_group_commit(Group& group) {
  co_return co_await group.commit_lock.lock();
}

std::optional<WriteGate::Permit> take_write_permit(Group& group) { return group.write_gate.take(); }

}  // namespace vossel::index
