#include "vossel/content/content_reader.hpp"

#include <atomic>

#include <asio/this_coro.hpp>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vossel/content/fragment_list.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/content/store_tasks.hpp"
#include "vossel/storage/compression.hpp"

namespace vossel::content {
namespace {

using storage::StoreError;
using ReadResult = std::expected<void, StoreError>;

// Lists nest one level per 6553-fold growth of the content; anything deeper
// than this is a cycle or damage, not a real tree.
constexpr int kMaxListDepth = 8;

struct Walk {
  store::ImmutableStorage& store;
  storage::Partition partition;
  storage::Id16 tail;
  bool verify;
  ContentBytes& out;
};

// Fragments of one list fetched at once.
constexpr std::size_t kReadWindow = 32;

// Places the content of one fragment (already fetched) into out[begin, end).
asio::awaitable<ReadResult> place(Walk& walk, storage::Hash32 hash, store::StoredFragment fragment,
                                  std::uint64_t begin, std::uint64_t end, int depth);

asio::awaitable<ReadResult> fetch_and_place(Walk& walk, storage::Hash32 hash, std::uint64_t begin,
                                            std::uint64_t end, int depth) {
  const storage::Address address{hash, walk.tail};
  auto got = co_await walk.store.get_fragment(walk.partition, address);
  if (!got) co_return std::unexpected(std::move(got.error()).context("read fragment " + storage::address_text(address)));
  co_return co_await place(walk, hash, std::move(*got), begin, end, depth);
}

// The entries of one list being fetched; lives in the frame that waits for
// every worker.
struct ListWindow {
  const std::vector<FragmentListEntry>& entries;
  const std::vector<std::uint64_t>& ends;
  int depth;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
};

asio::awaitable<ChunkOutcome> window_worker(Walk& walk, ListWindow& window) {
  for (;;) {
    if (window.failed.load(std::memory_order_relaxed)) co_return ChunkStoreResult{};
    const std::size_t i = window.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= window.entries.size()) co_return ChunkStoreResult{};
    const FragmentListEntry& entry = window.entries[i];
    auto placed = co_await fetch_and_place(walk, entry.hash, entry.offset_content, window.ends[i], window.depth);
    if (!placed) {
      window.failed.store(true, std::memory_order_relaxed);
      co_return std::unexpected(std::move(placed.error()));
    }
  }
}

asio::awaitable<ReadResult> place(Walk& walk, storage::Hash32 hash, store::StoredFragment fragment,
                                  std::uint64_t begin, std::uint64_t end, int depth) {
  storage::Fragment header = fragment.header;
  if (fragment.payload.size() < header.size_payload) co_return std::unexpected(StoreError::internal(kStoredSizeMismatch));
  std::span<const std::uint8_t> view(fragment.payload.data(), header.size_payload);
  storage::FragmentBytes plain;
  if (storage::is_compressed(header)) {
    auto restored = storage::decompress_fragment(header, std::as_bytes(view));
    if (!restored) co_return std::unexpected(StoreError(std::move(restored.error())));
    plain = std::move(*restored);
    header = plain.header;
    view = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.payload.data()),
                                         plain.payload.size());
  }
  if (header.size_content != end - begin) co_return std::unexpected(StoreError::internal(kStoredSizeMismatch));
  if (walk.verify && content_hash(view) != hash) co_return std::unexpected(StoreError::internal(kStoredHashMismatch));

  if ((header.flags & storage::kFragmentFlagFragmented) == 0) {
    if (view.size() != end - begin) co_return std::unexpected(StoreError::internal(kStoredSizeMismatch));
    if (!view.empty()) std::memcpy(walk.out.data() + begin, view.data(), view.size());
    co_return ReadResult{};
  }

  if (depth >= kMaxListDepth || view.empty() || view.size() % kFragmentListEntrySize != 0) {
    co_return std::unexpected(StoreError::internal(kStoredListMalformed));
  }
  const std::size_t count = view.size() / kFragmentListEntrySize;
  std::vector<FragmentListEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.push_back(decode_list_entry(view, i));
  // The list's bytes are no longer needed; free them before descending.
  plain = {};
  fragment.payload = {};
  if (entries.front().offset_content != begin) co_return std::unexpected(StoreError::internal(kStoredListMalformed));
  std::vector<std::uint64_t> ends(count);
  for (std::size_t i = 0; i < count; ++i) {
    ends[i] = i + 1 < count ? entries[i + 1].offset_content : end;
    if (entries[i].offset_content >= ends[i] || ends[i] > end) {
      co_return std::unexpected(StoreError::internal(kStoredListMalformed));
    }
  }
  // Every range is checked and disjoint, so fetches can write into `out` side
  // by side. A fixed number of workers take the next entry as each finishes,
  // so the window stays full instead of draining before the next batch.
  ListWindow window{entries, ends, depth + 1};
  StoreTaskSet tasks(co_await asio::this_coro::executor);
  for (std::size_t w = 0; w < std::min(count, kReadWindow); ++w) tasks.spawn(window_worker(walk, window));
  std::vector<ChunkStoreResult> unused;
  auto done = co_await tasks.collect_all(unused);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return ReadResult{};
}

}  // namespace

asio::awaitable<std::expected<ContentBytes, StoreError>> read_stored_content(store::ImmutableStorage& store,
                                                                          storage::Partition partition,
                                                                          storage::Address address,
                                                                          ContentReadOptions options) {
  // Held for the whole read: without a holder every fragment's get takes the
  // store lock on its own, one after another through the lock's claim queue.
  auto held = co_await store.hold_lock();
  if (!held) co_return std::unexpected(std::move(held.error()).context("read fragment " + storage::address_text(address)));
  auto root = co_await store.get_fragment(partition, address);
  if (!root) co_return std::unexpected(std::move(root.error()).context("read fragment " + storage::address_text(address)));
  const std::uint64_t size = root->header.size_content;
  if (size > options.max_size) co_return std::unexpected(StoreError::internal(kStoredContentTooLarge));
  ContentBytes out;
  out.resize(size);
  Walk walk{store, partition, address.tail, options.verify_hashes, out};
  auto placed = co_await place(walk, address.hash, std::move(*root), 0, size, 0);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return out;
}

}  // namespace vossel::content
