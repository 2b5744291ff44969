#include "vossel/defrag/buffer_read.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/defrag/list_window.hpp"
#include "vossel/defrag/task_set.hpp"
#include "vossel/defrag/tree_walk.hpp"
#include "vossel/read/fragment_checks.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/read/pending_puts.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::defrag {

namespace {

using Written = std::expected<std::size_t, StorageError>;

bool is_list(const storage::Fragment& header) { return (header.flags & storage::kFragmentFlagFragmented) != 0; }

std::shared_ptr<const io::Bytes> share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const io::Bytes>(std::move(bytes));
}

// No leaf is longer (the chunker's largest chunk is 256 KiB).
constexpr std::uint64_t kLongestFaultIn = std::uint64_t{1} << 20;

// How the direct attempt ended.
enum class Direct { Done, NotDone };

// Workers one list call starts with, and the content that earns one: a
// cached leaf is copied in tens of microseconds, about what waking a thread
// for it costs, so a range is shared by a few workers that each take one
// child after another rather than by a task per child.
constexpr std::size_t kFirstChildWorkers = 4;
constexpr std::uint64_t kBytesPerChildWorker = std::uint64_t{1} << 20;
// A child that took longer (a leaf decompressed, or read from the device)
// adds a worker, up to one per core and one per 256 KiB of the range.
constexpr std::chrono::microseconds kSlowChild{100};
constexpr std::uint64_t kBytesPerGrownWorker = std::uint64_t{256} << 10;

std::size_t first_child_workers(std::uint64_t length) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length / kBytesPerChildWorker, 1, kFirstChildWorkers));
}

std::size_t most_child_workers(std::uint64_t length) {
  static const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length / kBytesPerGrownWorker, 1, cores));
}

// The children of one list call, made one at a time as its workers ask for
// them, from the end of the range back: each takes the last still-unassigned
// bytes of the slice. Lock: `lock` guards every field after it.
struct ChildSource {
  read::ReadContext context;
  storage::Id16 tail{};
  std::size_t depth = 0;
  std::mutex lock;
  std::shared_ptr<const io::Bytes> payload;  // dropped once every child is made
  ListEntries entries;
  std::size_t next = 0;   // one past the entry to make a child of next
  std::size_t first = 0;  // the first overlapping entry
  std::uint64_t abs_start = 0;
  std::uint64_t remaining = 0;
  read::CallerBuffer slice;
  bool stopped = false;  // a child failed: no further one is made
  FirstFailure failure;  // in the order the workers fail, whichever task they run in

  // The next child, or none when every one was made or a child failed. The
  // first call after the last child, with bytes left over, fails (and records
  // the failure).
  std::expected<std::optional<ContentReadRequest>, StorageError> take() {
    std::lock_guard lk(lock);
    while (!stopped && remaining > 0 && next > first) {
      const auto entry = entries.at(--next);
      const std::uint64_t o = entry.offset_content;
      if (abs_start + remaining < o) break;
      const std::uint64_t d = abs_start + remaining - o;
      const std::uint64_t p = std::min(d, remaining);
      const std::uint64_t child_start = d > remaining ? abs_start - o : 0;
      remaining -= p;
      ContentReadRequest child;
      child.context = context;
      child.address = storage::Address{entry.hash, tail};
      child.start = child_start;
      child.end = child_start + p;
      child.slice = slice.split_off(slice.length() - p);
      child.depth = depth + 1;
      return std::optional<ContentReadRequest>(std::move(child));
    }
    const bool left_over = !stopped && remaining > 0;
    stopped = true;
    next = first;
    payload.reset();
    if (left_over) {
      auto error = StorageError::internal("Defragmenting malformed fragment list, " + std::to_string(remaining) +
                                          " bytes of the range are in no entry");
      failure.record(error);
      return std::unexpected(std::move(error));
    }
    return std::optional<ContentReadRequest>();
  }

  // A child failed (a throw is `outcome` without a result): no further child
  // is made, and the failure is kept unless one came before it.
  void fail(TaskOutcome outcome) {
    std::lock_guard lk(lock);
    stopped = true;
    payload.reset();
    failure.record(std::move(outcome), "task failure");
  }

  FirstFailure take_failure() {
    std::lock_guard lk(lock);
    return std::move(failure);
  }

  bool more_children() {
    std::lock_guard lk(lock);
    return !stopped && remaining > 0 && next > first;
  }

  // The workers besides the calling task; thread-safe on its own.
  TaskSet helpers;
  asio::any_io_executor executor;
  std::atomic<std::size_t> workers{1};
  std::size_t most_workers = 1;
};

asio::awaitable<TaskResult> child_worker(std::shared_ptr<ChildSource> source);

// Starts one more helper unless the list has its most workers already.
void add_child_worker(const std::shared_ptr<ChildSource>& source) {
  if (source->workers.fetch_add(1, std::memory_order_relaxed) >= source->most_workers) {
    source->workers.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  auto task = child_worker(source);
  source->helpers.spawn(source->executor, std::move(task));
}

asio::awaitable<TaskResult> child_worker(std::shared_ptr<ChildSource> source) {
  for (;;) {
    auto child = source->take();
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!*child) co_return TaskResult{};
    const auto started = std::chrono::steady_clock::now();
    Written written;
    try {
      auto reading = read_content_into_buffer(std::move(**child));
      written = co_await std::move(reading);
    } catch (...) {
      // A helper's throw reaches only its task set, which cannot stop the
      // other workers taking children.
      source->fail(TaskOutcome{});
      throw;
    }
    if (!written) {
      source->fail(TaskOutcome{TaskResult(std::unexpected(written.error()))});
      co_return std::unexpected(std::move(written).error());
    }
    if (std::chrono::steady_clock::now() - started > kSlowChild && source->more_children()) add_child_worker(source);
  }
}

// Waits for a local writer of the same fragment when one is registered.
asio::awaitable<void> wait_for_local_writer(const read::ReadContext& context, const storage::Address& address,
                                            bool generation_remembered) {
  if (!generation_remembered) co_return;
  auto table = read::installed_pending_put_table();
  if (!table) co_return;
  auto waiting = table->wait_for_put(context.store.get(), context.partition, address);
  co_await std::move(waiting);
}

// A fragment the local store served as bytes, placed into the slice.
asio::awaitable<std::expected<std::optional<std::size_t>, StorageError>> place_served_fragment(
    const read::ReadContext& context, const storage::Address& address, storage::Fragment header,
    std::vector<std::uint8_t> payload, read::CallerBuffer& slice, std::size_t depth) {
  using Out = std::expected<std::optional<std::size_t>, StorageError>;
  if (!read::check_fragment_sizes(header, payload)) co_return Out(std::nullopt);  // not done
  if (auto limit = check_content_limit(header, context.settings.max_content_size); !limit) {
    co_return std::unexpected(std::move(limit).error());
  }
  const std::string store = context.store->describe();
  if (!storage::is_compressed(header)) {
    if (auto content = storage::check_content_address(address, payload, store); !content) {
      co_return std::unexpected(std::move(content).error());
    }
  }
  if ((header.flags & 0xFF) == 0) {
    auto copied = copy_into_caller_memory(payload, slice.bytes());
    if (!copied) co_return std::unexpected(std::move(copied).error());
    co_return Out(*copied);
  }
  if (is_list(header) && !storage::is_compressed(header)) {
    // A list fills the slice from its start and spends it: one shorter than
    // the slice would leave the rest to a second read over spent memory.
    if (header.size_content != slice.length()) co_return Out(std::nullopt);
    auto decoded = read::decode_fragment(store::StoredFragment{header, std::move(payload)});
    if (!decoded) {
      VOSSEL_LOG(base::kLogInfo, read::kReadLogTarget,
                 "Fragment " + storage::hex_text(address.hash) + " failed to open as a list: " +
                     decoded.error().display());
      co_return std::unexpected(std::move(decoded).error());
    }
    auto copying = copy_window_into_buffer(context, address.tail, decoded->header, share(std::move(decoded->payload)),
                                           std::nullopt, slice, depth);
    auto copied = co_await std::move(copying);
    if (!copied) co_return std::unexpected(std::move(copied).error());
    co_return Out(*copied);
  }
  auto target = take_caller_memory(slice.bytes(), header.size_content);
  if (!target) co_return std::unexpected(std::move(target).error());
  if (slice.fresh()) io::fault_in_for_write(*target);
  auto decoded = decompress_into_caller(header, payload, *target);
  if (!decoded) {
    VOSSEL_LOG(base::kLogInfo, read::kReadLogTarget,
               "Fragment " + storage::hex_text(address.hash) + " failed decompression into caller buffer: " +
                   decoded.error().display());
    co_return std::unexpected(std::move(decoded).error());
  }
  // Checked where it was decompressed, once.
  if (auto content = storage::check_content_address(address, *target, store); !content) {
    co_return std::unexpected(std::move(content).error());
  }
  co_return Out(static_cast<std::size_t>(header.size_content));
}

// Whether the ordinary read may follow a failed placement: only for a slice
// shorter than the content, found before a byte of the slice was spent. A
// list's children spend it; a child refused as Oversized then fails the read,
// or the ordinary read would see an empty slice and report it as filled.
bool retry_after(const StorageError& error, const read::CallerBuffer& slice, std::uint64_t wanted) {
  return error.is<error_set::Oversized>() && slice.length() == wanted;
}

// The attempt that assumes the whole content is wanted. An Oversized failure
// before the slice is spent (a slice shorter than the content) ends it as not
// done.
asio::awaitable<std::expected<Direct, StorageError>> direct_attempt(ContentReadRequest& request) {
  using Out = std::expected<Direct, StorageError>;
  const read::ReadContext& context = request.context;
  const read::FetchSettings& settings = context.settings;
  // Measured before a list's children spend the slice.
  const std::uint64_t wanted = request.slice.length();
  std::optional<std::size_t> written;
  bool served = false;
  if (settings.use_local) {
    bool generation_remembered = false;
    if (!settings.probe_only) {
      if (auto table = read::installed_pending_put_table()) {
        (void)table->write_generation(request.address.hash);
        generation_remembered = true;
      }
    }
    // Fresh memory is mapped in one call rather than by a fault per page in
    // the copy; a slice longer than any leaf is a list's, whose children map
    // their own parts.
    if (request.slice.fresh() && request.slice.length() <= kLongestFaultIn) {
      io::fault_in_for_write(request.slice.bytes());
    }
    auto local = context.store->read_payload_into(context.partition, request.address, request.slice.bytes());
    auto got = co_await std::move(local);
    if (got && !got->payload) {
      // Damaged local bytes: the ordinary get below fetches them again from
      // the peer, or fails with the same damage.
      auto content = storage::check_content_address(
          request.address, request.slice.bytes().first(got->bytes_read), context.store->describe());
      if (content) {
        written = got->bytes_read;
        served = true;
      }
    } else if (got) {
      auto placing = place_served_fragment(context, request.address, got->header, std::move(*got->payload),
                                           request.slice, request.depth);
      auto placed = co_await std::move(placing);
      if (!placed) {
        if (retry_after(placed.error(), request.slice, wanted)) co_return Out(Direct::NotDone);
        // This fragment's own damaged bytes: the ordinary get below fetches
        // them again from the peer, or fails with the same damage. Their
        // check comes before the slice is used; a child's damage has had
        // its own refetch and ends the read (the slice is spent).
        const auto* damage = storage::find_content_damage(placed.error());
        if (!damage || damage->address().hash != request.address.hash)
          co_return std::unexpected(std::move(placed).error());
      } else if (!*placed) {
        co_return Out(Direct::NotDone);
      } else {
        written = **placed;
        served = true;
      }
    } else {
      const storage::StoreError& error = got.error();
      if (error.is<error_set::Oversized>()) co_return Out(Direct::NotDone);
      if (error.is<error_set::NotSupported>()) {
        co_return std::unexpected(StorageError(std::move(got).error()).context(kReadingIntoCallerBuffer));
      }
      if (!error.is<error_set::SlowDown>()) {
        const bool not_found = error.is<error_set::AddressNotFound>() || error.is<error_set::PayloadNotFound>() ||
                               error.is<error_set::NotFound>();
        const bool no_peer = !context.peer || !settings.use_peer || settings.probe_only;
        if (not_found || !(settings.report_local_failures && no_peer)) {
          auto waiting = wait_for_local_writer(context, request.address, generation_remembered);
          co_await std::move(waiting);
        }
      }
    }
  }
  if (!served) {
    auto loading = read::load_fragment(context, request.address);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      if (loaded.error().is<error_set::Oversized>()) co_return Out(Direct::NotDone);
      co_return std::unexpected(std::move(loaded).error());
    }
    if (auto limit = check_content_limit(loaded->header, settings.max_content_size); !limit) {
      co_return std::unexpected(std::move(limit).error());
    }
    if (is_list(loaded->header) && loaded->header.size_content != wanted) co_return Out(Direct::NotDone);
    auto copying = copy_window_into_buffer(context, request.address.tail, loaded->header,
                                           share(std::move(loaded->payload)), std::nullopt, request.slice,
                                           request.depth);
    auto copied = co_await std::move(copying);
    if (!copied) {
      if (retry_after(copied.error(), request.slice, wanted)) co_return Out(Direct::NotDone);
      co_return std::unexpected(std::move(copied).error());
    }
    written = *copied;
  }
  co_return Out(*written == wanted ? Direct::Done : Direct::NotDone);
}

}  // namespace

asio::awaitable<std::expected<io::UnfilledBytes, StorageError>> read_whole_content(read::ReadContext context,
                                                                                  storage::Address address) {
  context.settings.decode = true;
  auto loading = read::load_fragment(context, address);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  if (auto limit = check_content_limit(loaded->header, context.settings.max_content_size); !limit) {
    co_return std::unexpected(std::move(limit).error());
  }
  if (!is_list(loaded->header)) co_return io::UnfilledBytes(loaded->payload.begin(), loaded->payload.end());
  io::UnfilledBytes content = io::bytes_to_fill(static_cast<std::size_t>(loaded->header.size_content));
  const std::uint64_t size = content.size();
  auto filling = defragment_into_buffer(context, address.tail, loaded->header, share(std::move(loaded->payload)),
                                        read::CallerBuffer::over_fresh(content), 0, size, 0);
  auto filled = co_await std::move(filling);
  if (!filled) co_return std::unexpected(std::move(filled).error());
  co_return content;
}

asio::awaitable<std::expected<std::size_t, StorageError>> read_content_into_buffer(ContentReadRequest request) {
  if (request.start == 0) {
    const std::uint64_t wanted = request.slice.length();
    auto attempt = direct_attempt(request);
    auto direct = co_await std::move(attempt);
    if (!direct) co_return std::unexpected(std::move(direct).error());
    if (*direct == Direct::Done) co_return Written(static_cast<std::size_t>(wanted));
  }
  auto loading = read::load_fragment(request.context, request.address);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  if (is_list(loaded->header)) {
    const std::uint64_t length = request.end > request.start ? request.end - request.start : 0;
    auto filling = defragment_into_buffer(request.context, request.address.tail, loaded->header,
                                          share(std::move(loaded->payload)), std::move(request.slice), request.start,
                                          request.end, request.depth);
    auto filled = co_await std::move(filling);
    if (!filled) co_return std::unexpected(std::move(filled).error());
    co_return Written(length);
  }
  const auto& payload = loaded->payload;
  if (request.end < request.start || request.end > payload.size()) {
    co_return std::unexpected(StorageError::internal("unexpected size: buffer " + std::to_string(payload.size()) +
                                                     " vs range " + std::to_string(request.start) + ".." +
                                                     std::to_string(request.end)));
  }
  const std::uint64_t n = request.end - request.start;
  if (n > request.slice.length()) {
    co_return std::unexpected(StorageError::internal("unexpected size: target " +
                                                     std::to_string(request.slice.length()) + " vs range " +
                                                     std::to_string(n)));
  }
  if (n > 0) {
    request.slice.write(std::span<const std::uint8_t>(payload.data() + request.start, static_cast<std::size_t>(n)));
  }
  co_return Written(static_cast<std::size_t>(n));
}

asio::awaitable<std::expected<void, StorageError>> defragment_into_buffer(read::ReadContext context,
                                                                          storage::Id16 tail,
                                                                          storage::Fragment header,
                                                                          std::shared_ptr<const io::Bytes> payload,
                                                                          read::CallerBuffer slice,
                                                                          std::uint64_t start, std::uint64_t end,
                                                                          std::size_t depth) {
  if (depth > kMaxBufferDepth) co_return std::unexpected(StorageError::internal(kBufferDepthExceeded));
  if (!payload || payload->size() < header.size_payload) {
    co_return std::unexpected(StorageError::internal(kInsufficientBuffer));
  }
  const ListEntries entries{std::span<const std::uint8_t>(payload->data(), header.size_payload)};
  if (entries.empty()) {
    co_return std::unexpected(StorageError::internal("Defragmenting malformed fragment list, size " +
                                                     std::to_string(header.size_payload) + " is too small"));
  }
  const std::uint64_t first = entries.first_offset();
  std::uint64_t abs_start = 0;
  if (add_overflows(start, first, abs_start)) co_return std::unexpected(StorageError::internal(content::kOffsetOverflow));
  if (end > start && end - start > slice.length()) end = start + slice.length();
  std::uint64_t list_end = 0;
  if (add_overflows(first, header.size_content, list_end)) {
    co_return std::unexpected(StorageError::internal(content::kWindowOverflow));
  }
  const std::uint64_t length = end > start ? end - start : 0;
  std::uint64_t abs_end = 0;
  if (add_overflows(abs_start, length, abs_end)) co_return std::unexpected(StorageError::internal(content::kOffsetOverflow));
  auto overlap = find_overlapping_entries(entries, list_end, abs_start, abs_end);
  if (!overlap) co_return std::unexpected(std::move(overlap).error());
  if (!overlap->found || length == 0) {
    if (length == 0) co_return std::expected<void, StorageError>{};
    co_return std::unexpected(StorageError::internal("Defragmenting malformed fragment list, " +
                                                     std::to_string(length) + " bytes of the range are in no entry"));
  }

  auto source = std::make_shared<ChildSource>();
  source->context = std::move(context);
  source->tail = tail;
  source->depth = depth;
  source->payload = std::move(payload);
  source->entries = entries;
  source->next = overlap->last_end;
  source->first = overlap->first;
  source->abs_start = abs_start;
  source->remaining = length;
  source->slice = std::move(slice);
  source->executor = co_await asio::this_coro::executor;
  const std::size_t children = overlap->last_end - overlap->first;
  source->most_workers = std::min(std::max(most_child_workers(length), first_child_workers(length)), children);
  for (std::size_t i = 1; i < std::min(first_child_workers(length), children); ++i) add_child_worker(source);
  // This task is a worker too: it would otherwise only wait. What it throws
  // is a failure like a helper's, so the wait for the helpers still happens.
  TaskOutcome outcome;
  try {
    auto working = child_worker(source);
    outcome.result.emplace(co_await std::move(working));
  } catch (...) {
    outcome.result.reset();
    source->fail(TaskOutcome{});
  }
  // Helpers start helpers only while they run, so none starts after this.
  auto joining = source->helpers.all_finished();
  co_await std::move(joining);
  // The workers recorded their failures as they happened; the outcomes add
  // only what ended a worker outside a child read.
  FirstFailure failure = source->take_failure();
  failure.record(std::move(outcome), "task failure");
  while (auto finished = source->helpers.try_next()) failure.record(std::move(*finished), "task failure");
  co_return failure.take();
}

asio::awaitable<std::expected<std::size_t, StorageError>> copy_window_into_buffer(
    read::ReadContext context, storage::Id16 tail, storage::Fragment header,
    std::shared_ptr<const io::Bytes> payload, std::optional<ContentRange> range, read::CallerBuffer& region,
    std::size_t depth) {
  const ContentRange window = clamp_range(range, header.size_content);
  if (window.start == window.end) co_return Written(0);
  const std::uint64_t n = window.end - window.start;
  if (is_list(header)) {
    auto taken = take_caller_memory(region.bytes(), n);
    if (!taken) co_return std::unexpected(std::move(taken).error());
    read::CallerBuffer rest = region.split_off(n);
    auto filling = defragment_into_buffer(std::move(context), tail, header, std::move(payload), std::move(region),
                                          window.start, window.end, depth);
    auto filled = co_await std::move(filling);
    region = std::move(rest);
    if (!filled) co_return std::unexpected(std::move(filled).error());
    co_return Written(static_cast<std::size_t>(n));
  }
  auto slice = content_range_slice(std::move(payload), window.start, window.end);
  if (!slice) co_return std::unexpected(std::move(slice).error());
  auto copied = copy_into_caller_memory(slice->span(), region.bytes());
  if (!copied) co_return std::unexpected(std::move(copied).error());
  co_return Written(*copied);
}

asio::awaitable<std::expected<SharedSlice, StorageError>> read_range_as_bytes(read::ReadContext context,
                                                                              storage::Id16 tail,
                                                                              storage::Fragment header,
                                                                              std::shared_ptr<const io::Bytes> payload,
                                                                              std::optional<ContentRange> range) {
  using Out = std::expected<SharedSlice, StorageError>;
  const ContentRange window = clamp_range(range, header.size_content);
  if (window.start >= window.end) co_return Out(SharedSlice{std::make_shared<const io::Bytes>(), 0, 0});
  if (!is_list(header)) {
    auto slice = content_range_slice(std::move(payload), window.start, window.end);
    co_return slice;
  }
  const std::uint64_t n = window.end - window.start;
  if (n > SIZE_MAX) co_return std::unexpected(StorageError::internal(kInsufficientBuffer));
  io::Bytes buffer(static_cast<std::size_t>(n));
  std::uint8_t* const data = buffer.data();
  read::CallerBuffer whole = read::CallerBuffer::over(buffer);
  read::CallerBuffer view = whole.split_off(0);
  auto filling = defragment_into_buffer(std::move(context), tail, header, std::move(payload), std::move(view),
                                        window.start, window.end, 0);
  auto filled = co_await std::move(filling);
  if (!filled) co_return std::unexpected(std::move(filled).error());
  auto reclaimed = reclaim_defragment_buffer(std::move(whole), std::move(buffer), data, static_cast<std::size_t>(n));
  if (!reclaimed) co_return std::unexpected(std::move(reclaimed).error());
  co_return Out(SharedSlice{std::make_shared<const io::Bytes>(std::move(*reclaimed)), 0, static_cast<std::size_t>(n)});
}

}  // namespace vossel::defrag
