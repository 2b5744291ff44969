#include "vossel/defrag/file_read.hpp"

#include <fcntl.h>
#include <sys/uio.h>

#include <asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/backoff.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/defrag/task_set.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/store_file_helpers.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::defrag {

namespace {

using Result = std::expected<void, StorageError>;
using FileResult = std::expected<std::optional<io::FileMetadata>, StorageError>;

StorageError io_failure(const io::IoError& error, std::string_view context) {
  return StorageError(io::io_error_into_traced(error, context));
}

// Error texts reach logs and the interface as text: a name that is not
// UTF-8 is shown with its invalid bytes replaced.
std::string shown(const std::filesystem::path& path) { return error_set::decode_utf8_lossy(path.native()); }

bool is_transient(const io::IoError& error) {
  return error.is_os(EAGAIN) || error.is_os(ETIMEDOUT) || error.is_os(EINTR);
}

// A file system mounted read-only stays so for as long as any retry waits:
// the outer policy's tries would only hold the failure back for some ten
// seconds a file (every preview of a committed version, with a read-only
// temporary folder, or every file of a checkout into a read-only folder).
bool is_lasting(const io::IoError& error) { return error.is_os(EROFS); }

StorageError cancelled_failure(std::string_view context) {
  return io_failure(io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"),
                    context);
}

base::RetryState retry_state(const FileRetry& retry, std::uint64_t attempts) {
  base::RetryState state;
  state.current_delay_ms = retry.first_delay_ms;
  state.max_delay_ms = retry.max_delay_ms;
  state.max_attempts = attempts;
  state.jitter = 0.5f;
  return state;
}

// The wait before the next try, as wait_retry_backoff.
asio::awaitable<bool> wait_before_retry(const FileRetry& retry, base::RetryState& state) {
  if (retry.before_wait) retry.before_wait();
  co_return co_await base::wait_retry_backoff(state);
}

asio::awaitable<void> remove_temporary(const std::filesystem::path& path) {
  auto removing = io::io_driver_remove_file(io::default_io_driver(), path);
  auto removed = co_await std::move(removing);
  if (!removed && !is_missing_path_error(removed.error())) {
    VOSSEL_LOG(base::kLogError, read::kReadLogTarget,
               "failed to remove temporary file " + shown(path) + ": " + removed.error().display());
  }
}

// Removes the temporary file when the read ends without disarming it, also
// when it ends by an exception or by its frame being dropped (a cancelled
// read): a failed read then never leaves its temporary file behind. Failures
// that come back as values remove it through the I/O pool and disarm it.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (!path_) return;
    std::error_code error;
    std::filesystem::remove(*path_, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
      VOSSEL_LOG(base::kLogError, read::kReadLogTarget,
                 "failed to remove temporary file " + shown(*path_) + ": " + error.message());
    }
  }
  void disarm() { path_.reset(); }

 private:
  std::optional<std::filesystem::path> path_;
};

asio::awaitable<io::IoResult<void>> apply_executable(const io::IoDriver& driver, const FileReadRequest& request,
                                                     const std::filesystem::path& path) {
  if (!request.executable) co_return io::IoResult<void>{};
  auto setting = path::set_executable_bits(driver, path.native(), *request.executable);
  co_return co_await std::move(setting);
}

// Writes `bytes` as the destination: into the destination itself when the
// request is direct, else through its temporary file.
asio::awaitable<io::IoResult<io::FileMetadata>> write_through_temporary(const io::IoDriver& driver,
                                                                        const FileReadRequest& request,
                                                                        io::SharedBytes bytes) {
  if (request.direct) {
    auto writing = io::io_driver_write_whole_file(driver, request.destination, bytes, request.flush);
    auto written = co_await std::move(writing);
    if (!written || !request.executable) co_return written;
    auto setting = apply_executable(driver, request, request.destination);
    auto set = co_await std::move(setting);
    if (!set) {
      if (!request.on_mode_failure) co_return std::unexpected(std::move(set).error());
      request.on_mode_failure(set.error());
    }
    auto reading = io::io_driver_metadata(driver, request.destination);
    co_return co_await std::move(reading);
  }
  // Written, given its mode, synced when the request flushes (unless the
  // caller syncs the file system later: a crash must not leave the
  // destination empty once the rename made it visible) and moved over the
  // destination in one syscall task; a failure removes the temporary file.
  const std::filesystem::path temp = set_temp_extension(request.destination, request.temp_suffix);
  const bool sync = request.flush && !request.defer_sync;
  auto replacing = io::io_driver_replace_file(driver, request.destination, temp, bytes, request.executable, sync);
  auto replaced = co_await std::move(replacing);
  if (replaced || !request.executable || !request.on_mode_failure || is_transient(replaced.error()))
    co_return replaced;
  // The failed step is not told apart; when the write goes through without
  // the mode, the mode was it. A transient failure is left to the retries.
  auto again = io::io_driver_replace_file(driver, request.destination, temp, std::move(bytes), std::nullopt, sync);
  auto plain = co_await std::move(again);
  if (plain) request.on_mode_failure(replaced.error());
  co_return plain;
}

// One-piece write of unfragmented content, retried as the policies say.
asio::awaitable<FileResult> write_one_piece(const FileReadRequest& request, io::SharedBytes bytes,
                                            const FileRetry& retry) {
  const io::IoDriver driver = io::default_io_driver();
  auto outer = retry_state(retry, retry.retries);
  for (;;) {
    auto inner = retry_state(retry, retry.transient_retries);
    io::IoResult<io::FileMetadata> written;
    for (;;) {
      // Replaced atomically, so the destination never holds a partial file.
      // The temporary file carries the request's suffix, as the fragmented
      // write's does: one left by a killed process is then known as such.
      written = co_await write_through_temporary(driver, request, bytes);
      if (written || !is_transient(written.error())) break;
      const bool again = co_await wait_before_retry(retry, inner);
      if (!again) break;
      if (base::was_cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(cancelled_failure("write to file: " + shown(request.destination)));
    }
    if (written) co_return FileResult(std::move(*written));
    const bool again = !is_lasting(written.error()) && co_await wait_before_retry(retry, outer);
    if (!again) {
      co_return std::unexpected(io_failure(written.error(), "write to file: " + shown(request.destination)));
    }
    if (base::was_cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(cancelled_failure("write to file: " + shown(request.destination)));
  }
}

// Opens `path` for writing (creating it) and sets its length, retried as
// the outer policy says.
asio::awaitable<std::expected<io::IoFile, StorageError>> open_with_length(const std::filesystem::path& path,
                                                                          std::uint64_t length,
                                                                          const FileRetry& retry) {
  const io::IoDriver driver = io::default_io_driver();
  auto outer = retry_state(retry, retry.retries);
  io::FileOpenOptions options;
  options.write = true;
  options.create = true;
  for (;;) {
    // Its blocks reserved up front: the writes then only fill them, which
    // costs the file system less than allocating block by block. Opened and
    // sized in one trip to the pool.
    auto opening = io::io_driver_open_reserved(driver, path, options, length);
    auto opened = co_await std::move(opening);
    if (opened) co_return std::move(*opened);
    const io::IoError error = opened.error();
    const bool again = !is_lasting(error) && co_await wait_before_retry(retry, outer);
    if (!again) {
      co_return std::unexpected(io_failure(error, "failed to open file: " + shown(path)));
    }
    if (base::was_cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(cancelled_failure("failed to open file: " + shown(path)));
  }
}

// The store lock claim for the pipeline: a claim this process holds is
// joined; otherwise the store is locked and reloaded when changed. A store
// that cannot be locked fails the read rather than reading without the lock.
asio::awaitable<std::expected<GuardShare, StorageError>> claim_store(const read::ReadContext& context) {
  if (!context.store) co_return GuardShare{};
  if (auto joined = context.store->join_held_lock()) {
    co_return std::make_shared<store_lock::StoreLockGuard>(std::move(*joined));
  }
  auto locking = context.store->lock_and_reload();
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(StorageError(std::move(locked).error()).context(kClaimForRead));
  if (!*locked) co_return GuardShare{};
  co_return std::make_shared<store_lock::StoreLockGuard>(std::move(**locked));
}

// The written file's metadata when its end (mode, flush) took a call anyway.
asio::awaitable<FileResult> write_tree(const FileReadRequest& request, ContentRange window,
                                       const std::filesystem::path& target, const FileRetry& retry) {
  const std::uint64_t length = window.end - window.start;
  auto opening = open_with_length(target, length, retry);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  io::IoFile file = std::move(*opened);
  auto claiming = claim_store(request.context);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  auto sinking = defragment_to_sink(request.context, request.address.tail, request.header, request.payload, window,
                                    std::move(*claimed), file, length, request.flush);
  auto sunk = co_await std::move(sinking);
  if (!sunk) co_return std::unexpected(std::move(sunk).error());
  std::optional<io::FileMetadata> metadata;
  // Mode, flush and the metadata the caller would otherwise stat for, on
  // the open file in one job.
  if (request.executable || request.flush) {
    auto ending = file.end_writing(request.executable, request.flush);
    auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(io_failure(ended.error(), kFlushFile));
    if (!ended->metadata && !ended->flush_failed && request.executable && request.on_mode_failure) {
      // A failed stat or mode change; ended again without the mode, a
      // success says it was the mode.
      const io::IoError mode_error = ended->metadata.error();
      auto retrying = file.end_writing(std::nullopt, request.flush);
      auto retried = co_await std::move(retrying);
      if (!retried) co_return std::unexpected(io_failure(retried.error(), kFlushFile));
      ended = std::move(retried);
      if (ended->metadata) request.on_mode_failure(mode_error);
    }
    if (!ended->metadata) {
      if (ended->flush_failed) co_return std::unexpected(io_failure(ended->metadata.error(), kFlushFile));
      co_return std::unexpected(io_failure(ended->metadata.error(), "setting the mode of " + shown(target)));
    }
    metadata = *ended->metadata;
  }
  if (!request.direct) {
    auto renaming = io::io_driver_rename(file.driver(), target, request.destination);
    auto renamed = co_await std::move(renaming);
    if (!renamed) {
      co_return std::unexpected(
          io_failure(renamed.error(), "rename " + shown(target) + " -> " + shown(request.destination)));
    }
  }
  co_return FileResult(std::move(metadata));
}

}  // namespace

std::filesystem::path set_temp_extension(const std::filesystem::path& destination, const std::string& suffix) {
  std::filesystem::path out = destination;
  std::string extension = destination.has_extension() ? destination.extension().string().substr(1) : std::string();
  extension += suffix;
  if (extension.empty()) return out;
  out.replace_extension(extension);
  // A long but legal destination name plus the suffix can pass the file
  // system's name limit. The stem (then the extension) loses its end, never
  // inside a UTF-8 sequence, and a hash of the whole name keeps two cut
  // names that share their start from writing through one temporary file.
  constexpr std::size_t kNameMax = 255;
  const std::string name = out.filename().string();
  if (name.size() <= kNameMax) return out;
  const auto cut = [](std::string_view text, std::size_t size) {
    if (size >= text.size()) return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
  };
  char hash[18];
  std::snprintf(hash, sizeof hash, "-%016zx", std::hash<std::string>{}(destination.filename().string()));
  const std::string stem = destination.stem().string();
  const std::string_view rest = std::string_view(name).substr(stem.size());  // the extension, then the suffix
  const std::size_t room = kNameMax - suffix.size() - (sizeof hash - 1);
  const std::string_view extension_kept = cut(rest.substr(0, rest.size() - suffix.size()), room);
  const std::string_view stem_kept = cut(stem, room - extension_kept.size());
  out.replace_filename(std::string(stem_kept) + hash + std::string(extension_kept) + suffix);
  return out;
}

asio::awaitable<std::expected<std::optional<io::FileMetadata>, StorageError>> read_content_to_file(
    FileReadRequest request, FileRetry retry) {
  if (request.range && request.range->start > request.header.size_content) co_return FileResult(std::nullopt);
  const ContentRange window = clamp_range(request.range, request.header.size_content);
  const bool fragmented = (request.header.flags & storage::kFragmentFlagFragmented) != 0;
  // A payload too short for the range fails before anything is made on disk.
  std::optional<SharedSlice> slice;
  if (!fragmented) {
    auto sliced = content_range_slice(request.payload, window.start, window.end);
    if (!sliced) co_return std::unexpected(std::move(sliced).error());
    slice = std::move(*sliced);
  }
  // The destination's folder may not exist yet (a new folder of a checkout,
  // a get-file target); the temporary file goes beside the destination.
  auto preparing = storage::ensure_parent_directory(request.destination);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  if (slice) {
    io::SharedBytes bytes = slice->buffer;
    if (slice->offset != 0 || slice->length != slice->buffer->size()) {
      const auto span = slice->span();
      bytes = std::make_shared<const io::Bytes>(span.begin(), span.end());
    }
    auto writing = write_one_piece(request, std::move(bytes), retry);
    co_return co_await std::move(writing);
  }
  const std::filesystem::path target =
      request.direct ? request.destination : set_temp_extension(request.destination, request.temp_suffix);
  TemporaryFileGuard guard(request.direct ? std::nullopt : std::optional<std::filesystem::path>(target));
  auto writing = write_tree(request, window, target, retry);
  auto written = co_await std::move(writing);
  if (!written) {
    // The temporary file never replaces the destination; it goes.
    if (!request.direct) {
      auto removing = remove_temporary(target);
      co_await std::move(removing);
    }
    guard.disarm();
    co_return std::unexpected(std::move(written).error());
  }
  guard.disarm();
  co_return std::move(*written);
}

asio::awaitable<std::expected<void, StorageError>> defragment_to_sink(
    read::ReadContext context, storage::Id16 tail, storage::Fragment header,
    std::shared_ptr<const io::Bytes> payload, ContentRange range, GuardShare guard, io::IoFile file,
    std::uint64_t length, bool start_writeback) {
  const auto executor = co_await asio::this_coro::executor;
  auto [request_sender, request_receiver] = storage::make_bounded_channel<LeafLoadRequest>(kRequestChannelCapacity);
  auto [piece_sender, piece_receiver] = storage::make_bounded_channel<Piece>(kPieceChannelCapacity);
  TaskSet walk;
  TaskSet loaders;
  TaskSet writer;
  {
    auto task = start_fragment_tree_defragment(header, std::move(payload), range.start, range.end, tail, context,
                                               guard, std::move(request_sender));
    walk.spawn(executor, std::move(task));
  }
  {
    auto task = dispatch_leaf_loads(std::move(request_receiver), std::move(piece_sender), context, guard);
    loaders.spawn(executor, std::move(task));
  }
  guard.reset();  // the walk and the dispatcher hold the claim from here
  {
    auto task = write_fragments_to_file(std::move(piece_receiver), std::move(file), length, start_writeback);
    writer.spawn(executor, std::move(task));
  }
  FirstFailure failure;
  std::array<TaskSet*, 3> in_order{&walk, &loaders, &writer};
  for (TaskSet* task : in_order) {
    auto joining = task->next();
    auto finished = co_await std::move(joining);
    if (finished) failure.record(std::move(*finished), "task failure");
  }
  co_return failure.take();
}

namespace {

// What one write job did: the bytes it accepted and its failure, if any.
struct WriteJobOutcome {
  std::uint64_t accepted = 0;
  std::optional<StorageError> failure;
};

// Starts writing a written range out to the device without waiting for it
// (the sync at the end still flushes everything and reports any failure).
void start_writeback_of(int fd, std::uint64_t offset, std::uint64_t length) {
  while (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0 &&
         errno == EINTR) {
  }
}

// Checks and writes `first` and, while the channel holds more, the pieces
// queued behind it, in batches in file order. Runs on a pool thread while the
// writer task waits, so it is the receiver's only user meanwhile; it keeps
// its own share of the receiver in case the writer stops waiting.
WriteJobOutcome write_queued_pieces(const io::IoFile& file, Piece first, const std::shared_ptr<PieceReceiver>& pieces,
                                    std::uint64_t length, bool start_writeback) {
  WriteJobOutcome out;
  std::vector<Piece> batch;
  std::vector<iovec> run;
  batch.push_back(std::move(first));
  for (;;) {
    if (batch.size() < kWriteBatchPieces) pieces->try_receive_many(batch, kWriteBatchPieces - batch.size());
    if (batch.empty()) return out;
    // In file order, so the file grows front to back as a copy does.
    std::sort(batch.begin(), batch.end(),
              [](const Piece& a, const Piece& b) { return a.file_offset < b.file_offset; });
    std::uint64_t batch_start = UINT64_MAX;
    std::uint64_t batch_end = 0;
    // Pieces that follow each other in the file go out in one gathered
    // write: a large write costs the file system less per byte than the
    // same bytes in several.
    run.clear();
    std::uint64_t run_start = 0;
    std::uint64_t run_end = 0;
    std::size_t run_bytes = 0;
    auto flush_run = [&]() -> bool {
      if (run.empty()) return true;
      auto written = file.driver()->write_all_vectored_at(file.descriptor()->get(), run, run_start);
      run.clear();
      run_bytes = 0;
      if (!written) {
        out.failure.emplace(io_failure(written.error(), kWriteToFile));
        return false;
      }
      return true;
    };
    for (const Piece& piece : batch) {
      std::uint64_t end = 0;
      if (add_overflows(piece.file_offset, piece.length, end)) {
        out.failure.emplace(StorageError::internal(kWriteOffsetOverflow));
        return out;
      }
      if (end > length) {
        out.failure.emplace(StorageError::internal("file write out of bounds: offset " +
                                                   std::to_string(piece.file_offset) + " + " +
                                                   std::to_string(piece.length) + " > " + std::to_string(length)));
        return out;
      }
      if (piece.length == 0) continue;
      if (!run.empty() && (piece.file_offset != run_end || run_bytes >= kWriteRunBytes) && !flush_run()) return out;
      if (run.empty()) run_start = piece.file_offset;
      const auto bytes = piece.bytes();
      run.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
      run_end = end;
      run_bytes += bytes.size();
      out.accepted += piece.length;
      batch_start = std::min(batch_start, piece.file_offset);
      batch_end = std::max(batch_end, end);
    }
    if (!flush_run()) return out;
    batch.clear();  // their permits go back
    if (start_writeback && batch_end > batch_start)
      start_writeback_of(file.descriptor()->get(), batch_start, batch_end - batch_start);
  }
}

}  // namespace

asio::awaitable<std::expected<void, StorageError>> write_fragments_to_file(PieceReceiver receiver, io::IoFile file,
                                                                           std::uint64_t length,
                                                                           bool start_writeback) {
  auto pieces = std::make_shared<PieceReceiver>(std::move(receiver));
  auto pool = base::io_pool();
  FirstFailure failure;
  std::uint64_t accepted = 0;
  // One write job at a time: positional writes into one file from several
  // threads only queue on its inode lock. A job drains what the loaders queue
  // meanwhile, so the writer task is rescheduled only when it ran dry.
  for (;;) {
    auto receiving = pieces->receive();
    auto first = co_await std::move(receiving);
    if (!first) break;
    std::move_only_function<WriteJobOutcome()> job = [file, first = std::move(*first), pieces, length,
                                                      start_writeback]() mutable {
      return write_queued_pieces(file, std::move(first), pieces, length, start_writeback);
    };
    auto running = base::run_syscall<WriteJobOutcome>(*pool, std::move(job));
    auto outcome = co_await std::move(running);
    if (!outcome) {
      // The job still runs and closes the channel when it drops its share.
      co_return std::unexpected(
          io_failure(io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"),
                     kWriteTask));
    }
    accepted += outcome->accepted;
    if (outcome->failure) {
      failure.record(std::move(*outcome->failure));
      break;
    }
  }
  pieces->close_and_discard();  // the loaders see the channel closed; dropped pieces give their permits back
  if (!failure.error && accepted != length) {
    failure.record(StorageError::internal("defragmented content covers " + std::to_string(accepted) + " of " +
                                          std::to_string(length) + " bytes"));
  }
  co_return failure.take();
}

}  // namespace vossel::defrag
