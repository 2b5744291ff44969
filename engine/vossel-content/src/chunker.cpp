#include "vossel/content/chunker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <pthread.h>
#include <thread>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "vossel/base/runtime.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::content {

namespace {

// Fills buffer[at, at + length) from `offset` of the file.
io::IoResult<void> read_fully(const io::IoDriver& driver, int fd, io::Bytes& buffer, std::size_t at,
                              std::size_t length, std::uint64_t offset) {
  return driver->read_into_at(fd, std::span<std::uint8_t>(buffer.data() + at, length), offset);
}

io::IoResult<void> check_range(const io::Bytes& buffer, std::size_t at, std::size_t length) {
  if (at > buffer.size() || length > buffer.size() - at) {
    return std::unexpected(io::IoError::fixed(io::IoErrorKind::InvalidInput, "read range outside the buffer"));
  }
  return {};
}

// Files of more windows than this run their chunker loop on the chunker
// threads, read ahead and read on the window pool; for fewer, the hops there
// and back cost more than they save.
constexpr std::uint64_t kOwnThreadMinSize = std::uint64_t{8} * kWindowBufferSize;

// Window reads and scans of the files above. On the I/O pool they queued
// behind the packfile writes, syncs and file creations of their own chunks,
// and every submission contended for that pool's queue, while the chunker
// waited on them; here a read waits at most for a scan to end. Reads go ahead
// of queued scans.
std::shared_ptr<base::SyscallPool> window_pool() {
  static auto* pool = new std::shared_ptr<base::SyscallPool>([] {  // never destroyed, as the I/O pool
    base::SyscallPoolOptions options;
    options.thread_limit = 4;
    options.name_source = [] { return std::string("vossel-window"); };
    return base::SyscallPool::create(std::move(options));
  }());
  return *pool;
}

class FileReadJob;

// The read a read job's report started, run by the same thread once the report
// returns: chained window reads then follow each other on one thread without
// waking another for each.
thread_local bool tl_in_read_job = false;
thread_local std::shared_ptr<FileReadJob> tl_next_read;

// A started read of a file source: runs on the io pool and reports from there.
class FileReadJob final : public base::PoolJob {
 public:
  FileReadJob(io::IoDriver driver, io::SharedFd fd, std::shared_ptr<io::Bytes> buffer, std::size_t at,
              std::size_t length, std::uint64_t offset, ChunkSource::ReadDone done)
      : driver_(std::move(driver)),
        fd_(std::move(fd)),
        buffer_(std::move(buffer)),
        at_(at),
        length_(length),
        offset_(offset),
        done_(std::move(done)) {}
  void run() noexcept override {
    tl_in_read_job = true;
    run_one();
    while (auto next = std::move(tl_next_read)) next->run_one();
    tl_in_read_job = false;
  }

  // Submits `job`, or leaves it to the read job this thread is reporting from.
  static void start(std::shared_ptr<FileReadJob> job, bool large) {
    if (tl_in_read_job && !tl_next_read) {
      tl_next_read = std::move(job);
      return;
    }
    if (large) {
      window_pool()->submit_first(std::move(job));
    } else {
      base::io_pool()->submit(std::move(job));
    }
  }

 private:
  void run_one() noexcept {
    auto result = read_fully(driver_, fd_->get(), *buffer_, at_, length_, offset_);
    auto done = std::move(done_);
    done(std::move(result));
  }

  io::IoDriver driver_;
  io::SharedFd fd_;
  std::shared_ptr<io::Bytes> buffer_;
  std::size_t at_;
  std::size_t length_;
  std::uint64_t offset_;
  ChunkSource::ReadDone done_;
};

class FileChunkSource final : public ChunkSource {
 public:
  explicit FileChunkSource(OpenedContent file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size; }

  asio::awaitable<io::IoResult<void>> read_into(std::shared_ptr<io::Bytes> buffer, std::size_t at,
                                                std::size_t length, std::uint64_t offset) override {
    if (auto ok = check_range(*buffer, at, length); !ok) co_return ok;
    std::move_only_function<io::IoResult<void>()> job = [driver = file_.file.driver(), fd = file_.file.descriptor(),
                                                         buffer, at, length, offset]() -> io::IoResult<void> {
      return read_fully(driver, fd->get(), *buffer, at, length, offset);
    };
    auto pool = base::io_pool();
    auto out = co_await base::run_syscall<io::IoResult<void>>(*pool, std::move(job));
    if (!out) {
      co_return std::unexpected(
          io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"));
    }
    co_return std::move(*out);
  }

  // Reports from the io thread that read: resuming a task on the runtime
  // first would queue the report behind every chunk task waiting there, and
  // the chunker waits for it.
  void start_read(asio::any_io_executor, std::shared_ptr<io::Bytes> buffer, std::size_t at, std::size_t length,
                  std::uint64_t offset, ReadDone done) override {
    if (auto ok = check_range(*buffer, at, length); !ok) {
      done(std::move(ok));
      return;
    }
    FileReadJob::start(std::make_shared<FileReadJob>(file_.file.driver(), file_.file.descriptor(), std::move(buffer),
                                                     at, length, offset, std::move(done)),
                       file_.size >= kOwnThreadMinSize);
  }

 private:
  OpenedContent file_;
};

}  // namespace

void ChunkSource::start_read(asio::any_io_executor executor, std::shared_ptr<io::Bytes> buffer, std::size_t at,
                             std::size_t length, std::uint64_t offset, ReadDone done) {
  asio::co_spawn(std::move(executor), read_into(std::move(buffer), at, length, offset),
                 [done = std::move(done)](std::exception_ptr failure, io::IoResult<void> result) mutable {
                   if (failure) {
                     done(std::nullopt);
                   } else {
                     done(std::move(result));
                   }
                 });
}

std::shared_ptr<ChunkSource> file_chunk_source(OpenedContent file) {
  return std::make_shared<FileChunkSource>(std::move(file));
}

std::uint64_t chunker_reservation_bytes(std::uint64_t size) {
  if (size <= kSingleWindowLimit) return size + std::min<std::uint64_t>(size, storage::FRAGMENT_SIZE_THRESHOLD);
  return kLargeFileReservation;
}

// Chunks a chunker gathers into one start while its reads keep up: about
// four windows of average chunks.
constexpr std::size_t kBatchChunks = 16;
// Window buffers of finished chunkers kept for the next file. A fresh buffer
// costs a zero fill and page faults for bytes that the read then overwrites;
// a commit of many files paid that twice per file. Idle ones are memory no
// budget accounts for, so only a few are kept.
constexpr std::size_t kKeptWindowBuffers = 16;

namespace {

// Pinned window buffers a chunker keeps for reuse: as many as chunk tasks may
// be in flight. Their puts end out of order (each waits for its own group's
// packfile write), so a window stays pinned until its slowest chunk is
// stored, and nearly every chunk in flight may pin a window of its own.
// Keeping fewer gave a fresh, zero-filled buffer for a large share of the
// windows of a large file (32 with 96 tasks in flight: 1,900 of 4,096 windows
// of 1 GiB, zero-filled on the chunker's own thread, which every chunk waits
// for), and the allocator churn of freeing them raised the peak memory of
// storing one by tens of MiB. The buffers kept are pinned ones or ones about
// to be taken again, so the peak does not rise with the number.
std::size_t retired_window_buffers() { return chunk_tasks_in_flight(); }

// Lock: `lock` guards `buffers`; held only to push or pop one.
struct KeptWindows {
  std::mutex lock;
  std::vector<std::shared_ptr<io::Bytes>> buffers;
};

KeptWindows& kept_windows() {
  static auto* kept = new KeptWindows();  // never destroyed: chunkers may end during exit
  return *kept;
}

// A kept window buffer, or a fresh one. A kept buffer holds bytes of an
// earlier file; every window only spans bytes its reads placed.
std::shared_ptr<io::Bytes> take_window_buffer() {
  auto& kept = kept_windows();
  {
    std::lock_guard lk(kept.lock);
    if (!kept.buffers.empty()) {
      auto out = std::move(kept.buffers.back());
      kept.buffers.pop_back();
      return out;
    }
  }
  return std::make_shared<io::Bytes>(kWindowBufferSize);
}

// Keeps `buffer` for a later chunker when nothing else holds it: a chunk task
// or a read that outlived its chunker still uses its bytes.
void keep_window_buffer(std::shared_ptr<io::Bytes> buffer) {
  if (!buffer || buffer.use_count() != 1 || buffer->size() != kWindowBufferSize) return;
  auto& kept = kept_windows();
  std::lock_guard lk(kept.lock);
  if (kept.buffers.size() < kKeptWindowBuffers) kept.buffers.push_back(std::move(buffer));
}

}  // namespace

// The outcome of one window read, filled by the read task.
// Lock: `lock` guards ended, done, task_failed, result and chained;
// `candidates` is written before `done` is set and read after it is seen.
struct Chunker::ReadState {
  std::mutex lock;
  bool ended = false;  // the read returned; the next one may start
  bool done = false;   // ended and scanned: the window may be taken
  bool task_failed = false;
  io::IoResult<void> result;
  // The next window read, started where this one ends when it succeeds.
  std::move_only_function<void()> chained;
  std::shared_ptr<io::Bytes> buffer;
  std::size_t at = 0;
  std::size_t length = 0;
  std::uint64_t offset = 0;
  bool scan = false;  // find the cut candidates of the bytes read
  std::vector<storage::CdcCandidate> candidates;
  storage::WakeAllNotification finished;
};

Chunker::Chunker(std::shared_ptr<ChunkSource> source, storage::ChunkingMode mode,
                 std::shared_ptr<WriteMemoryBudget> budget, std::optional<WritePermit> reservation)
    : source_(std::move(source)), mode_(mode), budget_(std::move(budget)), reservation_(std::move(reservation)) {
  size_ = source_->size();
  end_read_ = size_ == 0;
  // With one worker the scans would only add to the one core's work.
  scan_windows_ = mode_.content_defined() && size_ >= kOwnThreadMinSize && base::main_runtime_workers() >= 2;
}

Chunker::~Chunker() {
  // Only this chunker makes new references to its buffers, so a count of one
  // seen here stays one.
  keep_window_buffer(std::move(current_));
  keep_window_buffer(std::move(spare_));
  for (auto& buffer : retired_) keep_window_buffer(std::move(buffer));
}

asio::awaitable<std::unique_ptr<Chunker>> Chunker::create(std::shared_ptr<ChunkSource> source,
                                                          std::uint64_t fixed_chunk_size,
                                                          std::shared_ptr<WriteMemoryBudget> budget, bool reserve) {
  if (!budget) budget = WriteMemoryBudget::process_budget();
  std::optional<WritePermit> reservation;
  if (reserve) reservation = co_await budget->reserve_chunker(chunker_reservation_bytes(source->size()));
  co_return std::unique_ptr<Chunker>(new Chunker(std::move(source), storage::ChunkingMode::from_request(fixed_chunk_size),
                                                 std::move(budget), std::move(reservation)));
}

std::shared_ptr<io::Bytes> Chunker::take_spare() {
  // Only this chunker makes new references to a window buffer, so a count of
  // one cannot rise behind our back: no chunk in flight still reads it.
  if (spare_ && spare_.use_count() == 1) return std::move(spare_);
  if (spare_) retired_.push_back(std::move(spare_));
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (it->use_count() == 1) {
      auto free = std::move(*it);
      retired_.erase(it);
      return free;
    }
  }
  // Idle retired buffers are memory nobody accounts for: keep no more than
  // chunks in flight can pin.
  if (retired_.size() > retired_window_buffers()) retired_.erase(retired_.begin());
  ++buffers_allocated_;
  return take_window_buffer();
}

std::shared_ptr<io::Bytes> Chunker::take_free_spare() {
  if (spare_ && spare_.use_count() == 1) return std::move(spare_);
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (it->use_count() == 1) {
      auto free = std::move(*it);
      retired_.erase(it);
      return free;
    }
  }
  return nullptr;
}

// Finds the cut candidates of a window just read, then lets the chunker take it.
class Chunker::WindowScanJob final : public base::PoolJob {
 public:
  explicit WindowScanJob(std::shared_ptr<ReadState> state) : state_(std::move(state)) {}
  void run() noexcept override {
    storage::scan_cut_candidates(storage::kEngineFastCdc,
                                 std::span<const std::uint8_t>(state_->buffer->data() + state_->at, state_->length),
                                 state_->offset, 0, state_->candidates);
    finish(*state_);
  }
  static void finish(ReadState& state) {
    {
      std::lock_guard lk(state.lock);
      state.done = true;
    }
    state.finished.notify_waiters();
  }

 private:
  std::shared_ptr<ReadState> state_;
};

std::shared_ptr<Chunker::ReadState> Chunker::plan_window_read(std::shared_ptr<io::Bytes> fresh) {
  const bool single = size_ <= kSingleWindowLimit;
  auto state = std::make_shared<ReadState>();
  state->buffer = std::move(fresh);
  state->at = single ? 0 : kWindowReadOffset;
  state->length = single ? static_cast<std::size_t>(size_)
                         : static_cast<std::size_t>(std::min<std::uint64_t>(size_ - requested_pos_,
                                                                            kWindowBufferSize - kWindowReadOffset));
  state->offset = requested_pos_;
  state->scan = scan_windows_;
  requested_pos_ += state->length;
  return state;
}

void Chunker::launch_read(std::shared_ptr<ChunkSource> source, asio::any_io_executor executor,
                          std::shared_ptr<ReadState> state) {
  auto* raw = source.get();
  // The source lives until its read reports, even when this chunker does not.
  raw->start_read(executor, state->buffer, state->at, state->length, state->offset,
                  [state, source = std::move(source)](std::optional<io::IoResult<void>> result) {
                    std::move_only_function<void()> chained;
                    bool ok = false;
                    {
                      std::lock_guard lk(state->lock);
                      state->ended = true;
                      if (!result) {
                        state->task_failed = true;
                      } else {
                        state->result = std::move(*result);
                      }
                      ok = !state->task_failed && state->result;
                      if (ok) chained = std::move(state->chained);
                      state->chained = nullptr;
                    }
                    // The scan takes longer than the read: it goes to
                    // another thread, so this one goes on with the next read
                    // and scans of several windows run side by side.
                    if (chained) chained();
                    if (ok && state->scan) {
                      window_pool()->submit(std::make_shared<WindowScanJob>(std::move(state)));
                    } else {
                      WindowScanJob::finish(*state);
                    }
                  });
}

void Chunker::start_window_read() {
  if (size_ <= kSingleWindowLimit) {
    // A file of at most one window fits a kept window buffer.
    ++buffers_allocated_;
    reads_.push_back(plan_window_read(take_window_buffer()));
    launch_read(source_, executor_, reads_.back());
    return;
  }
  plan_reads(read_ahead_depth(), true);
}

std::size_t Chunker::read_ahead_depth() const { return size_ >= kOwnThreadMinSize ? kReadAheadWindows : 1; }

void Chunker::plan_reads(std::size_t depth, bool allocate) {
  while (reads_.size() < depth && requested_pos_ < size_) {
    auto fresh = allocate ? take_spare() : take_free_spare();
    if (!fresh) return;
    auto next = plan_window_read(std::move(fresh));
    bool start_now = reads_.empty();
    if (!start_now) {
      auto& before = reads_.back();
      std::lock_guard lk(before->lock);
      if (before->ended) {
        // A failed read ends the run when it is taken; nothing reads after it.
        start_now = !before->task_failed && before->result;
      } else {
        before->chained = [source = source_, executor = executor_, next] { launch_read(source, executor, next); };
      }
    }
    if (start_now) launch_read(source_, executor_, next);
    reads_.push_back(std::move(next));
  }
}

void Chunker::carry_ahead() {
  if (reads_.empty() || !current_ || size_ <= kSingleWindowLimit) return;
  // The read fills the back half of its buffer; the tail goes in front of
  // that, so both may write at once.
  const std::size_t tail = window_end_ - window_begin_;
  if (tail > 0) {
    std::memcpy(reads_.front()->buffer->data() + kWindowReadOffset - tail, current_->data() + window_begin_, tail);
  }
  carried_ = tail;
  window_begin_ = window_end_;
  if (spare_) retired_.push_back(std::move(spare_));
  spare_ = std::move(current_);
  // A file of a few windows reads into a free buffer only: one still pinned
  // by chunks may be free by the time the read before it ends, and the
  // chunker then reads into it as before.
  const bool ahead = read_ahead_depth() > 1;
  plan_reads(ahead ? read_ahead_depth() : 2, ahead);
}

void Chunker::take_candidates(ReadState& state) {
  if (!state.scan) return;
  // Candidates of the carried tail stay; those of cut bytes go.
  const auto kept = std::lower_bound(candidates_.begin(), candidates_.end(), window_file_offset_ << 2);
  candidates_.erase(candidates_.begin(), kept);
  // The read's scan lacked the history of its first 63 positions; the tail
  // in front holds it. With a shorter tail no cut can reach them.
  const std::size_t history = storage::kCdcHashHistory - 1;
  if (kWindowReadOffset - window_begin_ >= history) {
    const std::size_t from = kWindowReadOffset - history;
    const std::size_t to = std::min(window_end_, kWindowReadOffset + history);
    storage::scan_cut_candidates(storage::kEngineFastCdc,
                                 std::span<const std::uint8_t>(current_->data() + from, to - from),
                                 state.offset - history, 0, candidates_);
  }
  candidates_.insert(candidates_.end(), state.candidates.begin(), state.candidates.end());
}

void Chunker::carry_window_tail(std::shared_ptr<io::Bytes> fresh, std::size_t read_length) {
  if (size_ <= kSingleWindowLimit) {
    window_begin_ = 0;
    window_end_ = read_length;
  } else {
    // The uncut tail is always shorter than the largest chunk, so it fits in
    // the space the read left free in front of the new bytes.
    if (current_) {
      const std::size_t tail = window_end_ - window_begin_;
      if (tail > 0) std::memcpy(fresh->data() + kWindowReadOffset - tail, current_->data() + window_begin_, tail);
      carried_ = tail;
      if (spare_) retired_.push_back(std::move(spare_));
      spare_ = std::move(current_);
    }
    window_begin_ = kWindowReadOffset - carried_;
    window_end_ = kWindowReadOffset + read_length;
    carried_ = 0;
  }
  current_ = std::move(fresh);
}

void Chunker::cut_window_chunks() {
  queue_.clear();
  queue_head_ = 0;
  std::vector<storage::ChunkSlice> cuts;
  const std::span<const std::uint8_t> window(current_->data() + window_begin_, window_end_ - window_begin_);
  const storage::FastCdc& cdc = storage::kEngineFastCdc;
  const auto cut_at = [&](std::size_t at) {
    return scan_windows_ ? storage::cut_with_candidates(cdc, window.subspan(at), window_file_offset_ + at, candidates_)
                         : cdc.cut(window.subspan(at));
  };
  std::size_t consumed = storage::cut_window_chunks(mode_, window, end_read_, cuts, cut_at);
  if (mode_.content_defined() && !end_read_ && read_pos_ > kWindowReadOffset) {
    // A cut point found before the window's end is where the whole file has
    // it too: only a search that ran out of bytes depends on what follows.
    // Taking those cuts now leaves a shorter tail to carry into the next
    // window, about one chunk instead of up to the largest. Not in a file's
    // first window: its chunks would pin the buffer the third read reuses,
    // and a file of just over one window would take a third buffer to save
    // one carry.
    while (window.size() - consumed > cdc.min_size()) {
      const storage::CutPoint cut = cut_at(consumed);
      if (cut.length >= window.size() - consumed) break;
      cuts.push_back({consumed, cut.length});
      consumed += cut.length;
    }
  }
  for (const auto& cut : cuts) {
    queue_.push_back(QueuedChunk{window_begin_ + cut.offset, cut.length, window_file_offset_ + cut.offset});
  }
  window_begin_ += consumed;
  window_file_offset_ += consumed;
}

namespace {

// Runtime workers below which the chunker stays on the runtime: with one or
// two cores, a thread of its own only adds switches between them.
constexpr std::size_t kOwnThreadMinWorkers = 4;
constexpr std::size_t kChunkerThreads = 2;

// Threads that run nothing but chunker loops. On the runtime, a chunker
// woken by its window read is queued behind every chunk task it started (up
// to the in-flight limit), so reads and cuts of one large file wait on the
// compression of its own chunks; here it resumes as soon as the read reports.
// Each thread runs a context of its own, so one chunker stays on one thread
// (its windows stay in that core's cache); chunkers take them in turn.
class ChunkerThreads {
 public:
  ChunkerThreads() {
    for (auto& context : contexts_) {
      std::thread([&context] {
        pthread_setname_np(pthread_self(), "vossel-chunker");
        auto work = asio::make_work_guard(context);
        context.run();
      }).detach();
    }
  }
  asio::io_context::executor_type next() {
    return contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % kChunkerThreads].get_executor();
  }

 private:
  std::array<asio::io_context, kChunkerThreads> contexts_{asio::io_context(1), asio::io_context(1)};
  std::atomic<std::size_t> turn_{0};
};

// Null when the chunker should stay on the runtime it was called on.
std::optional<asio::io_context::executor_type> chunker_executor(std::uint64_t size) {
  if (size < kOwnThreadMinSize) return std::nullopt;
  if (base::main_runtime_workers() < kOwnThreadMinWorkers) return std::nullopt;
  static auto* threads = new ChunkerThreads();  // never destroyed: chunkers may end during exit
  return threads->next();
}

}  // namespace

asio::awaitable<std::expected<std::vector<ChunkStoreResult>, StoreError>> Chunker::run(FragmentStoreOptions options) {
  // Chunk tasks and reads of other sources still run on the caller's runtime.
  executor_ = co_await asio::this_coro::executor;
  if (auto own = chunker_executor(size_)) {
    // Named: g++ 12 destroys a temporary awaited in a co_await expression twice.
    auto loop = run_windows(std::move(options));
    auto moved = asio::co_spawn(*own, std::move(loop), asio::use_awaitable);
    co_return co_await std::move(moved);
  }
  co_return co_await run_windows(std::move(options));
}

asio::awaitable<std::expected<std::vector<ChunkStoreResult>, StoreError>> Chunker::run_windows(
    FragmentStoreOptions options) {
  using Result = std::expected<std::vector<ChunkStoreResult>, StoreError>;
  if (failed_) co_return Result(std::unexpect, StoreError::internal(kChunkerReused));
  StoreTaskSet tasks(executor_);
  std::vector<ChunkStoreResult> results;
  if (reads_.empty() && !end_read_) start_window_read();

  // Cut chunks start together: see StoreTaskSet::spawn_batch. A batch is
  // started before every wait, so no permit it holds is idle while the
  // chunker waits; while the next window is already read, the chunks of a few
  // windows go out as one, since each start costs the chunker a wake-up.
  std::vector<asio::awaitable<ChunkOutcome>> batch;
  for (;;) {
    if (queue_head_ == queue_.size()) {
      auto state = reads_.empty() ? nullptr : reads_.front();
      bool ready = false;
      if (state) {
        std::lock_guard lk(state->lock);
        ready = state->done;
      }
      if (end_read_ || !ready || batch.size() >= kBatchChunks) {
        tasks.spawn_batch(std::exchange(batch, {}));
        if (auto ok = tasks.collect_finished(results); !ok) co_return Result(std::unexpect, std::move(ok.error()));
      }
      if (end_read_) break;
      // While the read runs: the tail goes into its buffer, and the read
      // after it is set to start where this one ends, so the reads follow
      // each other without waiting for the chunker to wake.
      if (current_) carry_ahead();
      for (;;) {
        auto registration = state->finished.register_waiter();
        {
          std::lock_guard lk(state->lock);
          if (state->done) break;
        }
        if (!co_await state->finished.wait(registration)) {
          failed_ = true;
          co_return Result(std::unexpect, StoreError::internal(kTaskFailure).context(kChunkerReadTaskFailure));
        }
      }
      reads_.pop_front();
      if (state->task_failed) {
        failed_ = true;
        co_return Result(std::unexpect, StoreError::internal(kTaskFailure).context(kChunkerReadTaskFailure));
      }
      if (!state->result) {
        failed_ = true;
        co_return Result(std::unexpect, StoreError(io::io_error_into_traced(state->result.error(), kReadForChunking)));
      }
      read_pos_ += state->length;
      end_read_ = read_pos_ >= size_;
      carry_window_tail(std::move(state->buffer), state->length);
      take_candidates(*state);
      // The tail is carried, so the spare buffer is free to read into while
      // this window is cut.
      if (!end_read_ && reads_.empty()) start_window_read();
      cut_window_chunks();
      continue;
    }

    // A chunker cuts faster than chunks are compressed; unbounded, it would
    // hold window buffers for everything cut ahead.
    if (tasks.outstanding() + batch.size() >= chunk_tasks_in_flight()) {
      tasks.spawn_batch(std::exchange(batch, {}));
      auto room = co_await tasks.collect_down_to(chunk_tasks_in_flight() - 1, results);
      if (!room) co_return Result(std::unexpect, std::move(room.error()));
    }
    const QueuedChunk chunk = queue_[queue_head_++];
    std::optional<WritePermit> permit;
    if (!options.hash_only) {
      permit = budget_->try_reserve(chunk.length);
      if (!permit) {
        tasks.spawn_batch(std::exchange(batch, {}));
        if (auto ok = tasks.collect_finished(results); !ok) co_return Result(std::unexpect, std::move(ok.error()));
        // A closed budget hands out no permits and bounds nothing any more:
        // the chunk is stored without one, as the window was.
        permit = co_await budget_->reserve(chunk.length);
      }
    }
    const auto length = static_cast<std::uint32_t>(chunk.length);
    const storage::Fragment header{options.flags.fragment_flags(), length, length};
    batch.push_back(store_chunk_task(options, SharedSlice{current_, chunk.at, chunk.length}, header, next_index_++,
                                     chunk.offset, std::move(permit), tasks.abort_flag()));
  }

  auto drained = co_await tasks.collect_all(results);
  if (!drained) co_return Result(std::unexpect, std::move(drained.error()));
  std::sort(results.begin(), results.end(),
            [](const ChunkStoreResult& a, const ChunkStoreResult& b) { return a.index < b.index; });
  co_return results;
}

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_file_content(
    std::shared_ptr<ChunkSource> source, std::uint64_t fixed_chunk_size, FragmentStoreOptions options) {
  using Result = std::expected<FragmentWriteResult, StoreError>;
  const std::uint64_t size = source->size();
  if (size <= storage::FRAGMENT_SIZE_THRESHOLD) {
    auto buffer = std::make_shared<io::Bytes>(static_cast<std::size_t>(size));
    auto read = co_await source->read_into(buffer, 0, buffer->size(), 0);
    if (!read) {
      co_return Result(std::unexpect, StoreError(io::io_error_into_traced(read.error(), kReadForChunking))
                                          .context(kWritingImmutableContent));
    }
    auto stored = co_await store_single_fragment(options, *buffer);
    if (!stored) co_return Result(std::unexpect, std::move(stored.error()).context(kWritingImmutableContent));
    co_return std::move(*stored);
  }
  auto chunker = co_await Chunker::create(std::move(source), fixed_chunk_size, options.budget, !options.hash_only);
  auto results = co_await chunker->run(options);
  if (!results) co_return Result(std::unexpect, std::move(results.error()).context(kWritingImmutableContent));
  chunker.reset();  // the window reservation is not needed for the list
  auto root = co_await store_chunk_list(options, std::move(*results), size);
  if (!root) co_return Result(std::unexpect, std::move(root.error()).context(kWritingImmutableContent));
  co_return std::move(*root);
}

}  // namespace vossel::content
