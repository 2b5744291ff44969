#pragma once
// Writing a range of stored content into a file. Unfragmented content is
// written in one file operation. A fragment tree goes through the
// defragment-to-sink pipeline: the tree walk (tree_walk.hpp) names the
// leaves, the loaders (leaf_loader.hpp) fetch them, and the writer puts each
// piece at its offset in a file preset to its final length, several writes at
// once. By default the content goes to a temporary file beside the
// destination that is moved over it only once complete: a failure never
// leaves a partly written file at the destination, and the temporary file is
// removed.
//
// The pipeline runs under the store's lock: a claim this process holds is
// joined, otherwise the store is locked (and reloaded when another process
// changed it); a store that cannot be locked fails the read.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vossel/defrag/caller_memory.hpp"
#include "vossel/defrag/leaf_loader.hpp"
#include "vossel/defrag/tree_walk.hpp"
#include "vossel/io/file_status.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/storage/channel.hpp"

namespace vossel::defrag {

inline constexpr const char* kFlushFile = "flush file";
inline constexpr const char* kWriteToFile = "write to file";
inline constexpr const char* kWriteTask = "write task";
inline constexpr const char* kWriteOffsetOverflow = "file write offset + data length overflows usize";
inline constexpr const char* kClaimForRead = "Failed to reload a store another process changed";

using ModeFailureHandler = std::function<void(const io::IoError&)>;

struct FileReadRequest {
  storage::Address address;             // of the root fragment
  storage::Fragment header;             // the root's header
  std::shared_ptr<const io::Bytes> payload;  // the root's payload (a fragment list when fragmented)
  read::ReadContext context;
  std::optional<ContentRange> range;    // relative to the content; none: all of it
  std::filesystem::path destination;
  std::string temp_suffix = ".tmp";     // the temporary file is the destination's name + suffix
  bool direct = false;                  // write the destination itself, no temporary file
  bool flush = false;                   // sync the file before finishing
  // The caller makes the file durable later (one sync of the file system
  // for many files): the temporary file of a one-piece write is then not
  // synced before its rename either. A killed process still never leaves a
  // partial file under the destination's name.
  bool defer_sync = false;
  // The file's execute bits (all three) given or taken before it takes the
  // destination's name, so the name never shows the content with a wrong
  // mode. None leaves the mode as created.
  std::optional<bool> executable;
  // Given: a failure to set those bits is handed here and the write goes on,
  // the file keeping the mode it was created with. None: it fails the write.
  ModeFailureHandler on_mode_failure;
};

// Retry policy of the open and of the one-piece write: tries after the first.
struct FileRetry {
  std::uint64_t first_delay_ms = 10;
  std::uint64_t max_delay_ms = 10000;
  std::uint64_t retries = 10;            // outer loop
  std::uint64_t transient_retries = 100; // one-piece write, transient I/O errors
  // Called as each wait between tries begins, on the waiting coroutine's
  // thread (tests).
  std::function<void()> before_wait;
};

// Writes the request's range into its destination, first creating every
// missing folder above it (see storage::ensure_parent_directory). Returns the written file's
// metadata when the content was written in one piece or when the request set
// its mode or flushed it, none otherwise (and none, creating nothing, when
// the range starts past the content). A wait between tries that is
// cancelled ends the read with a Cancelled I/O error, "the caller stopped
// waiting for the operation", under the failed step's context.
asio::awaitable<std::expected<std::optional<io::FileMetadata>, StorageError>> read_content_to_file(
    FileReadRequest request, FileRetry retry = {});

// The temporary path of `destination`: its extension replaced by the current
// extension (empty if none) followed by `suffix`, so a/b.txt becomes
// a/b.txt<suffix>. A name that would pass 255 bytes keeps the suffix and has
// its stem cut and followed by "-" and 16 hexadecimal digits of a hash of the
// destination's name.
std::filesystem::path set_temp_extension(const std::filesystem::path& destination, const std::string& suffix);

// Runs the tree walk, the loaders and the writer over the open `file` of
// `length` bytes until all three ended; returns the first failure in that
// order. `guard` is shared by the walk and the loader dispatcher.
// `start_writeback`: as write_fragments_to_file.
asio::awaitable<std::expected<void, StorageError>> defragment_to_sink(
    read::ReadContext context, storage::Id16 tail, storage::Fragment header,
    std::shared_ptr<const io::Bytes> payload, ContentRange range, GuardShare guard, io::IoFile file,
    std::uint64_t length, bool start_writeback = false);

using PieceReceiver = storage::ChannelReceiver<Piece>;

// Takes pieces until the channel ends or a failure and writes them on the
// I/O pool, one job at a time, each job writing what is queued in batches in
// file order, adjacent pieces in one gathered write; checks every piece lies inside the file and that their lengths
// add up to `length` ("defragmented content covers {} of {} bytes").
// `start_writeback` (for a file that is synced once complete): each batch's
// range starts going out to the device as soon as it is written, so the
// device works while the rest arrives and the final sync finds little left;
// without it, nothing may reach the device before that sync.
asio::awaitable<std::expected<void, StorageError>> write_fragments_to_file(PieceReceiver pieces, io::IoFile file,
                                                                           std::uint64_t length,
                                                                           bool start_writeback = false);

// A batch of a write job: at most this many pieces.
inline constexpr std::size_t kWriteBatchPieces = 128;

// Pieces adjacent in the file are written together until a write holds at
// least this many bytes.
inline constexpr std::size_t kWriteRunBytes = std::size_t{1} << 20;

}  // namespace vossel::defrag
