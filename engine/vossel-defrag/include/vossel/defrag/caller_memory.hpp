#pragma once
// The small operations of reads into memory a caller owns: taking an exact
// piece of the caller's region, copying into it, slicing a range out of an
// unfragmented payload, decompressing an LZ4 or zstd payload straight into
// the caller's memory, and taking a defragmentation buffer back once its
// child reads ended. Nothing is written to the caller's memory before its
// size was checked. Plain functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "vossel/storage/compression.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/read/caller_buffer.hpp"
#include "vossel/storage/fragment_header.hpp"

namespace vossel::defrag {

using error_set::StorageError;
using content::SharedSlice;

inline constexpr const char* kWritingCallerMemory = "writing content into the caller's memory";
inline constexpr const char* kReclaimFailed = "failed to reclaim buffer after defragmenting";
using storage::kQuarnUnsupported;

// The first `n` bytes of `region`; a smaller region fails with Oversized
// "content of {n} bytes exceeds the {capacity} byte destination buffer" and
// the context "writing content into the caller's memory".
std::expected<std::span<std::uint8_t>, StorageError> take_caller_memory(std::span<std::uint8_t> region,
                                                                        std::uint64_t n);

// Copies `bytes` to the start of `region` after take_caller_memory; returns
// the count.
std::expected<std::size_t, StorageError> copy_into_caller_memory(std::span<const std::uint8_t> bytes,
                                                                 std::span<std::uint8_t> region);

// Fails when `maximum` is set and size_content exceeds it.
std::expected<void, StorageError> check_content_limit(const storage::Fragment& header,
                                                      std::optional<std::uint64_t> maximum);

// Bytes [start, end) of `payload`, shared with it (no copy). Requires
// start <= end; an end past the payload fails ("content range {} reaches
// past the {} byte root").
std::expected<SharedSlice, StorageError> content_range_slice(std::shared_ptr<const io::Bytes> payload,
                                                             std::uint64_t start, std::uint64_t end);

// Whether `region` takes `length` content bytes: false for no content; a
// region longer than the content fails ("unexpected size: slice {} vs
// content {}"), a shorter one fails as take_caller_memory does.
std::expected<bool, StorageError> fill_exact_caller_slice(std::span<std::uint8_t> region, std::uint64_t length);

// Decompresses an LZ4 or zstd payload of `header` into `region` (at least
// size_content bytes). Returns the decoded header (compression bits cleared,
// size_payload the decoded length). On failure the region may hold partial
// output.
std::expected<storage::Fragment, StorageError> decompress_into_caller(const storage::Fragment& header,
                                                                      std::span<const std::uint8_t> payload,
                                                                      std::span<std::uint8_t> region);

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Decompresses a compressed leaf straight into a region of exactly
// size_content bytes when the range (if any) covers the whole content; true
// when that worked. Every other case, a failed decompression included, is
// false and leaves the decoding to the caller.
bool try_decompress_whole(const storage::Fragment& header, std::span<const std::uint8_t> payload,
                          std::optional<ContentRange> range, std::span<std::uint8_t> region);

// Takes a defragmentation buffer back once its child reads ended: releases
// `view` (the view the read was given over `buffer`) and fails with "failed
// to reclaim buffer after defragmenting" unless no other view of its memory
// is left and the memory is still `expected_length` bytes at `expected_data`.
std::expected<io::Bytes, StorageError> reclaim_defragment_buffer(read::CallerBuffer view, io::Bytes buffer,
                                                                 const std::uint8_t* expected_data,
                                                                 std::size_t expected_length);

// True for the I/O errors of a missing path: not found, not a directory.
bool is_missing_path_error(const io::IoError& error);

// [min(s, size), max(min(e, size), min(s, size))), or [0, size) without a range.
ContentRange clamp_range(std::optional<ContentRange> range, std::uint64_t size_content);

}  // namespace vossel::defrag
