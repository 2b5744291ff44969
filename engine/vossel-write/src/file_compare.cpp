/*
 * Decides whether a working file holds the content of a stored address, trying cheap evidence
 * first. The public entry joins the path, takes a file-limit permit, stats the file and tries a
 * quick comparison; what stays undecided goes to compare_steps. That function picks a hash of the
 * whole file, a walk over the stored fragment list that hashes the file window by window, or a
 * hash-only re-chunking as the last resort. Computed hashes go into the caller's FileHashCache,
 * which the hashing and re-chunking steps consult before they open the file. Stored content that
 * cannot be loaded or makes no sense as a list leads to a costlier method, not to an error.
 */
#include "vossel/write/file_compare.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <exception>

#include "vossel/base/log_sink.hpp"
#include "vossel/content/chunker.hpp"
#include "vossel/content/content_source.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/read/content_budget.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/write/put_payload.hpp"
#include "vossel/write/write_content.hpp"
#include "vossel/content/fragment_store.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

namespace {

using content::FragmentListEntry;

// Expansions at one offset are bounded by the tree's depth. A list that names
// itself (bytes taken without their hash check) would expand there without
// end, the work list growing each time; past this many it is unusable.
constexpr int kMaxStalledExpansions = 64;

CompareResult compare_hash(const storage::Hash32& held, const storage::Hash32& expected) {
  return held == expected ? CompareResult::Same : CompareResult::Differs;
}

// Integer division drops trailing bytes that do not fill an entry: a list two and a half entries
// long decodes to two. Callers therefore check for an empty result or a too short list before they
// use front().
std::vector<FragmentListEntry> decode_entries(std::span<const std::uint8_t> list) {
  const std::size_t count = list.size() / content::kFragmentListEntrySize;
  std::vector<FragmentListEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.push_back(content::decode_list_entry(list, i));
  return entries;
}

// One block read running as a task of its own; the comparison owns it while
// it waits, and drops it to detach it.
struct BlockRead {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  // Written by the task and read by the comparison only after `finished` is seen set, so it needs
  // no lock. An I/O failure is kept here; `task_failed` means the task ended with an exception and
  // left no result.
  io::IoResult<io::SharedBytes> result;
  bool task_failed = false;
  std::atomic<bool> finished{false};
  storage::WakeAllNotification done;
};

// Takes the state and the file by value, so the coroutine frame keeps both when the comparison
// returns early and drops its own handle to the read.
asio::awaitable<void> read_block(std::shared_ptr<BlockRead> state, io::IoFile file) {
  auto bytes = co_await file.read_exact_at(state->length, state->offset);
  state->result = std::move(bytes);
}

// Starts the read without waiting for it. The completion handler holds the state as well, so it
// can finish after the caller has let go.
std::shared_ptr<BlockRead> start_block_read(const asio::any_io_executor& executor, const io::IoFile& file,
                                            std::uint64_t offset, std::size_t length) {
  auto state = std::make_shared<BlockRead>();
  state->offset = offset;
  state->length = length;
  asio::co_spawn(executor, read_block(state, file), [state](std::exception_ptr failure) {
    if (failure) state->task_failed = true;
    // The release store publishes `result` and `task_failed` to the acquire load in await_block.
    // It must come before the notification, or a woken waiter could find the flag unset and wait
    // again with no further wake to come.
    state->finished.store(true, std::memory_order_release);
    state->done.notify_waiters();
  });
  return state;
}

// True once the read has finished, false when the wait itself ends unsuccessfully.
asio::awaitable<bool> await_block(BlockRead& read) {
  for (;;) {
    // Registers before testing the flag: a read that finishes between the test and the wait then
    // still wakes this waiter. The loop tests the flag again after each wake.
    auto registration = read.done.register_waiter();
    if (read.finished.load(std::memory_order_acquire)) co_return true;
    if (!co_await read.done.wait(registration)) co_return false;
  }
}

struct Block {
  std::uint64_t offset = 0;
  io::SharedBytes bytes;

  // The range is half-open and must lie wholly inside the block: 50 bytes at offset 100 cover 100
  // to 150 but not 140 to 151. An empty Block covers nothing.
  bool covers(std::uint64_t start, std::uint64_t end) const {
    return bytes && offset <= start && end <= offset + bytes->size();
  }
};

asio::awaitable<std::optional<io::SharedBytes>> read_whole(const std::filesystem::path& file, std::uint64_t size) {
  content::ContentLocation location = content::ContentLocation::path(file);
  auto opened = co_await content::open_content_file(std::move(location));
  // A file whose size changed since the caller's stat is refused. Otherwise a file grown from 10
  // to 12 bytes would be judged by its first 10 alone.
  if (!opened || opened->size != size) co_return std::nullopt;
  auto bytes = co_await opened->file.read_exact_at(static_cast<std::size_t>(size), 0);
  if (!bytes) co_return std::nullopt;
  co_return std::move(*bytes);
}

// Fragments of a comparison come as stored (a compressed leaf is not
// decompressed: only its header is looked at); fetched ones are kept locally
// only when their writer marked them so.
read::ReadContext compare_read_context(const StoredContentSource& source) {
  read::ReadContext context;
  context.store = source.store;
  context.partition = source.partition;
  context.peer = source.session;
  context.settings.decode = false;
  context.settings.skip_hash_check = source.skip_hash_check;
  context.settings.cache_mode = read::CacheMode::OnlyMarked;
  // Only the limits of `peer_retry` are carried over, not its `attempt` count.
  context.retry = read::SlowDownRetry{.first_delay_ms = source.peer_retry.current_delay_ms,
                                      .max_delay_ms = source.peer_retry.max_delay_ms,
                                      .max_retries = source.peer_retry.max_attempts,
                                      .jitter = source.peer_retry.jitter};
  return context;
}

// A fragment the comparison cannot get is not an error of the comparison: it
// falls back to a hash of the file or to re-chunking.
asio::awaitable<std::optional<store::StoredFragment>> load_compared_fragment(const StoredContentSource& source,
                                                                            const storage::Address& address) {
  auto loaded = co_await read::load_fragment(compare_read_context(source), address);
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

}  // namespace

// Compares the hash of the whole file with `expected`, which decides the matter only if `expected`
// names a leaf. A cached hash answers without opening the file or waiting for memory; a file that
// cannot be read as `file_size` bytes gives Undecided.
asio::awaitable<CompareResult> compare_content_hash(const std::filesystem::path& file, FileHashCache& cache,
                                                    std::uint64_t file_size, const storage::Hash32& expected) {
  if (auto cached = cache.content_hash()) co_return compare_hash(*cached, expected);
  // Reserved before the read, so the wait for memory happens while no file bytes are held.
  auto reservation = co_await read::acquire_content_bytes(file_size);
  if (!reservation) co_return CompareResult::Undecided;  // cancelled while waiting
  auto bytes = co_await read_whole(file, file_size);
  if (!bytes) co_return CompareResult::Undecided;
  const storage::Hash32 hash = storage::content_hash(**bytes);
  // The bytes go before the reservation, so the budget is not handed back while the memory it
  // stands for is still in use.
  bytes.reset();
  reservation.reset();
  co_return compare_hash(cache.set_content_hash(hash), expected);
}

// Chunks the file as a write would, storing nothing, and compares the resulting root hash. It
// needs no stored fragment, which is why it serves as the fallback, but it reads the whole file. A
// failed open gives Undecided, while a failure during chunking is returned as an error.
asio::awaitable<std::expected<CompareResult, StorageError>> compare_by_rechunking(const std::filesystem::path& file,
                                                                                 FileHashCache& cache,
                                                                                 const storage::Id16& tail,
                                                                                 const storage::Hash32& expected,
                                                                                 std::uint64_t file_size) {
  if (auto cached = cache.chunked_root_hash()) co_return compare_hash(*cached, expected);
  content::ContentLocation location = content::ContentLocation::path(file);
  auto opened = co_await content::open_content_file(std::move(location));
  if (!opened) co_return CompareResult::Undecided;
  (void)file_size;  // the opened file's own size is what gets chunked
  content::FragmentStoreOptions options;
  // The tail goes into the chunking options so that the root is built for the same context as the
  // expected address.
  options.tail = tail;
  options.hash_only = true;
  auto source = content::file_chunk_source(std::move(*opened));
  auto root = co_await content::store_file_content(std::move(source), 0, std::move(options));
  if (!root) co_return std::unexpected(StorageError(std::move(root.error())));
  co_return compare_hash(cache.set_chunked_root_hash(root->address.hash), expected);
}

// Walks the entries in order with a work list that starts as the root's entries. A window too wide
// for a leaf is replaced by its sublist's entries; any other is hashed from the file and compared
// with its entry. Unusable means the list could not serve and says nothing about the file, so the
// caller can still re-chunk.
asio::awaitable<std::expected<ListCompare, StorageError>> compare_list_windows(
    std::span<const std::uint8_t> root_list, const std::filesystem::path& file, std::uint64_t file_size,
    const StoredContentSource& source, const storage::Id16& tail) {
  using Result = std::expected<ListCompare, StorageError>;
  if (root_list.size() < content::kFragmentListEntrySize) co_return ListCompare::Unusable;
  std::vector<FragmentListEntry> work = decode_entries(root_list);
  // Content starts at offset 0: a root starting later would leave the file's
  // first bytes unchecked.
  if (work.front().offset_content != 0) co_return ListCompare::Unusable;
  content::ContentLocation location = content::ContentLocation::path(file);
  auto opened = co_await content::open_content_file(std::move(location));
  if (!opened) co_return ListCompare::Undecided;
  const io::IoFile handle = opened->file;
  const std::uint64_t size = file_size;
  // A file of at most one block is read in one go. A larger one can have the current block and the
  // one read ahead in memory together, hence two blocks.
  auto reservation = co_await read::acquire_content_bytes(size <= kCompareBlockSize ? size : 2 * kCompareBlockSize);
  if (!reservation) co_return ListCompare::Undecided;  // cancelled while waiting
  const auto executor = co_await asio::this_coro::executor;

  Block current;
  std::shared_ptr<BlockRead> prefetch;  // dropping it detaches the read
  std::size_t i = 0;
  int stalled = 0;  // expansions in a row at the offset `stalled_at`
  std::uint64_t stalled_at = 0;
  while (i < work.size()) {
    // Computed anew each round, because an expansion changes which entries follow this one.
    const EntryWindow window = fragment_entry_window(work, i, size);
    const std::uint64_t start = work[i].offset_content;
    if (!window.valid) co_return ListCompare::Unusable;

    if (window.end - start > storage::FRAGMENT_SIZE_THRESHOLD) {
      // Too wide for a leaf: the entry names a sublist.
      const storage::Address address{work[i].hash, tail};
      auto sub = co_await load_compared_fragment(source, address);
      // A sublist that cannot be loaded makes the whole list Unusable, even if earlier windows
      // matched.
      if (!sub) co_return ListCompare::Unusable;
      if ((sub->header.flags & storage::kFragmentFlagFragmented) == 0) {
        VOSSEL_LOG(base::kLogError, kWriteLogTarget, kSubfragmentNotList);
        co_return ListCompare::Unusable;
      }
      std::vector<FragmentListEntry> children = decode_entries(sub->payload);
      // A sublist covers its parent's window from its first byte; one without
      // entries would leave the window unchecked.
      if (children.empty() || children.front().offset_content != start) co_return ListCompare::Unusable;
      if (start != stalled_at) {
        stalled_at = start;
        stalled = 0;
      }
      // Counts expansions that leave the offset where it was: the 64th in a row is still accepted,
      // the 65th is not. Moving to another offset starts the count again, so a wide tree is not
      // limited by it.
      if (++stalled > kMaxStalledExpansions) co_return ListCompare::Unusable;
      // The children take their parent's place and `i` stays, so the first child is examined next.
      // With entries at 0 and 500, expanding the first into 0 and 300 gives 0, 300, 500.
      work.erase(work.begin() + static_cast<std::ptrdiff_t>(i));
      work.insert(work.begin() + static_cast<std::ptrdiff_t>(i), children.begin(), children.end());
      continue;
    }
    if (window.end > size) co_return ListCompare::Unusable;

    if (!current.covers(start, window.end)) {
      // Frees the old block before waiting for the next, which keeps within the two blocks
      // reserved.
      current = Block{};
      std::shared_ptr<BlockRead> read;
      // The block read ahead serves only if it begins exactly at this window; otherwise it is
      // dropped and a new read starts here.
      if (prefetch && prefetch->offset == start) {
        read = std::move(prefetch);
      } else {
        prefetch.reset();
        read = start_block_read(executor, handle, start,
                                static_cast<std::size_t>(std::min<std::uint64_t>(size - start, kCompareBlockSize)));
      }
      const bool finished = co_await await_block(*read);
      if (!finished || read->task_failed) {
        co_return Result(std::unexpect, StorageError::internal(kCompareReadTaskFailure));
      }
      // Unlike a failed read in compare_content_hash, which gives Undecided, a failed block read
      // is returned as an error naming the file.
      if (!read->result) {
        co_return Result(std::unexpect,
                         StorageError(io::io_error_into_traced(read->result.error(), "read file: " + file.string())));
      }
      current = Block{start, *read->result};
      // Read ahead the block of the first window that ends past this one.
      const std::uint64_t block_end = start + current.bytes->size();
      // If the block holds 0 to 1000 and windows end at 400, 900 and 1300, the third is the first
      // not covered, so the next read starts at its offset 900 and bytes 900 to 1000 are read
      // twice. That way no window has to be joined from two blocks.
      for (std::size_t j = i; j < work.size(); ++j) {
        const EntryWindow next = fragment_entry_window(work, j, size);
        if (!next.valid) break;
        if (next.end <= block_end) continue;
        const std::uint64_t at = work[j].offset_content;
        // A wide window names a sublist whose entries are not loaded yet, so nothing is read ahead
        // for it.
        if (next.end <= size && next.end - at <= storage::FRAGMENT_SIZE_THRESHOLD) {
          prefetch = start_block_read(executor, handle, at,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kCompareBlockSize)));
        }
        break;
      }
    }
    const std::span<const std::uint8_t> bytes(current.bytes->data() + (start - current.offset),
                                              static_cast<std::size_t>(window.end - start));
    // The first mismatch settles the result, and the rest of the file is not compared.
    if (storage::content_hash(bytes) != work[i].hash) co_return ListCompare::Differs;
    ++i;
  }
  co_return ListCompare::Same;
}

namespace {

// Orders the methods by cost. Each early return must be conclusive for the stored kind: a
// whole-file hash mismatch proves a difference only when the expected fragment is a leaf.
asio::awaitable<std::expected<CompareResult, StorageError>> compare_steps(const StoredContentSource& source,
                                                                         const std::filesystem::path& file,
                                                                         const storage::Address& expected,
                                                                         std::uint64_t size, FileHashCache& cache) {
  if (size <= kWholeHashLimit) {
    auto decided = co_await compare_content_hash(file, cache, size, expected.hash);
    co_return decided;
  }
  if (size <= storage::FRAGMENT_SIZE_THRESHOLD) {
    auto meta = co_await source.store->read_metadata(source.partition, expected);
    // Metadata alone is enough here: once the local store knows the fragment as a leaf, the file's
    // hash decides and no payload has to be loaded.
    if (meta && meta->level != storage::MatchLevel::MatchNone &&
        (meta->header.flags & storage::kFragmentFlagFragmented) == 0) {
      auto decided = co_await compare_content_hash(file, cache, size, expected.hash);
      co_return decided;
    }
  }
  auto root = co_await load_compared_fragment(source, expected);
  if (!root) {
    if (size <= storage::FRAGMENT_SIZE_THRESHOLD) {
      const CompareResult hashed = co_await compare_content_hash(file, cache, size, expected.hash);
      // The root is unavailable, so whether it is a leaf or a list is unknown. An equal hash
      // proves the content equal, but a different one may only mean that the address names a list,
      // so the comparison goes on to re-chunking.
      if (hashed == CompareResult::Same) co_return hashed;
    }
  } else {
    // The stored header gives the true content size, so a mismatch decides without reading the
    // file.
    if (root->header.size_content != size) co_return CompareResult::Differs;
    if ((root->header.flags & storage::kFragmentFlagFragmented) == 0) {
      auto decided = co_await compare_content_hash(file, cache, size, expected.hash);
      co_return decided;
    }
    auto windows = co_await compare_list_windows(root->payload, file, size, source, expected.tail);
    if (!windows) co_return std::unexpected(std::move(windows.error()));
    switch (*windows) {
      case ListCompare::Same:
        co_return CompareResult::Same;
      case ListCompare::Differs:
        co_return CompareResult::Differs;
      case ListCompare::Undecided:
        co_return CompareResult::Undecided;
      // Leaves the switch and falls through to re-chunking, as a root that could not be loaded
      // does.
      case ListCompare::Unusable:
        break;
    }
  }
  auto rechunked = co_await compare_by_rechunking(file, cache, expected.tail, expected.hash, size);
  co_return rechunked;
}

}  // namespace

// `cache` is held by reference and must outlive the awaitable; the other arguments are copied into
// the coroutine. Undecided is a normal answer that the caller must handle, for instance when the
// file cannot be statted.
asio::awaitable<std::expected<CompareResult, StorageError>> compare_file_to_stored_content(
    StoredContentSource source, std::filesystem::path root, std::string path, storage::Address expected,
    std::uint64_t expected_size, FileHashCache& cache) {
  using Result = std::expected<CompareResult, StorageError>;
  auto joined = join_repo_path_onto_base(root, path);
  if (!joined) co_return Result(std::unexpect, std::move(joined.error()));
  const std::filesystem::path file = std::move(*joined);
  // Held until the coroutine returns, so the stat and all reading and hashing below count against
  // the file limit.
  auto permit = co_await detail::file_limit().acquire();
  if (!permit.held()) {
    co_return Result(std::unexpect, StorageError::internal(kFileLimitPermitFailed)
                                        .context(kPermitFailed)
                                        .context(kComparingFile)
                                        .context(kFailedToCompare));
  }
  auto status = co_await io::io_driver_file_stat(io::default_io_driver(), file);
  if (!status) co_return CompareResult::Undecided;
  const std::uint64_t size = status->size;
  // Works from the cache, the expected hash and the two sizes, before any file content or stored
  // fragment is read.
  const CompareResult quick = quick_compare_file(cache, expected.hash, expected_size, size);
  if (quick != CompareResult::Undecided) co_return quick;
  auto compared = co_await compare_steps(source, file, expected, size, cache);
  if (!compared) {
    co_return Result(std::unexpect, std::move(compared.error()).context(kComparingFile).context(kFailedToCompare));
  }
  co_return *compared;
}

}  // namespace vossel::write
