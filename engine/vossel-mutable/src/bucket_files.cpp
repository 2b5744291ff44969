/*
 * Loads buckets of the mutable store from disk into their slots and writes changed ones back, with
 * the blocking reads done in pool jobs. A slot's table is filled under its file lock and then
 * announced through `loaded`; the `dirty` flags say what still has to be written, and a write that
 * fails sets its flag again. The helpers for the level marker and the pending level carry a
 * group's bucket count to disk. Group commits take the commit lock first, then a slot's lock, then
 * its file lock.
 */
#include "vossel/mutable_store/bucket_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "io_job.hpp"
#include "vossel/base/growvec_io.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_write_job.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/index/level_header.hpp"
#include "vossel/mutable_store/bucket_format.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::mutable_store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreTarget = "vossel_storage::local::mutable_store";

// The outcome of reading one bucket file on the pool.
struct RawLoad {
  // Missing is the default and no error: an absent file means an empty bucket. Problem means that
  // bytes were read but do not form a valid bucket, ReadFailure that they could not be read.
  enum class Kind : std::uint8_t { Missing, Loaded, Problem, ReadFailure };
  Kind kind = Kind::Missing;
  base::MutableBucketTable table;
  BucketFileProblem problem;
  io::IoError error;
  std::string context;  // of a read failure
  bool opening = false;  // the open or the first read failed, not a later read
};

RawLoad read_failure(io::IoError error, std::string context) {
  RawLoad out;
  out.kind = RawLoad::Kind::ReadFailure;
  out.error = std::move(error);
  out.context = std::move(context);
  return out;
}

RawLoad problem(BucketFileProblem p) {
  RawLoad out;
  out.kind = RawLoad::Kind::Problem;
  out.problem = std::move(p);
  return out;
}

// Closes the descriptor on each return path after a successful open, so fd is never negative here.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads at most `length` bytes from the start; stops early only at end of file.
std::expected<std::vector<std::uint8_t>, int> read_head(int fd, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The vector was sized for the full request: if the file ended after 40 of 100 bytes, it is cut
  // to 40, and callers go by its size.
  out.resize(got);
  return out;
}

// Blocking: the whole bucket file at `path`, checked before any stored
// position is used.
RawLoad read_bucket_file(const fs::path& path) {
  // Open, fstat and first read share the `opening` mark, which makes load_mutable_bucket return
  // the error without adding its own context.
  auto opening_failure = [](int error) {
    auto out = read_failure(io::IoError::from_errno(error), "opening mutable store bucket file");
    out.opening = true;
    return out;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return RawLoad{};
    return opening_failure(errno);
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return opening_failure(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The first read brings the header and as much of the body as fits the window, so a small bucket
  // needs no second read.
  auto head = read_head(fd, static_cast<std::size_t>(std::min<std::uint64_t>(size, kBucketReadWindow)));
  if (!head) return opening_failure(head.error());
  auto count = check_bucket_header(*head, size);
  if (!count) return problem(std::move(count.error()));
  RawLoad out;
  out.kind = RawLoad::Kind::Loaded;
  // A count of zero also stands for a body shorter than one entry; the table stays empty and no
  // body is read.
  if (*count == 0) return out;
  // Multiplied in 64 bits, as a 32-bit product could wrap for a large count.
  const std::uint64_t body = std::uint64_t{*count} * kBytesPerEntry;
  auto order = base::MutableOrder::with_length(*count);
  auto items = base::MutableItems::with_length(*count);
  // What the first read brought goes straight into the arrays; the rest
  // follows with vectored reads.
  std::uint64_t have = std::min<std::uint64_t>(head->size() - kBucketHeaderSize, body);
  {
    // With one segment per array, an order array of 8 bytes, entries of 32 and 20 body bytes at
    // hand, the order gets 8 and the entries the next 12. The reads below go on at 20.
    std::uint64_t at = 0;
    for (const iovec& seg : base::growvec_segments(0, SIZE_MAX, order, items)) {
      if (at >= have) break;
      const std::uint64_t n = std::min<std::uint64_t>(seg.iov_len, have - at);
      std::memcpy(seg.iov_base, head->data() + kBucketHeaderSize + at, static_cast<std::size_t>(n));
      at += n;
    }
  }
  // `have` counts body bytes over both arrays as one stream, without the header. A read may bring
  // less than asked, so the loop runs until the body is complete.
  while (have < body) {
    auto n = base::read_growvecs_at(fd, kBucketHeaderSize, have, order, items);
    if (!n) return read_failure(io::IoError::from_errno(n.error()), "read bucket data");
    // The size was checked against the count, so the file shrank since fstat. Without this exit
    // the loop would not end.
    if (*n == 0)
      return read_failure(
          io::IoError::fixed(io::IoErrorKind::UnexpectedEof, "file ended before the requested read length"),
          "read bucket data");
    have += *n;
  }
  out.table = base::MutableBucketTable{std::move(items), std::move(order)};
  if (auto ok = base::check_mutable_bucket(out.table); !ok)
    return problem(BucketFileProblem{BucketFileProblem::Kind::Corrupt, ok.error().display()});
  return out;
}

// Blocking: the count in the level file `name` below `dir`; nullopt when it
// is missing, unreadable or not a plain header (the usual read decides then).
std::optional<std::uint32_t> plain_level_count(const std::string& path, bool& missing) {
  // True for ENOENT alone, so that a caller can tell an absent file from one that exists but gives
  // no count.
  missing = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  FdCloser closer{fd};
  std::array<std::uint8_t, 256> bytes{};
  ssize_t got;
  do {
    got = ::pread(fd, bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  // A file that fills all 256 bytes may go on past the buffer and is refused; one of 255 bytes is
  // still decoded.
  if (got <= 0 || static_cast<std::size_t>(got) >= bytes.size()) return std::nullopt;
  auto header = index::LevelHeader::decode(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(got)));
  if (!header) return std::nullopt;
  return header->bucket_count;
}

struct LevelAndBucket {
  std::uint32_t count = 0;
  std::uint32_t bucket = 0;
  RawLoad raw;
};

}  // namespace

// A shortcut for a group that is not loaded yet: one pool job reads both the level and the bucket
// of `key`. It returns the bucket count, which it does not store in the group, or nullopt for
// anything unusual, such as a pending level or a corrupt bucket, which is then left to the usual
// load.
asio::awaitable<std::optional<std::uint32_t>> load_level_and_bucket_of_key(MutableGroup& group, const Key32& key) {
  if (!group.directory) co_return std::nullopt;
  // The job owns copies of the directory and the key, so it touches nothing of the group on the
  // pool thread.
  std::move_only_function<std::optional<LevelAndBucket>()> job =
      [dir = group.directory->native(), key]() -> std::optional<LevelAndBucket> {
    bool missing = false;
    // A pending transition is rolled forward by the usual open.
    (void)plain_level_count(dir + "/level.pending", missing);
    // A level.pending that exists but cannot be read ends the shortcut too, since the level file
    // may then be out of date.
    if (!missing) return std::nullopt;
    auto count = plain_level_count(dir + "/level", missing);
    if (!count) return std::nullopt;
    LevelAndBucket out;
    out.count = *count;
    // The level has to be read first: which file holds the key depends on the count.
    out.bucket = bucket_index_for_key(key, *count);
    out.raw = read_bucket_file(fs::path(dir) / index::bucket_file_name(out.bucket));
    if (out.raw.kind != RawLoad::Kind::Loaded && out.raw.kind != RawLoad::Kind::Missing) return std::nullopt;
    return out;
  };
  auto read = co_await run_pool_job<std::optional<LevelAndBucket>>(std::move(job));
  if (!read || !*read) co_return std::nullopt;
  auto& found = **read;
  auto& slot = group.slot(found.bucket);
  // Nobody else reaches the slot before the group is loaded; the lock keeps
  // the rule that the table is set under it.
  auto file_guard = co_await slot.file_lock.lock();
  if (!file_guard) co_return std::nullopt;
  // A bucket loaded already keeps its table, which may hold changes that are not on disk.
  if (!slot.bucket.loaded.load(std::memory_order_acquire)) {
    slot.bucket.table = std::move(found.raw.table);
    slot.bucket.loaded.store(true, std::memory_order_release);
  }
  co_return found.count;
}

// Makes sure the slot's table is in memory. On failure `loaded` stays false, so a later call tries
// again. With fail_on_corrupt a corrupt file is reported and left in place; without it the file is
// deleted and the bucket starts empty.
asio::awaitable<Result> load_mutable_bucket(MutableGroup& group, std::uint32_t bucket_number, MutableBucketSlot& slot,
                                            bool fail_on_corrupt) {
  if (slot.bucket.loaded.load(std::memory_order_acquire)) co_return Result();
  auto file_guard = co_await slot.file_lock.lock();
  if (!file_guard) co_return std::unexpected(index::message_error("bucket load cancelled"));
  // Another caller may have loaded the bucket during the wait; reading it again would overwrite
  // changes made since.
  if (slot.bucket.loaded.load(std::memory_order_acquire)) co_return Result();
  if (!group.directory) {
    slot.bucket.table = {};
    slot.bucket.loaded.store(true, std::memory_order_release);
    co_return Result();
  }
  const fs::path path = *group.directory / index::bucket_file_name(bucket_number);
  std::move_only_function<RawLoad()> job = [path]() { return read_bucket_file(path); };
  auto raw = co_await run_pool_job<RawLoad>(std::move(job));
  if (!raw) co_return std::unexpected(index::message_error("a bucket read job ended without a result"));
  switch (raw->kind) {
    case RawLoad::Kind::Missing:
      slot.bucket.table = {};
      break;
    case RawLoad::Kind::Loaded:
      slot.bucket.table = std::move(raw->table);
      // A file that was read proves that the folder exists, so make_group_folder can skip creating
      // it.
      group.folder_known.store(true, std::memory_order_release);
      break;
    case RawLoad::Kind::ReadFailure: {
      auto error = index::io_store_error(raw->error, raw->context);
      if (raw->opening) co_return std::unexpected(std::move(error));
      co_return std::unexpected(index::with_context(std::move(error), "reading mutable store bucket"));
    }
    case RawLoad::Kind::Problem: {
      // An unsupported version is an error whatever fail_on_corrupt says; resetting the file would
      // delete entries that may be intact.
      if (raw->problem.kind == BucketFileProblem::Kind::Incompatible)
        co_return std::unexpected(
            index::with_context(index::message_error(raw->problem.message), "Failed to deserialize storage bucket"));
      if (fail_on_corrupt)
        co_return std::unexpected(
            index::message_error("corrupt mutable store bucket " + path.string() + ": " + raw->problem.message));
      VOSSEL_LOG(base::kLogError, kStoreTarget,
                 "Resetting corrupt mutable bucket " + path.string() + " after deserialize failure: " +
                     raw->problem.message +
                     ". Bucket lookup state lost; entries repopulate from the immutable store / remote on next sync.");
      // Removed before the bucket counts as loaded, or the next load from disk would meet the same
      // corrupt file. One that is already gone is fine.
      auto removed = co_await io::io_driver_remove_file(io::default_io_driver(), path);
      if (!removed && !removed.error().is_not_found())
        co_return std::unexpected(
            index::io_store_error(removed.error(), "Failed to remove corrupt mutable store bucket"));
      slot.bucket.table = {};
      break;
    }
  }
  // Stored once the table is in place: the release pairs with the acquire loads above, so whoever
  // sees true sees the finished table.
  slot.bucket.loaded.store(true, std::memory_order_release);
  co_return Result();
}

// Writes header, order and entries, and marks the bucket dirty again on failure, so callers that
// cleared the flag need not restore it. Unless in_place is set, the bytes go to the path plus
// ".tmp"; with `publish` false they stay there until the staged group is published or dropped.
asio::awaitable<Result> write_mutable_store_bucket(MutableGroup& group, std::uint32_t bucket_number,
                                                   const MutableBucket& bucket, fs::path path, bool durable,
                                                   bool in_place, bool publish) {
  constexpr std::string_view kWriting = "writing mutable store bucket";
  auto fail = [&](StoreError error) {
    group.dirty[bucket_number].store(1, std::memory_order_release);
    return std::unexpected(index::with_context(std::move(error), kWriting));
  };
  const std::uint64_t n = bucket.table.items.length();
  // The header has one count for both arrays, so a table with two lengths could not be read back.
  if (n != bucket.table.order.length())
    co_return fail(index::message_error("mutable store bucket entry and index count mismatch"));
  const auto header = encode_bucket_header(group.version.load(std::memory_order_acquire), static_cast<std::uint32_t>(n));
  index::BucketWriteTarget target{path, in_place ? std::nullopt : std::optional<fs::path>(path.native() + ".tmp"),
                                  publish || in_place};
  auto written = co_await index::run_bucket_write_job(std::move(target), io::FileOpenOptions::create_truncate(),
                                                      header, bucket.table.order, bucket.table.items,
                                                      std::vector<std::uint8_t>(), durable);
  if (!written) co_return fail(index::io_store_error(written.error()));
  co_return Result();
}

asio::awaitable<io::IoResult<void>> make_group_folder(MutableGroup& group) {
  // folder_known spares later writes the directory call. It is set on success alone, so a failed
  // creation is tried again.
  if (!group.directory || group.folder_known.load(std::memory_order_acquire)) co_return io::IoResult<void>();
  auto made = co_await io::io_driver_create_dir_all(io::default_io_driver(), *group.directory);
  if (made) group.folder_known.store(true, std::memory_order_release);
  co_return made;
}

// Writes bucket `b` if it is dirty. The callers in group_commit.cpp hold the slot's lock shared,
// so the table stays as it is during the write; the file lock keeps a second writer off the file.
asio::awaitable<Result> write_dirty_bucket(MutableGroup& group, std::uint32_t b, bool durable, bool in_place) {
  auto& slot = group.slot(b);
  auto file_guard = co_await slot.file_lock.lock();
  if (!file_guard) co_return std::unexpected(index::message_error("bucket write cancelled"));
  // The disk may still have the old layout, and a bucket of the new one under its plain name would
  // mix the two.
  if (group.has_unsettled_fan_out())
    co_return std::unexpected(index::message_error("Bucket left dirty for the uncommitted fan-out of its group"));
  // Cleared before the write, so a mark set meanwhile survives and leads to another write. An old
  // value of 0 means that someone else wrote the bucket during the wait.
  if (group.dirty[b].exchange(0, std::memory_order_acq_rel) == 0) co_return Result();
  if (!group.directory) co_return Result();
  // A 256-bucket group has no marker whose write would have made its folder.
  auto made = co_await make_group_folder(group);
  if (!made) {
    group.dirty[b].store(1, std::memory_order_release);
    co_return std::unexpected(index::io_store_error(made.error(), "writing mutable store bucket"));
  }
  const fs::path path = *group.directory / index::bucket_file_name(b);
  co_return co_await write_mutable_store_bucket(group, b, slot.bucket, path, durable, in_place);
}

asio::awaitable<std::optional<LockedBucket>> mutable_bucket_for_key(MutableGroup& group, const Key32& key,
                                                                    bool exclusive) {
  for (;;) {
    const auto n = group.bucket_count.load(std::memory_order_acquire);
    const std::uint32_t b = bucket_index_for_key(key, n);
    auto& slot = group.slot(b);
    std::optional<storage::AsyncRwLock::Guard> guard;
    if (exclusive) {
      auto g = co_await slot.lock.lock();
      if (!g) co_return std::nullopt;
      guard.emplace(std::move(*g));
    } else {
      auto g = co_await slot.lock.lock_shared();
      if (!g) co_return std::nullopt;
      guard.emplace(std::move(*g));
    }
    // If the count went from 4 to 16 during the wait, the bucket picked with 4 may be the wrong
    // one: the guard is dropped and the choice made again with 16.
    if (group.bucket_count.load(std::memory_order_acquire) != n) continue;  // a fan-out moved the key
    co_return LockedBucket{b, &slot, std::move(*guard)};
  }
}

// Writes a marker for a group that has neither marker nor pending level. A count of 256 goes
// without one. The callers in group_commit.cpp hold the commit lock.
asio::awaitable<Result> ensure_group_level_marker(MutableGroup& group) {
  const auto count = group.bucket_count.load(std::memory_order_acquire);
  if (!group.directory || group.level_marker.load() != 0 || group.pending_level.load() != 0 || count == 256)
    co_return Result();
  auto made = co_await make_group_folder(group);
  if (!made) co_return std::unexpected(index::io_store_error(made.error()));
  auto written = co_await index::write_level_marker(*group.directory, static_cast<std::uint32_t>(count));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Set after the file is written, so a failure leaves 0 and a later call tries again.
  group.level_marker.store(count, std::memory_order_release);
  co_return Result();
}

// Finishes a level change that stopped after level.pending was written. On failure pending_level
// stays set for the next attempt. If the run names no level, the pending one is taken as the level
// on disk.
asio::awaitable<Result> roll_forward_pending_level(MutableGroup& group) {
  if (group.pending_level.load(std::memory_order_acquire) == 0 || !group.directory) co_return Result();
  auto rolled = co_await index::run_level_fan_out(*group.directory);
  if (!rolled) co_return std::unexpected(std::move(rolled.error()));
  const auto level = *rolled ? std::uint64_t{**rolled} : group.pending_level.load();
  group.level_marker.store(level, std::memory_order_release);
  group.pending_level.store(0, std::memory_order_release);
  co_return Result();
}

// Takes the commit lock, then waits until those who hold drain_lock shared have let go. The
// exclusive hold on drain_lock is not kept; the commit guard is what the caller gets, and it keeps
// other commits out.
asio::awaitable<std::optional<storage::AsyncMutex::Guard>> drain_group_writes(MutableGroup& group) {
  auto commit = co_await group.commit_lock.lock();
  if (!commit) co_return std::nullopt;
  if (!group.drain_lock.try_lock()) {
    auto drained = co_await group.drain_lock.lock();
    if (!drained) co_return std::nullopt;
  }
  co_return std::move(*commit);
}

}  // namespace vossel::mutable_store
