#pragma once
// Chunk read-ahead: keeps a buffer of content filled by one background read
// while what is already buffered is cut into chunks, so reading overlaps with
// the work done on each chunk.
//
// Promises: at most one read is in flight; it writes only the free part of
// the buffer ([filled, capacity)) and cutting reads only [consumed, filled).
// Cut chunks keep their buffer alive, so recycling never invalidates them.
// In content-defined mode a chunk is cut only while the end of content was
// reached or at least 262144 bytes (the largest chunk) remain from the cut
// point, so a chunk boundary never depends on bytes not yet read.
//
// Not locked: one task drives a read-ahead; the background read touches only
// the free part of the buffer and its own flight record (which has a lock).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "vossel/io/io_error.hpp"

namespace vossel::read {

// Where the content comes from. Safe to call from another thread.
class ChunkReadSource {
 public:
  virtual ~ChunkReadSource() = default;
  // Reads up to into.size() bytes at `position`; 0 only at the source's end.
  virtual asio::awaitable<io::IoResult<std::size_t>> read_at(std::uint64_t position, std::span<std::uint8_t> into) = 0;
};

// A cut chunk: [offset, offset + length) of `buffer`.
struct CutChunk {
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::uint64_t content_position = 0;  // of the chunk's first byte

  std::span<const std::uint8_t> bytes() const { return {buffer->data() + offset, length}; }
};

inline constexpr const char* kChunkSourceEndedEarly = "file ended before the requested read length";

class ChunkReadAhead {
 public:
  // Reads [start, end) of `source` through a buffer of `capacity` bytes
  // (at least 1; content-defined mode needs more than 262144 to make
  // progress). `fixed_chunk_size` 0 selects content-defined chunking.
  ChunkReadAhead(std::shared_ptr<ChunkReadSource> source, std::uint64_t start, std::uint64_t end,
                 std::size_t capacity, std::size_t fixed_chunk_size);
  ~ChunkReadAhead();
  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  // Starts a background read on `executor` into the free part of the buffer
  // when none is in flight, the buffer has room and content remains. Answers
  // whether one was started.
  bool start_chunk_read(const asio::any_io_executor& executor);
  bool read_in_flight() const { return flight_ != nullptr; }

  // Waits for the read in flight and takes its bytes into the buffer; answers
  // the count. A source that ends before `end` fails with UnexpectedEof.
  // Requires read_in_flight().
  asio::awaitable<io::IoResult<std::size_t>> finish_chunk_read();

  // Cuts what the rules allow from the consumed start and queues the chunks.
  void cut_ready_chunks();

  // Moves the unconsumed bytes to the front of a fresh buffer so the next
  // read continues right after them. Requires !read_in_flight().
  void recycle_chunk_buffer();

  // The oldest queued chunk, removed from the queue; none when empty.
  std::optional<CutChunk> next_chunk();

  std::size_t filled() const { return filled_; }
  std::size_t consumed() const { return consumed_; }
  std::uint64_t buffer_position() const { return buffer_position_; }
  bool end_of_content() const { return end_of_content_; }
  // Every byte of the range was cut.
  bool done() const { return end_of_content_ && consumed_ == filled_ && chunks_.empty(); }

 // The record of one background read (defined in the source).
  struct Flight;

 private:
  std::shared_ptr<ChunkReadSource> source_;
  std::shared_ptr<std::vector<std::uint8_t>> buffer_;
  std::size_t capacity_;
  std::size_t fixed_chunk_size_;
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
  std::uint64_t buffer_position_;  // content position of the buffer's first byte
  std::uint64_t end_;
  bool end_of_content_ = false;
  std::shared_ptr<Flight> flight_;
  std::deque<CutChunk> chunks_;
};

}  // namespace vossel::read
