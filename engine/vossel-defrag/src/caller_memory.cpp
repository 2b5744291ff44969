#include "vossel/defrag/caller_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/storage/compression.hpp"

namespace vossel::defrag {

namespace {

StorageError message(std::string text) { return StorageError::internal(std::move(text)); }

}  // namespace

std::expected<std::span<std::uint8_t>, StorageError> take_caller_memory(std::span<std::uint8_t> region,
                                                                        std::uint64_t n) {
  if (region.size() < n) {
    return std::unexpected(
        StorageError::make(error_set::Oversized{"content of " + std::to_string(n) + " bytes exceeds the " +
                                                std::to_string(region.size()) + " byte destination buffer"})
            .context(kWritingCallerMemory));
  }
  return region.first(static_cast<std::size_t>(n));
}

std::expected<std::size_t, StorageError> copy_into_caller_memory(std::span<const std::uint8_t> bytes,
                                                                 std::span<std::uint8_t> region) {
  auto target = take_caller_memory(region, bytes.size());
  if (!target) return std::unexpected(std::move(target).error());
  if (!bytes.empty()) std::memcpy(target->data(), bytes.data(), bytes.size());
  return bytes.size();
}

std::expected<void, StorageError> check_content_limit(const storage::Fragment& header,
                                                      std::optional<std::uint64_t> maximum) {
  if (maximum && header.size_content > *maximum) {
    return std::unexpected(message("fragment size_content " + std::to_string(header.size_content) +
                                   " exceeds caller-supplied max " + std::to_string(*maximum)));
  }
  return {};
}

std::expected<SharedSlice, StorageError> content_range_slice(std::shared_ptr<const io::Bytes> payload,
                                                             std::uint64_t start, std::uint64_t end) {
  const std::uint64_t size = payload ? payload->size() : 0;
  if (end > size || start > end) {
    return std::unexpected(message("content range " + std::to_string(start) + ".." + std::to_string(end) +
                                   " reaches past the " + std::to_string(size) + " byte root"));
  }
  if (!payload) payload = std::make_shared<const io::Bytes>();
  return SharedSlice{std::move(payload), static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

std::expected<bool, StorageError> fill_exact_caller_slice(std::span<std::uint8_t> region, std::uint64_t length) {
  if (length == 0) return false;
  if (region.size() > length) {
    return std::unexpected(message("unexpected size: slice " + std::to_string(region.size()) + " vs content " +
                                   std::to_string(length)));
  }
  auto taken = take_caller_memory(region, length);
  if (!taken) return std::unexpected(std::move(taken).error());
  return true;
}

std::expected<storage::Fragment, StorageError> decompress_into_caller(const storage::Fragment& header,
                                                                      std::span<const std::uint8_t> payload,
                                                                      std::span<std::uint8_t> region) {
  auto decoded = storage::decompress_fragment_into(header, std::as_bytes(payload), std::as_writable_bytes(region));
  if (!decoded) return std::unexpected(StorageError(std::move(decoded).error()));
  return *decoded;
}

bool try_decompress_whole(const storage::Fragment& header, std::span<const std::uint8_t> payload,
                          std::optional<ContentRange> range, std::span<std::uint8_t> region) {
  if (!storage::is_compressed(header) || (header.flags & storage::kFragmentFlagFragmented) != 0) return false;
  if (region.size() != header.size_content) return false;
  if (range) {
    const ContentRange clamped = clamp_range(range, header.size_content);
    if (clamped.start != 0 || clamped.end != header.size_content) return false;
  }
  return decompress_into_caller(header, payload, region).has_value();
}

std::expected<io::Bytes, StorageError> reclaim_defragment_buffer(read::CallerBuffer view, io::Bytes buffer,
                                                                 const std::uint8_t* expected_data,
                                                                 std::size_t expected_length) {
  std::shared_ptr<const read::CallerMemory> memory = view.memory();
  view = read::CallerBuffer();
  // Every other view was dropped by its reader before this runs; one still
  // held means a child outlived the read.
  if (!memory || memory.use_count() != 1 || memory->data != expected_data || memory->length != expected_length ||
      buffer.data() != expected_data || buffer.size() != expected_length) {
    return std::unexpected(message(kReclaimFailed));
  }
  return buffer;
}

bool is_missing_path_error(const io::IoError& error) { return error.is_os(ENOENT) || error.is_os(ENOTDIR); }

ContentRange clamp_range(std::optional<ContentRange> range, std::uint64_t size_content) {
  if (!range) return ContentRange{0, size_content};
  const std::uint64_t s = std::min(range->start, size_content);
  const std::uint64_t e = std::max(std::min(range->end, size_content), s);
  return ContentRange{s, e};
}

}  // namespace vossel::defrag
