#pragma once
// The chunker: stores a file larger than one fragment without reading it
// whole. Windows of the file are read on a background task while the previous
// window is cut into chunks, and every chunk goes to a fragment store task as
// soon as it is cut, so reading, hashing, compressing and storing overlap.
//
// Window memory: a file of at most 524288 bytes is read into one 524288-byte
// window buffer; a larger one through two, each read placing up to 262144 new
// bytes at offset 262144 behind the carried uncut tail. Chunks are slices of
// the window buffers; a buffer still referenced by a chunk in flight is
// replaced by another instead of being overwritten. A finished chunker leaves
// its free buffers to the next one (a few are kept process-wide), so storing
// many files does not allocate and zero-fill two buffers per file.
//
// A file of several MiB reads a few windows ahead, one read at a time, each
// started by the end of the one before. The read of such a window also scans
// it for content-defined cut candidates, so the chunker's own cutting, the
// one step that must run in file order, only walks those candidates.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vossel/content/content_source.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/content/store_tasks.hpp"
#include "vossel/content/write_budget.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/storage/cdc_candidates.hpp"
#include "vossel/storage/cdc_window.hpp"

namespace vossel::content {

inline constexpr std::size_t kSingleWindowLimit = 524288;
inline constexpr std::size_t kWindowBufferSize = 524288;
inline constexpr std::size_t kWindowReadOffset = 262144;
inline constexpr std::uint64_t kLargeFileReservation = 1310720;
// Windows a file of several MiB reads ahead of its cuts: a read ends well
// before the scan of its window, so a few windows are scanned at any time.
inline constexpr std::size_t kReadAheadWindows = 8;
static_assert(kSingleWindowLimit <= kWindowBufferSize, "a single-window file must fit one window buffer");

inline constexpr const char* kChunkerReadTaskFailure = "chunker read task failure";
inline constexpr const char* kReadForChunking = "read file for chunking";
inline constexpr const char* kChunkerReused = "chunker was used again after a read failure";

// What the chunker reads from. Reads may run on another thread; the buffer is
// kept alive by the shared pointer until the read ends.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills buffer[at, at + length) with the file's bytes from `offset`; a file
  // that ends early fails with kind UnexpectedEof.
  virtual asio::awaitable<io::IoResult<void>> read_into(std::shared_ptr<io::Bytes> buffer, std::size_t at,
                                                        std::size_t length, std::uint64_t offset) = 0;

  // The outcome of a started read: its result, or nullopt when the read did
  // not finish as a task.
  using ReadDone = std::move_only_function<void(std::optional<io::IoResult<void>>)>;
  // Starts the read of read_into and calls `done` once, on whichever thread
  // ends it; the caller keeps the source alive until then. By default
  // read_into runs as a task on `executor`.
  virtual void start_read(asio::any_io_executor executor, std::shared_ptr<io::Bytes> buffer, std::size_t at,
                          std::size_t length, std::uint64_t offset, ReadDone done);
};

// A chunk source over an opened file, read with positional reads on the I/O pool.
std::shared_ptr<ChunkSource> file_chunk_source(OpenedContent file);

// The reservation of a chunker for a file of `size` bytes: size + min(size,
// 262144) up to 524288 bytes, else 1310720.
std::uint64_t chunker_reservation_bytes(std::uint64_t size);

// One chunker per file; used by one task at a time.
class Chunker {
 public:
  // Takes the chunker's window reservation (a capped share of `budget`, the
  // process-wide one when null; waits for admission) unless `reserve` is
  // false (hash-only writes), and prepares the buffers.
  static asio::awaitable<std::unique_ptr<Chunker>> create(std::shared_ptr<ChunkSource> source,
                                                          std::uint64_t fixed_chunk_size,
                                                          std::shared_ptr<WriteMemoryBudget> budget = nullptr,
                                                          bool reserve = true);
  ~Chunker();

  // Reads, cuts and stores the whole file; returns the per-chunk results in
  // chunk order, or the first error. After a failed read every call fails
  // with "chunker was used again after a read failure".
  asio::awaitable<std::expected<std::vector<ChunkStoreResult>, StoreError>> run(FragmentStoreOptions options);

  // Window buffers taken so far, kept or fresh (two for a large file unless
  // chunks in flight pinned one); for tests.
  std::size_t buffers_allocated() const { return buffers_allocated_; }
  std::size_t reserved_permits() const { return reservation_ ? reservation_->permits() : 0; }

 private:
  struct ReadState;
  class WindowScanJob;
  struct QueuedChunk {
    std::size_t at = 0;  // in `current_`
    std::size_t length = 0;
    std::uint64_t offset = 0;  // in the file
  };

  Chunker(std::shared_ptr<ChunkSource> source, storage::ChunkingMode mode,
          std::shared_ptr<WriteMemoryBudget> budget, std::optional<WritePermit> reservation);

  // The loop of run, on whichever thread runs it; chunk tasks go to executor_.
  asio::awaitable<std::expected<std::vector<ChunkStoreResult>, StoreError>> run_windows(FragmentStoreOptions options);
  std::shared_ptr<io::Bytes> take_spare();
  // A window buffer nothing pins, or null; never allocates.
  std::shared_ptr<io::Bytes> take_free_spare();
  // The next window read into `fresh`, not started.
  std::shared_ptr<ReadState> plan_window_read(std::shared_ptr<io::Bytes> fresh);
  static void launch_read(std::shared_ptr<ChunkSource> source, asio::any_io_executor executor,
                          std::shared_ptr<ReadState> state);
  void start_window_read();
  // Plans window reads until `depth` are queued, each started where the one
  // before it ends; into fresh buffers when `allocate`, else only into free ones.
  void plan_reads(std::size_t depth, bool allocate);
  // Windows read ahead of the one being cut: a large file's reads follow each
  // other without waiting for its cuts.
  std::size_t read_ahead_depth() const;
  // Carries the uncut tail into the next read's buffer and plans the reads
  // after it.
  void carry_ahead();
  // Makes the freshly read buffer the current window behind the carried tail.
  void carry_window_tail(std::shared_ptr<io::Bytes> fresh, std::size_t read_length);
  // Adds the taken window's cut candidates to those of the carried tail.
  void take_candidates(ReadState& state);
  void cut_window_chunks();

  std::shared_ptr<ChunkSource> source_;
  storage::ChunkingMode mode_;
  std::shared_ptr<WriteMemoryBudget> budget_;
  asio::any_io_executor executor_;
  std::optional<WritePermit> reservation_;
  std::uint64_t size_ = 0;
  std::uint64_t read_pos_ = 0;  // file bytes read so far
  bool end_read_ = false;
  // Whether window reads scan for cut candidates: content-defined chunks of a
  // file of several MiB, when more than one worker can run the scans.
  bool scan_windows_ = false;
  bool failed_ = false;
  bool finished_ = false;
  std::shared_ptr<io::Bytes> current_;  // the window being cut
  std::shared_ptr<io::Bytes> spare_;    // the other buffer of a large file
  // Window buffers that chunks in flight still held when they were due for
  // reuse; taken again once free, so a large file allocates (and zero-fills)
  // a fresh buffer only when every one of them is still pinned.
  std::vector<std::shared_ptr<io::Bytes>> retired_;
  std::size_t window_begin_ = 0;        // unconsumed bytes of current_: [window_begin_, window_end_)
  std::size_t window_end_ = 0;
  std::uint64_t window_file_offset_ = 0;  // file offset of current_[window_begin_]
  std::vector<QueuedChunk> queue_;
  std::size_t queue_head_ = 0;
  std::uint64_t next_index_ = 0;
  // Planned window reads in file order; the front is the window to take next.
  std::deque<std::shared_ptr<ReadState>> reads_;
  std::size_t carried_ = 0;            // tail bytes already carried into the front read's buffer
  // Cut candidates (file positions) of the unconsumed window bytes, found by
  // the window reads of a large file; see cdc_candidates.hpp.
  std::vector<storage::CdcCandidate> candidates_;
  std::uint64_t requested_pos_ = 0;    // file bytes asked for by reads so far
  std::size_t buffers_allocated_ = 0;
};

// Stores a whole file source: one fragment when it has at most 262144 bytes,
// else chunks through a Chunker and a fragment list. The context "writing
// immutable content" is added to every error.
asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_file_content(
    std::shared_ptr<ChunkSource> source, std::uint64_t fixed_chunk_size, FragmentStoreOptions options);

}  // namespace vossel::content
