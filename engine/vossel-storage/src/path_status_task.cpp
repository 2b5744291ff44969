#include "vossel/storage/path_status_task.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::storage {

// Lock: `lock` guards `result`; the notification has its own lock and is
// woken after `lock` is released.
struct PathStatusRecord {
  std::string path;
  std::mutex lock;
  std::optional<io::IoResult<io::FileStatus>> result;  // empty while pending
  WakeAllNotification done;
};

namespace {

class PathStatusJob final : public base::PoolJob {
 public:
  explicit PathStatusJob(std::shared_ptr<PathStatusRecord> record) : record_(std::move(record)) {}

  void run() noexcept override {
    auto status = io::default_io_driver()->file_stat(record_->path);
    {
      std::lock_guard lk(record_->lock);
      record_->result.emplace(std::move(status));
    }
    record_->done.notify_waiters();
  }

 private:
  std::shared_ptr<PathStatusRecord> record_;
};

}  // namespace

PathStatusTask start_path_status_task(std::filesystem::path path) {
  auto record = std::make_shared<PathStatusRecord>();
  record->path = std::move(path).string();
  base::io_pool()->submit(std::make_shared<PathStatusJob>(record));
  return PathStatusTask(std::move(record));
}

namespace {

// A free coroutine holding its own reference: the handle may go away while
// the wait is pending or before it has started.
asio::awaitable<io::IoResult<io::FileStatus>> wait_for_status(std::shared_ptr<PathStatusRecord> record) {
  for (;;) {
    auto registration = record->done.register_waiter();
    {
      std::lock_guard lk(record->lock);
      if (record->result) co_return *record->result;
    }
    if (!co_await record->done.wait(registration)) {
      co_return std::unexpected(
          io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"));
    }
  }
}

}  // namespace

asio::awaitable<io::IoResult<io::FileStatus>> PathStatusTask::wait() const { return wait_for_status(record_); }

}  // namespace vossel::storage
