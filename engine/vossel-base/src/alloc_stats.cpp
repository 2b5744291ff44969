#include "vossel/base/alloc_stats.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "vossel/base/allocator.hpp"

namespace vossel::base {
namespace {

void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// Sets the calling thread's guard for one record operation; a nested record
// attempt (from an allocation the operation itself makes) sees it and returns.
class GuardScope {
 public:
  GuardScope() : entered_(tracking_guard() == 0) {
    if (entered_) tracking_guard() = 1;
  }
  ~GuardScope() {
    if (entered_) tracking_guard() = 0;
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace

std::array<std::uint8_t, kAllocationEntrySize> encode_allocation_entry(const AllocationRecord& record) {
  std::array<std::uint8_t, kAllocationEntrySize> out{};
  put_le64(out.data(), record.timestamp_us);
  put_le64(out.data() + 8, record.address);
  put_le64(out.data() + 16, record.size);
  put_le64(out.data() + 24, kAllocationFrames);
  for (std::size_t i = 0; i < kAllocationFrames; ++i) put_le64(out.data() + 32 + 8 * i, record.frames[i]);
  return out;
}

std::optional<AllocationRecord> decode_allocation_entry(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kAllocationEntrySize) return std::nullopt;
  if (get_le64(bytes.data() + 24) != kAllocationFrames) return std::nullopt;
  AllocationRecord record;
  record.timestamp_us = get_le64(bytes.data());
  record.address = get_le64(bytes.data() + 8);
  record.size = get_le64(bytes.data() + 16);
  for (std::size_t i = 0; i < kAllocationFrames; ++i) record.frames[i] = get_le64(bytes.data() + 32 + 8 * i);
  return record;
}

std::uint8_t& tracking_guard() {
  thread_local std::uint8_t guard = 0;
  return guard;
}

std::uint64_t tracking_timestamp_us() {
  static const auto epoch = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - epoch;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

std::array<std::uint64_t, kAllocationFrames> capture_stack_sample(int skip) {
  constexpr int kMaxDepth = 32;
  void* raw[kMaxDepth];
  // +1 for this function's own frame.
  const int depth = ::backtrace(raw, kMaxDepth);
  std::array<std::uint64_t, kAllocationFrames> frames{};
  std::size_t slot = 0;
  for (int i = skip + 1; i < depth && slot < kAllocationFrames; ++i) {
    const auto address = reinterpret_cast<std::uint64_t>(raw[i]);
    if (address == 0) break;
    frames[slot++] = address;
  }
  return frames;
}

// Unbounded multi-producer, single-consumer queue; each producer's order is kept.
struct AllocationTracker::Channel {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::deque<AllocationRecord> queue;
  bool receiver_alive = false;
  bool senders_closed = false;
  std::thread writer;
};

AllocationTracker::AllocationTracker(std::filesystem::path dump_path, bool start_writer)
    : dump_path_(std::move(dump_path)), channel_(std::make_unique<Channel>()) {
  // Whatever this start allocates is not recorded.
  GuardScope guard;
  if (start_writer) {
    channel_->receiver_alive = true;
    channel_->writer = std::thread([this] { write_allocation_records(); });
  }
}

AllocationTracker::~AllocationTracker() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->senders_closed = true;
  }
  channel_->ready.notify_all();
  if (channel_->writer.joinable()) channel_->writer.join();
}

void AllocationTracker::send(const AllocationRecord& record) {
  {
    std::lock_guard lock(channel_->mutex);
    // A closed receiving end drops the record silently.
    if (!channel_->receiver_alive) return;
    channel_->queue.push_back(record);
  }
  channel_->ready.notify_one();
}

void AllocationTracker::record_allocation(std::uint8_t flags, const void* address, std::size_t size) {
  GuardScope guard;
  if (!guard.entered() || (flags & kAllocatorTracking) == 0) return;
  AllocationRecord record;
  record.timestamp_us = tracking_timestamp_us();
  record.address = reinterpret_cast<std::uint64_t>(address);
  record.size = size;
  record.frames = capture_stack_sample(2);
  send(record);
}

void AllocationTracker::record_free(const void* address) {
  GuardScope guard;
  if (!guard.entered()) return;
  AllocationRecord record;
  record.timestamp_us = tracking_timestamp_us();
  record.address = reinterpret_cast<std::uint64_t>(address);
  record.size = kFreeRecordSize;
  record.frames = capture_stack_sample(2);
  send(record);
}

void AllocationTracker::record_reallocation(std::uint8_t flags, const void* old_address, const void* new_address,
                                            std::size_t size) {
  GuardScope guard;
  if (!guard.entered() || (flags & kAllocatorTracking) == 0) return;
  const auto frames = capture_stack_sample(2);
  if (old_address != nullptr) {
    send(AllocationRecord{tracking_timestamp_us(), reinterpret_cast<std::uint64_t>(old_address), kFreeRecordSize,
                          frames});
  }
  if (new_address != nullptr) {
    send(AllocationRecord{tracking_timestamp_us(), reinterpret_cast<std::uint64_t>(new_address), size, frames});
  }
}

void AllocationTracker::write_allocation_records() {
  tracking_guard() = 1;
  const int fd = ::open(dump_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Tracking stops quietly: later records are dropped at the send.
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->queue.clear();
    return;
  }
  for (;;) {
    AllocationRecord record;
    {
      std::unique_lock lock(channel_->mutex);
      channel_->ready.wait(lock, [this] { return !channel_->queue.empty() || channel_->senders_closed; });
      if (channel_->queue.empty()) break;  // closed and drained
      record = channel_->queue.front();
      channel_->queue.pop_front();
    }
    std::uint8_t timestamp[8], address[8], size[8], count[8], frames[8 * kAllocationFrames];
    put_le64(timestamp, record.timestamp_us);
    put_le64(address, record.address);
    put_le64(size, record.size);
    put_le64(count, kAllocationFrames);
    for (std::size_t i = 0; i < kAllocationFrames; ++i) put_le64(frames + 8 * i, record.frames[i]);
    iovec pieces[5] = {{timestamp, 8}, {address, 8}, {size, 8}, {count, 8}, {frames, sizeof frames}};
    // A failed or short write loses this entry only; the next is still tried.
    ssize_t n;
    do {
      n = ::writev(fd, pieces, 5);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(kAllocationEntrySize)) written_.fetch_add(1, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
  }
  ::close(fd);
}

namespace {

AllocationTracker& process_tracker() {
  // Never destroyed: the writer lives as long as the process, and records may
  // arrive from other threads while static destructors run.
  static AllocationTracker* tracker = [] {
    GuardScope guard;
    return new AllocationTracker(kAllocationDumpFile, (allocator_flags() & kAllocatorTracking) != 0);
  }();
  return *tracker;
}

}  // namespace

// The flag is tested before the tracker is touched: without tracking, the
// first allocation of the process must not create the channel.
void record_allocation_event(std::uint8_t flags, const void* address, std::size_t size) {
  if (tracking_guard() != 0 || (flags & kAllocatorTracking) == 0) return;
  process_tracker().record_allocation(flags, address, size);
}

void record_free_event(const void* address) {
  if (tracking_guard() != 0) return;
  process_tracker().record_free(address);
}

void record_reallocation_event(std::uint8_t flags, const void* old_address, const void* new_address,
                               std::size_t size) {
  if (tracking_guard() != 0 || (flags & kAllocatorTracking) == 0) return;
  process_tracker().record_reallocation(flags, old_address, new_address, size);
}

}  // namespace vossel::base
