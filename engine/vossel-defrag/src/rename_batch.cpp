#include "vossel/defrag/rename_batch.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <string>
#include <vector>

#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::defrag {

namespace {

struct Member {
  io::IoFile file;
  std::filesystem::path temp;
  std::filesystem::path destination;
  io::IoResult<void> outcome;
};

}  // namespace

struct RenameBatches::Batch {
  // Appended under the owner's lock while the batch is open; after it
  // closed only the flushes' last job touches them, until `finished`.
  std::vector<Member> members;
  std::uint64_t bytes = 0;
  std::atomic<bool> finished{false};
  storage::WakeAllNotification done;
};

namespace {

// Renames every flushed member into place and wakes the writers; runs on
// the thread of the batch's last flush.
void rename_flushed_members(const std::shared_ptr<RenameBatches::Batch>& batch,
                            std::vector<io::IoResult<void>> flushes);

}  // namespace

RenameBatches::Writer& RenameBatches::Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    leave();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void RenameBatches::Writer::leave() {
  if (auto owner = std::move(owner_)) owner->withdraw_writer();
}

std::shared_ptr<RenameBatches> RenameBatches::create() { return create(Limits{}); }

std::shared_ptr<RenameBatches> RenameBatches::create(Limits limits) {
  return std::shared_ptr<RenameBatches>(new RenameBatches(limits));
}

RenameBatches::Writer RenameBatches::start_writing() {
  std::lock_guard guard(lock_);
  ++writing_;
  return Writer(shared_from_this());
}

std::size_t RenameBatches::writing() const {
  std::lock_guard guard(lock_);
  return writing_;
}

std::shared_ptr<RenameBatches::Batch> RenameBatches::close_open_batch_locked() { return std::move(open_); }

namespace {

// Issues the flushes of a closed batch. Never blocks; called without the
// owner's lock, since a flush may run on the calling thread.
void run_closed_batch(std::shared_ptr<RenameBatches::Batch> batch) {
  if (!batch) return;
  std::vector<io::IoFile> files;
  files.reserve(batch->members.size());
  for (const Member& member : batch->members) files.push_back(member.file);
  io::flush_files_together(std::move(files), [batch](std::vector<io::IoResult<void>> flushes) mutable {
    rename_flushed_members(batch, std::move(flushes));
  });
}

void rename_flushed_members(const std::shared_ptr<RenameBatches::Batch>& batch,
                            std::vector<io::IoResult<void>> flushes) {
  for (std::size_t i = 0; i < batch->members.size(); ++i) {
    Member& member = batch->members[i];
    const io::IoDriver driver = member.file.driver();
    member.file = io::IoFile(nullptr, nullptr);  // closed before its rename, as a single write does
    if (!flushes[i]) {
      member.outcome = std::unexpected(flushes[i].error());
      (void)driver->remove_file(member.temp.native());  // its own failure is ignored
      continue;
    }
    member.outcome = driver->rename_temporary_file(member.temp.native(), member.destination.native());
  }
  batch->finished.store(true, std::memory_order_release);
  batch->done.notify_waiters();
}

}  // namespace

void RenameBatches::withdraw_writer() {
  std::shared_ptr<Batch> closed;
  {
    std::lock_guard guard(lock_);
    --writing_;
    if (writing_ == 0 && open_) closed = close_open_batch_locked();
  }
  run_closed_batch(std::move(closed));
}

asio::awaitable<io::IoResult<void>> RenameBatches::take_name(Writer writer, io::IoFile file, std::filesystem::path temp,
                                                             std::filesystem::path destination, std::uint64_t bytes) {
  std::shared_ptr<Batch> batch;
  std::shared_ptr<Batch> closed;
  std::size_t place = 0;
  {
    std::lock_guard guard(lock_);
    if (!open_) open_ = std::make_shared<Batch>();
    batch = open_;
    place = batch->members.size();
    batch->members.push_back(Member{std::move(file), std::move(temp), std::move(destination), {}});
    batch->bytes += bytes;
    // Joined: no longer one of the writers the batch waits for.
    if (writer.owner_.get() == this) {
      writer.owner_.reset();
      --writing_;
    }
    if (writing_ == 0 || batch->members.size() >= limits_.files || batch->bytes >= limits_.bytes)
      closed = close_open_batch_locked();
  }
  const bool opened_it = place == 0;
  run_closed_batch(std::move(closed));

  // The batch's first file also bounds how long it stays open: a writer
  // that is slow to join (a long read) does not hold the others' names back
  // for longer than the limit.
  bool timed = opened_it;
  for (;;) {
    auto registration = batch->done.register_waiter();
    if (batch->finished.load(std::memory_order_acquire)) break;
    if (!timed) {
      const bool woken = co_await batch->done.wait(registration);
      if (!woken)
        co_return std::unexpected(
            io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation"));
      continue;
    }
    timed = false;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limits_.wait);
    auto waiting = batch->done.wait(registration);
    auto timing = timer.async_wait(asio::use_awaitable);
    auto either = std::move(waiting) || std::move(timing);
    const auto first = co_await std::move(either);
    if (first.index() == 1) {
      std::shared_ptr<Batch> late;
      {
        std::lock_guard guard(lock_);
        if (open_ == batch) late = close_open_batch_locked();
      }
      run_closed_batch(std::move(late));
    }
  }
  co_return std::move(batch->members[place].outcome);
}

}  // namespace vossel::defrag
