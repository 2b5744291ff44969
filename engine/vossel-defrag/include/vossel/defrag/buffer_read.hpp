#pragma once
// Reading content into memory: a fragment's range is placed into a caller's
// view (read::CallerBuffer). A fragment list is split into one child read per
// overlapping entry, each filling its own disjoint part of the view (a
// sublist's child splits again, one level deeper). Workers, the calling task
// among them, take a list's children one after another, the last entry's
// first: up to four, one for each MiB of the range, and one more for each
// child that took longer than waking a thread costs (a decompressed leaf),
// up to one per core and per 256 KiB of the range. Plain local payloads
// are copied by the store straight into the caller's memory and LZ4 or zstd
// payloads are decompressed straight into it; memory recorded as fresh is
// mapped a leaf at a time just before.
//
// Every fetch is read::load_fragment with the read's context; a failure stops
// new children from starting but never cancels running ones, and a call
// returns only after all of its children ended.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "vossel/defrag/caller_memory.hpp"
#include "vossel/read/caller_buffer.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::defrag {

inline constexpr std::size_t kMaxBufferDepth = 16;

inline constexpr const char* kBufferDepthExceeded = "defragment recursion depth exceeded";
inline constexpr const char* kReadingIntoCallerBuffer = "reading the content into the caller's buffer";

// One content read: the range [start, end) of the content of `address` goes
// to `slice`, which is exactly end - start bytes long. `depth` is 0 for a
// top-level read.
struct ContentReadRequest {
  read::ReadContext context;
  storage::Address address;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  read::CallerBuffer slice;
  std::size_t depth = 0;
};

// Fills the request's slice; returns the bytes written.
asio::awaitable<std::expected<std::size_t, StorageError>> read_content_into_buffer(ContentReadRequest request);

// The whole content of `address` as new bytes: the root through
// read::load_fragment (always decoded), a list's leaves placed into one buffer
// of the root's size_content bytes by defragment_into_buffer. The buffer is
// not zero-filled first: the leaves cover every byte, and a list that leaves
// any byte uncovered fails the read. The all-zero hash is the empty content.
// A root above the context's max_content_size fails before any memory is
// taken for it.
asio::awaitable<std::expected<io::UnfilledBytes, StorageError>> read_whole_content(read::ReadContext context,
                                                                                  storage::Address address);

// Fills `slice` with the range [start, end) of the content of the list
// `header`/`payload` (relative to this fragment's content), starting one child
// read per overlapping entry (children get depth + 1; children addresses are
// entry hash + `tail`). `slice` must be exactly as long as the range; `end` is
// lowered to start + slice length when the range is longer.
asio::awaitable<std::expected<void, StorageError>> defragment_into_buffer(read::ReadContext context,
                                                                          storage::Id16 tail,
                                                                          storage::Fragment header,
                                                                          std::shared_ptr<const io::Bytes> payload,
                                                                          read::CallerBuffer slice,
                                                                          std::uint64_t start, std::uint64_t end,
                                                                          std::size_t depth);

// Places the clamped range of `fragment`'s content (the whole content without
// a range) at the start of `region`: a list through defragment_into_buffer, a
// leaf by copying. An empty or inverted range writes nothing. Returns the
// count written. `region` keeps the bytes not written.
asio::awaitable<std::expected<std::size_t, StorageError>> copy_window_into_buffer(
    read::ReadContext context, storage::Id16 tail, storage::Fragment header,
    std::shared_ptr<const io::Bytes> payload, std::optional<ContentRange> range, read::CallerBuffer& region,
    std::size_t depth);

// The clamped range of a fragment's content as new bytes (a slice of the
// payload for an unfragmented fragment). An empty or inverted range returns
// empty bytes and fetches nothing.
asio::awaitable<std::expected<SharedSlice, StorageError>> read_range_as_bytes(read::ReadContext context,
                                                                              storage::Id16 tail,
                                                                              storage::Fragment header,
                                                                              std::shared_ptr<const io::Bytes> payload,
                                                                              std::optional<ContentRange> range);

}  // namespace vossel::defrag
