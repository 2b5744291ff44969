#include "packfile_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pack_errors.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::pack {

struct QueuedPayloadWrite {
  std::uint64_t offset = 0;
  io::SharedBytes payload;
  // 0 while queued, then kWritten or kFailed; set before `done` is notified.
  std::atomic<int> state{0};
  storage::WakeAllNotification done;
};

namespace detail {

namespace {

constexpr int kWritten = 1;
constexpr int kFailed = 2;
// One vectored write covers at most this many bytes.
constexpr std::size_t kMaxRunBytes = 64 * 1024 * 1024;

using Batch = std::vector<std::shared_ptr<QueuedPayloadWrite>>;

// Writes the payloads of `run` (adjacent in the file) with vectored writes,
// continuing short writes. False on any failure.
bool write_run(int fd, std::span<const std::shared_ptr<QueuedPayloadWrite>> run) {
  std::vector<iovec> parts;
  parts.reserve(run.size());
  for (const auto& w : run) {
    parts.push_back(iovec{const_cast<std::uint8_t*>(w->payload->data()), w->payload->size()});
  }
  std::uint64_t offset = run.front()->offset;
  std::size_t first = 0;
  while (first < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, parts.data() + first, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      if (left >= parts[first].iov_len) {
        left -= parts[first].iov_len;
        ++first;
      } else {
        parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// Writes every payload of `batch` (sorted by offset here); false when any
// write failed, leaving the others' outcome unknown.
bool write_batch(int fd, Batch& batch) {
  std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a->offset < b->offset; });
  bool ok = true;
  std::size_t start = 0;
  while (start < batch.size()) {
    std::size_t end = start + 1;
    std::size_t bytes = batch[start]->payload->size();
    while (end < batch.size() && batch[end]->offset == batch[end - 1]->offset + batch[end - 1]->payload->size() &&
           bytes + batch[end]->payload->size() <= kMaxRunBytes) {
      bytes += batch[end]->payload->size();
      ++end;
    }
    const std::span<const std::shared_ptr<QueuedPayloadWrite>> run(batch.data() + start, end - start);
    ok = write_run(fd, run) && ok;
    start = end;
  }
  return ok;
}

// Starts writing a dirty range out to the device without waiting for it.
// Nothing depends on it: the packfile's sync still flushes everything, it
// only finds less left to do. A failure is therefore ignored here; the sync
// meets and reports any real one.
class WritebackJob final : public base::PoolJob {
 public:
  WritebackJob(io::SharedFd fd, std::uint64_t from, std::uint64_t length)
      : fd_(std::move(fd)), from_(from), length_(length) {}
  void run() noexcept override {
    while (::sync_file_range(fd_->get(), static_cast<off_t>(from_), static_cast<off_t>(length_),
                             SYNC_FILE_RANGE_WRITE) != 0 &&
           errno == EINTR) {
    }
  }

 private:
  io::SharedFd fd_;
  std::uint64_t from_;
  std::uint64_t length_;
};

// Writeback runs on threads of its own. Starting it blocks whenever the
// device's queue is full or the journal is committing, for as long as the
// device needs; on the io pool that held every thread, and the reads and
// writes feeding the store stopped with it. One thread issues writeback in
// file order, and the device's queue is what keeps it busy; a second one
// runs the device syncs below without holding the first.
const std::shared_ptr<base::SyscallPool>& writeback_pool() {
  static const auto* pool = new std::shared_ptr<base::SyscallPool>([] {
    base::SyscallPoolOptions options;
    options.thread_limit = 2;
    options.name_source = [] { return std::string("vossel-writeback"); };
    return base::SyscallPool::create(std::move(options));
  }());  // never destroyed: writes may end during exit
  return *pool;
}

// A device with a volatile cache (a virtual disk above a host's page cache)
// holds what writeback sent until a sync flushes it, and a flush of a whole
// store's worth takes as long as writing it did. Every kDeviceSyncStep of
// writeback started, one packfile is synced in the background, so the device
// empties its cache while the store is still writing and the flush's own
// syncs find little left.
constexpr std::uint64_t kDeviceSyncStep = 64 * 1024 * 1024;
std::atomic<std::uint64_t> g_writeback_since_sync{0};
std::atomic<bool> g_device_sync_running{false};

// Nothing depends on it either, and it must not hide a failure from the
// packfile's own sync: it syncs through a descriptor of its own (a write
// error is reported to every open file description that has not seen it,
// and this one opens after any earlier error, so it consumes none).
class DeviceSyncJob final : public base::PoolJob {
 public:
  explicit DeviceSyncJob(io::SharedFd fd) : fd_(std::move(fd)) {}
  void run() noexcept override {
    const std::string path = "/proc/self/fd/" + std::to_string(fd_->get());
    const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fd_.reset();
    if (own >= 0) {
      (void)::fdatasync(own);
      ::close(own);
    }
    g_device_sync_running.store(false, std::memory_order_release);
  }

 private:
  io::SharedFd fd_;
};

void start_writeback(Packfile& packfile, std::uint64_t written_end) {
  std::uint64_t from = packfile.writeback_from.load(std::memory_order_relaxed);
  while (written_end >= from + kWritebackStep) {
    if (packfile.writeback_from.compare_exchange_weak(from, written_end, std::memory_order_relaxed)) {
      writeback_pool()->submit(std::make_shared<WritebackJob>(packfile.file->descriptor(), from, written_end - from));
      const std::uint64_t since = g_writeback_since_sync.fetch_add(written_end - from) + (written_end - from);
      if (since >= kDeviceSyncStep && !g_device_sync_running.exchange(true, std::memory_order_acq_rel)) {
        g_writeback_since_sync.store(0, std::memory_order_relaxed);
        writeback_pool()->submit(std::make_shared<DeviceSyncJob>(packfile.file->descriptor()));
      }
      return;
    }
  }
}

// Packfile drains run on threads of their own. The runtime's threads keep
// every processor busy compressing, so a drain that wakes a sleeping thread
// waits until the thread gets a processor, and the io pool counts a woken
// thread as idle until it runs: drains submitted meanwhile queued behind
// threads still waking up. On the io pool's 16 threads one drain in ten
// waited over 0.4 ms before it started, against 0.1 ms with many idle threads
// to take them, and the 1 GiB mix's put took 4% longer even with drains
// passing packfiles on (below). Threads are started only when none is idle
// and leave after 10 idle seconds, as on the io pool.
const std::shared_ptr<base::SyscallPool>& drain_pool() {
  static const auto* pool = new std::shared_ptr<base::SyscallPool>([] {
    base::SyscallPoolOptions options;
    // A smaller io pool asked for in the environment shrinks this one too.
    const std::size_t io_threads = base::io_pool()->thread_limit();
    options.thread_limit = std::min<std::size_t>({4 * base::available_processors().value_or(1), 4 * io_threads, 64});
    options.name_source = [] { return std::string("vossel-pack-io"); };
    return base::SyscallPool::create(std::move(options));
  }());  // never destroyed: drains may end during exit
  return *pool;
}

// Packfiles with payloads queued and no drain on them yet, and the drains
// running, shared by all packfiles. A drain that finishes one packfile takes
// the next from here before its thread goes back to sleep, so while payloads
// keep coming most of them are written by a drain already awake; another
// drain is started only when more packfiles wait than drains run.
struct ReadyPackfiles {
  std::mutex lock;  // guards both fields; never held with a packfile's write_queue_lock
  std::deque<std::shared_ptr<Packfile>> waiting;
  std::size_t drains = 0;
};

ReadyPackfiles& ready_packfiles() {
  static auto* ready = new ReadyPackfiles();  // never destroyed, as the pool
  return *ready;
}

// Writes `packfile`'s queue until it is empty and wakes each appender. A drain
// that hopped through a runtime task first cost every batch two more
// hand-offs, and with one packfile per group most batches hold a single
// payload.
void drain_packfile(Packfile& packfile) noexcept {
  for (;;) {
    Batch batch;
    {
      std::lock_guard lk(packfile.write_queue_lock);
      batch.swap(packfile.write_queue);
      if (batch.empty()) packfile.draining = false;
    }
    if (batch.empty()) return;
    bool written = false;
    try {
      written = write_batch(packfile.file->descriptor()->get(), batch);
    } catch (...) {
      written = false;
    }
    std::uint64_t end = 0;
    for (const auto& w : batch) end = std::max(end, w->offset + w->payload->size());
    if (written) start_writeback(packfile, end);
    for (const auto& w : batch) {
      w->state.store(written ? kWritten : kFailed, std::memory_order_release);
      w->done.notify_waiters();
    }
  }
}

// Drains ready packfiles, on a drain thread, until none is left.
class DrainJob final : public base::PoolJob {
 public:
  void run() noexcept override {
    auto& ready = ready_packfiles();
    for (;;) {
      std::shared_ptr<Packfile> packfile;
      {
        std::lock_guard lk(ready.lock);
        if (ready.waiting.empty()) {
          --ready.drains;
          return;
        }
        packfile = std::move(ready.waiting.front());
        ready.waiting.pop_front();
      }
      drain_packfile(*packfile);
    }
  }
};

// Hands a packfile that just got its first queued payload to the drains.
void make_ready(std::shared_ptr<Packfile> packfile) {
  auto& ready = ready_packfiles();
  bool start = false;
  {
    std::lock_guard lk(ready.lock);
    ready.waiting.push_back(std::move(packfile));
    start = ready.drains < std::min(ready.waiting.size(), drain_pool()->thread_limit());
    if (start) ++ready.drains;
  }
  if (start) drain_pool()->submit(std::make_shared<DrainJob>());
}

}  // namespace

asio::awaitable<PackResult<void>> write_queued(std::shared_ptr<Packfile> packfile, std::uint64_t offset,
                                               io::SharedBytes payload, bool& may_still_land) {
  may_still_land = false;
  if (!packfile->file) co_return std::unexpected(plain_failure("Packfile held in memory has no file to write"));
  auto queued = std::make_shared<QueuedPayloadWrite>();
  queued->offset = offset;
  queued->payload = payload;
  auto registration = queued->done.register_waiter();
  bool start = false;
  {
    std::lock_guard lk(packfile->write_queue_lock);
    packfile->write_queue.push_back(queued);
    start = !std::exchange(packfile->draining, true);
  }
  // The drain runs on a pool, not on the caller's executor: it writes other
  // appenders' payloads too, and the caller's executor (a test's or a tool's
  // own context) may be gone before they are done.
  if (start) make_ready(packfile);
  // The drain task writes the payload even when this wait is cancelled.
  if (!co_await queued->done.wait(registration)) {
    may_still_land = true;
    co_return std::unexpected(lock_wait_cancelled());
  }
  if (queued->state.load(std::memory_order_acquire) == kWritten) co_return PackResult<void>();
  auto alone = co_await write_at_retrying(std::move(packfile), offset, std::move(payload), may_still_land);
  co_return alone;
}

}  // namespace detail

}  // namespace vossel::pack
