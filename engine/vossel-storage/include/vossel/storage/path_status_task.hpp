#pragma once
// A path-status query handed to the syscall pool at once and awaited later:
// the query runs while the caller goes on with other work.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "vossel/io/file_status.hpp"
#include "vossel/io/io_error.hpp"

namespace vossel::storage {

struct PathStatusRecord;  // shared by the queued job and the handle

// The awaitable handle of one queued query. Cheap to move.
class PathStatusTask {
 public:
  explicit PathStatusTask(std::shared_ptr<PathStatusRecord> record) : record_(std::move(record)) {}

  // The status of the path (symbolic links followed), as io_driver_file_stat
  // gives it. Completes at once when the query has finished. A cancellation
  // signal on the awaiting coroutine gives a Cancelled error; the query still
  // runs and its result is released unseen. May be awaited more than once.
  asio::awaitable<io::IoResult<io::FileStatus>> wait() const;

 private:
  std::shared_ptr<PathStatusRecord> record_;
};

// Queues the status query of `path` on the process-wide syscall pool and
// returns its handle. Never blocks on I/O.
PathStatusTask start_path_status_task(std::filesystem::path path);

}  // namespace vossel::storage
