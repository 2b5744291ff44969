#include "vossel/content/fragment_engine.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/runtime.hpp"

namespace vossel::content {

namespace {

std::atomic<std::uint64_t> g_in_progress{0};
std::atomic<std::uint64_t> g_high_water{0};

// Raises the gauge for the life of a counted write, on every exit path.
class GaugeGuard {
 public:
  explicit GaugeGuard(bool counted) : counted_(counted) {
    if (!counted_) return;
    const std::uint64_t now = g_in_progress.fetch_add(1) + 1;
    std::uint64_t high = g_high_water.load();
    while (now > high && !g_high_water.compare_exchange_weak(high, now)) {
    }
  }
  ~GaugeGuard() {
    if (counted_) g_in_progress.fetch_sub(1);
  }
  GaugeGuard(const GaugeGuard&) = delete;
  GaugeGuard& operator=(const GaugeGuard&) = delete;

 private:
  bool counted_;
};

// The length of the chunk that starts `rest`: the cut chunk_ranges makes at
// that point, since a content-defined cut looks only at the bytes after it.
std::size_t next_chunk_length(const storage::ChunkingMode& mode, std::span<const std::uint8_t> rest) {
  if (mode.content_defined()) return storage::kEngineFastCdc.cut(rest).length;
  return std::min(mode.fixed_size(), rest.size());
}

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> write_content(FragmentStoreRequest& request) {
  if (!request.content || request.length > request.content->size()) {
    co_return std::unexpected(StoreError::internal(storage::kFragmentInvalidSizes));
  }
  const auto& options = request.options;
  const std::span<const std::uint8_t> content(request.content->data(), static_cast<std::size_t>(request.length));
  if (content.size() <= storage::FRAGMENT_SIZE_THRESHOLD) {
    co_return co_await store_single_fragment(options, content);
  }

  // Held until the list is stored: without a holder each chunk's put would
  // take the store's lock on its own, one after another.
  std::shared_ptr<void> held;
  if (!options.hash_only && options.target) {
    auto hold = co_await options.target->hold_for_write();
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    held = std::move(*hold);
  }
  StoreTaskSet tasks(co_await asio::this_coro::executor);
  std::vector<ChunkStoreResult> results;
  results.reserve(content.size() / storage::kChunkAvgSize + 1);
  const auto mode = storage::ChunkingMode::from_request(request.fixed_chunk_size);
  std::uint64_t index = 0;
  // Each chunk's task starts as soon as it is cut: cutting the whole content
  // first would keep every other core idle for as long as the cut takes.
  for (std::size_t pos = 0; pos < content.size();) {
    const storage::ChunkSlice range{pos, next_chunk_length(mode, content.subspan(pos))};
    pos += range.length;
    const auto size = static_cast<std::uint32_t>(range.length);
    const storage::Fragment header{options.flags.fragment_flags(), size, size};
    if (tasks.outstanding() >= chunk_tasks_in_flight()) {
      auto room = co_await tasks.collect_down_to(chunk_tasks_in_flight() - 1, results);
      if (!room) co_return std::unexpected(std::move(room.error()));
    }
    std::optional<WritePermit> permit;
    if (!options.hash_only) {
      const std::size_t need = options.budget_ref().permits_for_bytes(range.length);
      if (request.allowance && request.allowance->permits() >= need) {
        permit = request.allowance->split(need);
      } else {
        // The rest of the allowance is too small to use; never wait while holding it.
        request.allowance.reset();
        permit = options.budget_ref().try_reserve(range.length);
        if (!permit) {
          // Finished tasks hand back their permits; collect them while waiting.
          if (auto ok = tasks.collect_finished(results); !ok) co_return std::unexpected(std::move(ok.error()));
          permit = co_await options.budget_ref().reserve(range.length);
        }
      }
    }
    tasks.spawn(store_chunk_task(options, SharedSlice{request.content, range.offset, range.length}, header, index,
                                 range.offset, std::move(permit), tasks.abort_flag()));
    ++index;
  }
  auto drained = co_await tasks.collect_all(results);
  if (!drained) co_return std::unexpected(std::move(drained.error()));
  co_return co_await store_chunk_list(options, std::move(results), request.length);
}

}  // namespace

// Enough to keep every core hashing and compressing while earlier chunks
// wait for their packfile writes; more only holds payload buffers that could
// have been reused, and with a whole content in memory would start every
// chunk of it at once.
std::size_t chunk_tasks_in_flight() {
  // The runtime's workers run the tasks: a process capped to fewer threads
  // than processors gains nothing from more in flight.
  static const std::size_t limit = std::clamp<std::size_t>(8 * base::main_runtime_workers(), 32, 96);
  return limit;
}

std::vector<storage::ChunkSlice> chunk_ranges(std::span<const std::uint8_t> content, std::uint64_t fixed_chunk_size) {
  std::vector<storage::ChunkSlice> ranges;
  storage::cut_window_chunks(storage::ChunkingMode::from_request(fixed_chunk_size), content, true, ranges);
  return ranges;
}

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_chunk_list(
    const FragmentStoreOptions& options, std::vector<ChunkStoreResult> results, std::uint64_t content_length) {
  if (results.empty()) {
    co_return std::unexpected(StoreError::internal("no chunks were written for " + std::to_string(content_length) +
                                                   " bytes of content"));
  }
  auto list = std::make_shared<io::Bytes>(results.size() * kFragmentListEntrySize);
  for (const auto& r : results) {
    if (r.index >= results.size()) co_return std::unexpected(StoreError::internal(kOffsetOverflow));
    encode_list_entry(FragmentListEntry{r.hash, r.offset},
                      std::span<std::uint8_t, kFragmentListEntrySize>(list->data() + r.index * kFragmentListEntrySize,
                                                                      kFragmentListEntrySize));
  }
  std::optional<WritePermit> permit;
  if (!options.hash_only) permit = co_await options.budget_ref().reserve(list->size());
  co_return co_await build_fragment_list(options, std::move(list), content_length, std::move(permit));
}

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> put_content_fragments(FragmentStoreRequest request) {
  GaugeGuard gauge(request.counted);
  auto result = co_await write_content(request);
  if (!result) co_return std::unexpected(std::move(result.error()).context(kWritingImmutableContent));
  co_return std::move(*result);
}

asio::awaitable<std::expected<FragmentWriteResult, StoreError>> store_fragment_tree(FragmentStoreRequest request) {
  return put_content_fragments(std::move(request));
}

std::uint64_t fragment_writes_in_progress() { return g_in_progress.load(); }
std::uint64_t fragment_writes_high_water() { return g_high_water.load(); }

}  // namespace vossel::content
