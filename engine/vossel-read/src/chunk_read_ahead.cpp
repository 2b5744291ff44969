/*
 * Reads a range of a source in the background and cuts what has arrived into chunks. One cycle is
 * start_chunk_read, finish_chunk_read, cut_ready_chunks, next_chunk until it is empty, and
 * recycle_chunk_buffer to make room. In the buffer, bytes before consumed_ are already cut, those
 * up to filled_ await cutting, and buffer_position_ is the source position of byte 0. Chunks share
 * the buffer they were cut from, so recycling swaps in a new buffer instead of moving bytes under
 * a chunk.
 */
#include "vossel/read/chunk_read_ahead.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "vossel/storage/cdc.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::read {

// One background read. Lock: `lock` guards `result`.
struct ChunkReadAhead::Flight {
  std::mutex lock;
  std::optional<io::IoResult<std::size_t>> result;
  storage::WakeAllNotification finished;
};

namespace {

asio::awaitable<void> read_task(std::shared_ptr<ChunkReadSource> source, std::shared_ptr<std::vector<std::uint8_t>> buffer,
                                std::size_t at, std::size_t want, std::uint64_t position,
                                std::shared_ptr<ChunkReadAhead::Flight> flight);

}  // namespace

// A capacity of 0 becomes 1, and an end before the start becomes an empty range that counts as
// ended from the outset.
ChunkReadAhead::ChunkReadAhead(std::shared_ptr<ChunkReadSource> source, std::uint64_t start, std::uint64_t end,
                               std::size_t capacity, std::size_t fixed_chunk_size)
    : source_(std::move(source)),
      buffer_(std::make_shared<std::vector<std::uint8_t>>(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)),
      fixed_chunk_size_(fixed_chunk_size),
      buffer_position_(start),
      end_(std::max(start, end)),
      end_of_content_(start >= end) {}

// A read still in flight owns its buffer and flight record through shared
// handles, so it may finish after the read-ahead is gone.
ChunkReadAhead::~ChunkReadAhead() = default;

// Returns false when a read is already running, the range is used up or the buffer is full; a full
// buffer needs recycle_chunk_buffer first. With a range from 0 to 100, 60 bytes filled and a
// capacity of 80, it asks for 20 bytes.
bool ChunkReadAhead::start_chunk_read(const asio::any_io_executor& executor) {
  const std::uint64_t position = buffer_position_ + filled_;
  if (flight_ || position >= end_ || filled_ >= capacity_) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - position, capacity_ - filled_));
  flight_ = std::make_shared<Flight>();
  asio::co_spawn(executor, read_task(source_, buffer_, filled_, want, position, flight_), asio::detached);
  return true;
}

asio::awaitable<io::IoResult<std::size_t>> ChunkReadAhead::finish_chunk_read() {
  if (!flight_) std::abort();
  auto flight = flight_;
  for (;;) {
    // Registering before the result is tested keeps a read that finishes in between from going
    // unnoticed.
    auto registration = flight->finished.register_waiter();
    {
      std::lock_guard lk(flight->lock);
      if (flight->result) break;
    }
    // Leaves flight_ in place, so the wait can be taken up again and no second read can start
    // meanwhile.
    if (!co_await flight->finished.wait(registration))
      co_return std::unexpected(io::IoError::fixed(io::IoErrorKind::Cancelled, "read-ahead wait was cancelled"));
  }
  flight_.reset();
  io::IoResult<std::size_t> result = std::move(*flight->result);
  if (!result) co_return result;
  filled_ += *result;
  if (buffer_position_ + filled_ >= end_) end_of_content_ = true;
  co_return result;
}

void ChunkReadAhead::cut_ready_chunks() {
  const std::uint8_t* data = buffer_->data();
  while (consumed_ < filled_) {
    const std::size_t remaining = filled_ - consumed_;
    std::size_t length = 0;
    if (fixed_chunk_size_ != 0) {
      // At a fixed size of 4 with 10 bytes left, this cuts 4 and 4; the last 2 wait for more bytes
      // unless the content has ended.
      if (remaining >= fixed_chunk_size_) length = fixed_chunk_size_;
      else if (end_of_content_) length = remaining;
      else break;
    } else {
      // A cut made with fewer bytes than the largest chunk could fall where the buffered bytes
      // happen to stop, and chunk boundaries would then depend on how the reads were sized.
      if (!end_of_content_ && remaining < storage::kChunkMaxSize) break;
      length = storage::kEngineFastCdc.cut(std::span<const std::uint8_t>(data + consumed_, remaining)).length;
      if (length == 0) break;
    }
    chunks_.push_back(CutChunk{buffer_, consumed_, length, buffer_position_ + consumed_});
    consumed_ += length;
  }
}

void ChunkReadAhead::recycle_chunk_buffer() {
  if (flight_) std::abort();  // the read writes into the current buffer
  auto fresh = std::make_shared<std::vector<std::uint8_t>>(capacity_);
  const std::size_t keep = filled_ - consumed_;
  // Carries the uncut tail to the front of the new buffer. With 100 bytes filled and 90 consumed,
  // 10 bytes move and buffer_position_ grows by 90, so they keep their source position.
  if (keep > 0) std::memcpy(fresh->data(), buffer_->data() + consumed_, keep);
  buffer_ = std::move(fresh);
  buffer_position_ += consumed_;
  filled_ = keep;
  consumed_ = 0;
}

std::optional<CutChunk> ChunkReadAhead::next_chunk() {
  if (chunks_.empty()) return std::nullopt;
  CutChunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

namespace {

asio::awaitable<void> read_task(std::shared_ptr<ChunkReadSource> source, std::shared_ptr<std::vector<std::uint8_t>> buffer,
                                std::size_t at, std::size_t want, std::uint64_t position,
                                std::shared_ptr<ChunkReadAhead::Flight> flight) {
  std::size_t got = 0;
  io::IoResult<std::size_t> result = std::size_t{0};
  while (got < want) {
    std::span<std::uint8_t> into(buffer->data() + at + got, want - got);
    auto n = co_await source->read_at(position + got, into);
    if (!n) {
      result = std::unexpected(std::move(n).error());
      break;
    }
    if (*n == 0) {
      // A source that ends before `want` bytes is an error, not a short read, and the bytes
      // already placed are not counted as filled.
      result = std::unexpected(io::IoError::fixed(io::IoErrorKind::UnexpectedEof, kChunkSourceEndedEarly));
      break;
    }
    got += std::min(*n, want - got);
  }
  if (result) result = got;
  {
    std::lock_guard lk(flight->lock);
    flight->result = std::move(result);
  }
  flight->finished.notify_waiters();
}

}  // namespace

}  // namespace vossel::read
