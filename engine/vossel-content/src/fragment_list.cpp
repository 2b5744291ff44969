#include "vossel/content/fragment_list.hpp"

#include <asio/this_coro.hpp>
#include <cstring>
#include <vector>

#include "vossel/base/byte_codec.hpp"
#include "vossel/content/store_tasks.hpp"

namespace vossel::content {

void encode_list_entry(const FragmentListEntry& entry, std::span<std::uint8_t, kFragmentListEntrySize> out) {
  base::FixedByteWriter w(out);
  w.bytes(entry.hash);
  w.u64(entry.offset_content);
}

FragmentListEntry decode_list_entry(std::span<const std::uint8_t> list, std::size_t index) {
  // Callers pass an index inside the list, whose length they checked.
  base::ByteReader r(list.subspan(index * kFragmentListEntrySize, kFragmentListEntrySize));
  FragmentListEntry entry;
  entry.hash = r.array<32>();
  entry.offset_content = r.u64();
  return entry;
}

namespace {

constexpr std::uint32_t kListFlag = storage::kFragmentFlagFragmented;

// Offsets must rise strictly and stay inside the content, so every window is
// non-empty and the windows tile [0, total).
std::expected<void, StoreError> check_list(std::span<const std::uint8_t> list, std::uint64_t total_size) {
  if (list.empty() || list.size() % kFragmentListEntrySize != 0) {
    return std::unexpected(StoreError::internal(kWindowOverflow));
  }
  const std::size_t count = list.size() / kFragmentListEntrySize;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t offset = decode_list_entry(list, i).offset_content;
    if ((i == 0 && offset != 0) || (i > 0 && offset <= previous)) {
      return std::unexpected(StoreError::internal(kOffsetOverflow));
    }
    if (offset >= total_size) return std::unexpected(StoreError::internal(kWindowOverflow));
    previous = offset;
  }
  return {};
}

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_one_list(
    const FragmentStoreOptions& options, const io::SharedBytes& list, std::uint64_t total_size,
    std::optional<WritePermit> permit) {
  const std::span<const std::uint8_t> bytes(*list);
  const storage::Hash32 hash = storage::content_hash(bytes);
  const storage::Fragment header{kListFlag | options.flags.fragment_flags(), static_cast<std::uint32_t>(bytes.size()),
                                 total_size};
  FragmentWriteResult result{storage::Address{hash, options.tail}, header};
  if (options.hash_only) co_return result;
  if (!permit) permit = co_await options.budget_ref().reserve(bytes.size());
  if (!options.target) co_return std::unexpected(StoreError::internal("no store to write fragments into"));
  // A list is always kept locally: every read of the content starts with it.
  auto put = co_await put_fragment_payload(*options.target, hash, options.tail, header, bytes, options.compression,
                                          true);
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> build_fragment_list(
    FragmentStoreOptions options, io::SharedBytes list, std::uint64_t total_size,
    std::optional<WritePermit> permit) {
  if (!list) co_return std::unexpected(StoreError::internal(kWindowOverflow));
  if (auto ok = check_list(*list, total_size); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::size_t length = list->size();
  if (length <= storage::FRAGMENT_SIZE_THRESHOLD) {
    co_return co_await store_one_list(options, list, total_size, std::move(permit));
  }

  StoreTaskSet tasks(co_await asio::this_coro::executor);
  const std::span<const std::uint8_t> bytes(*list);
  std::size_t pos = 0;
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  while (pos < length) {
    const std::size_t rem = length - pos;
    // Exactly 6554 entries left: 6552 + 2, so no sublist has a single entry.
    const std::size_t size = rem == kSublistWindow + kFragmentListEntrySize
                                 ? kSublistWindow - kFragmentListEntrySize
                                 : std::min(kSublistWindow, rem);
    const std::uint64_t end = pos + size < length
                                  ? decode_list_entry(bytes, (pos + size) / kFragmentListEntrySize).offset_content
                                  : total_size;
    const std::uint64_t first = decode_list_entry(bytes, pos / kFragmentListEntrySize).offset_content;
    const storage::Fragment header{kListFlag | options.flags.fragment_flags(), static_cast<std::uint32_t>(size),
                                   end - first};
    std::optional<WritePermit> sub_permit;
    if (!options.hash_only) {
      const std::size_t need = options.budget_ref().permits_for_bytes(size);
      if (permit && permit->permits() >= need) {
        sub_permit = permit->split(need);
      } else {
        // Never wait while holding permits: give the rest of the pool back first.
        permit.reset();
        sub_permit = co_await options.budget_ref().reserve(size);
      }
    }
    tasks.spawn(store_chunk_task(options, SharedSlice{list, pos, size}, header, index, start, std::move(sub_permit),
                                 tasks.abort_flag()));
    start += end - first;
    pos += size;
    ++index;
  }
  permit.reset();
  // Each sublist holds its own slice; the list's buffer goes once they end,
  // not only after the parent list above it is stored.
  list.reset();

  std::vector<ChunkStoreResult> results;
  results.reserve(index);
  // A failing sublist leaves its siblings to finish their stores: what they
  // stored stays in the store, and a retried write finds it there.
  auto drained = co_await tasks.collect_all(results, false);
  if (!drained) co_return std::unexpected(std::move(drained.error()));

  auto parent = std::make_shared<io::Bytes>(results.size() * kFragmentListEntrySize);
  for (const auto& r : results) {
    encode_list_entry(FragmentListEntry{r.hash, r.offset},
                      std::span<std::uint8_t, kFragmentListEntrySize>(
                          parent->data() + r.index * kFragmentListEntrySize, kFragmentListEntrySize));
  }
  std::optional<WritePermit> parent_permit;
  if (!options.hash_only) parent_permit = co_await options.budget_ref().reserve(parent->size());
  co_return co_await build_fragment_list(std::move(options), std::move(parent), total_size,
                                         std::move(parent_permit));
}

}  // namespace vossel::content
