/*
 * Keeps 64-bit modified times under 16-byte keys, split by the key's first byte into 256 buckets,
 * each held in memory and backed by its own file. A bucket is read from disk on first use; lookups
 * then search its sorted records under a shared lock. New keys gather in two pending lists that
 * compact merges into the sorted records, while a change to a key already sorted is made in place.
 * Changes raise a per-slot dirty flag, and write_modified_time_records later rewrites the flagged
 * buckets through a temporary file and a rename. A value of zero means no known time: lookups
 * treat it as a miss and compaction drops it.
 */
#include "vossel/state/modified_time_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::state {

namespace {

constexpr std::array<std::uint8_t, 4> kBucketMagic{'V', 'O', 'M', 'T'};
constexpr std::uint32_t kBucketVersion = 1;
// (size - 8) must stay below this: N is at most 4,194,304.
constexpr std::uint64_t kBucketBodyLimit = 100'663'320;
constexpr const char* kRepositoryLogTarget = "vossel_revision::repository";

// The key's bytes as two big-endian words: ordered as the bytes are, at two
// compares instead of a memcmp call per probe of a lookup's search.
std::pair<std::uint64_t, std::uint64_t> key_words(const RecordCacheKey& key) {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  // Without the swap a little-endian load would order keys wrongly: leading bytes 01 00 would load
  // as 1 and 00 01 as 256. The order has to agree with the plain key comparison used in decoding
  // and in compact.
  if constexpr (std::endian::native == std::endian::little) return {__builtin_bswap64(high), __builtin_bswap64(low)};
  return {high, low};
}

bool key_less(const ModifiedTimeRecord& a, const ModifiedTimeRecord& b) { return key_words(a.key) < key_words(b.key); }

// The first record not below `wanted` in a sorted bucket. Keys are hash
// output, spread evenly after the bucket's byte: the search starts where the
// key's value puts it and gallops out to a bracket, touching two or three
// cache lines where a plain binary search of a few hundred records touches
// nine. Any other spread only costs the galloping's steps.
std::vector<ModifiedTimeRecord>::const_iterator find_sorted_record(const std::vector<ModifiedTimeRecord>& sorted,
                                                                   std::pair<std::uint64_t, std::uint64_t> wanted) {
  const std::size_t n = sorted.size();
  if (n == 0) return sorted.end();
  auto below = [&](std::size_t i) { return key_words(sorted[i].key) < wanted; };
  // The shift drops the first byte, which is the same for the whole bucket, and fills in the
  // ninth, leaving a 64-bit fraction of the key range.
  const std::uint64_t fraction = wanted.first << 8 | wanted.second >> 56;
  // Scales the fraction to an index below n: with 300 records and a second key byte of 0x80
  // followed by zeros, the guess is 150. The 128-bit product keeps the multiplication from
  // overflowing.
  const auto guess = static_cast<std::size_t>((static_cast<unsigned __int128>(fraction) * n) >> 64);
  std::size_t lo = 0, hi = 0;  // the answer lies in [lo, hi]
  std::size_t step = 1;
  if (below(guess)) {
    // Gallops upward, with every record before lo known to be below the wanted key. From a guess
    // of 150 the probes are 151, 153, 156 and so on, until one is not below or the end is passed.
    lo = hi = guess + 1;
    while (hi < n && below(hi)) {
      lo = hi + 1;
      hi = lo + step;
      step *= 2;
    }
    // The last jump may overshoot the end, so hi is clamped before it becomes an iterator.
    hi = std::min(hi, n);
  } else {
    // Gallops downward, with the record at hi known not to be below the wanted key. From a guess
    // of 150 the probes are 149, 147, 144 and so on, and lo stops at 0 instead of wrapping.
    lo = hi = guess;
    while (lo > 0 && !below(lo - 1)) {
      hi = lo - 1;
      lo = hi >= step ? hi - step : 0;
      step *= 2;
    }
  }
  auto first = sorted.begin() + static_cast<std::ptrdiff_t>(lo);
  auto last = sorted.begin() + static_cast<std::ptrdiff_t>(hi);
  // If every record in the range is below the key, this returns hi, which is still the right
  // answer because the bracket includes it.
  return std::lower_bound(first, last, wanted,
                          [](const ModifiedTimeRecord& r, const auto& w) { return key_words(r.key) < w; });
}

// Two lowercase hex digits with the leading zero kept, so bucket 10 is named 0a.
std::string bucket_name(std::uint8_t bucket) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{kHex[bucket >> 4], kHex[bucket & 0xF]};
}

// The error number is a parameter so that callers capture errno before the string building here
// can change it.
std::string errno_text(const char* what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::generic_category().message(error);
}

// Missing is kept apart from Failed because a bucket with no file simply loads as empty, while a
// failed read also marks it for rewriting.
enum class ReadOutcome { Read, Missing, Failed };

// The whole file, refusing sizes no bucket can have before allocating.
ReadOutcome read_bucket_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = errno_text("opening", path, errno);
    return ReadOutcome::Failed;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    error = errno_text("sizing", path, errno);
    ::close(fd);
    return ReadOutcome::Failed;
  }
  // The bound is exclusive: 4,194,304 records of 24 bytes make a body of 100,663,296 and pass,
  // while one more record reaches the limit exactly and is refused.
  if (static_cast<std::uint64_t>(size) >= kModifiedTimeBucketHeaderSize + kBucketBodyLimit) {
    error = "bucket file too large";
    ::close(fd);
    return ReadOutcome::Failed;
  }
  // An empty file is read successfully as zero bytes; the decoder then refuses it for lacking a
  // header.
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after it was sized, which counts as a failure so that no
    // partly filled buffer is decoded.
    if (n <= 0) {
      error = n == 0 ? std::string("file ended before the requested read length") : errno_text("reading", path, errno);
      ::close(fd);
      return ReadOutcome::Failed;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ReadOutcome::Read;
}

std::optional<std::string> write_file_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The temporary file sits beside the target, so the rename stays in one directory and swaps the
  // whole file at once. The name is fixed, so two writers of one path must not overlap;
  // write_bucket ensures this with write_mutex.
  const std::filesystem::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text("creating", temp, errno);
  std::size_t done = 0;
  std::optional<std::string> failure;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n == 0 ? std::string("file refused further writes") : errno_text("writing", temp, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Close can report a write error that earlier calls did not, so it is checked before the rename.
  // An earlier failure keeps its own message.
  if (::close(fd) != 0 && !failure) failure = errno_text("closing", temp, errno);
  if (!failure && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno_text("renaming", temp, errno);
  if (failure) ::unlink(temp.c_str());
  return failure;
}

}  // namespace

// Accepts a file only as a whole: one bad record rejects everything, and load_locked then starts
// the bucket empty. Zero values are let through and counted there.
StateResult<std::vector<ModifiedTimeRecord>> decode_modified_time_bucket(std::uint8_t bucket,
                                                                         std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kModifiedTimeBucketHeaderSize) return std::unexpected(internal_error("bucket file shorter than its header"));
  if (!std::equal(kBucketMagic.begin(), kBucketMagic.end(), bytes.begin()))
    return std::unexpected(internal_error("bucket file without its magic"));
  // A failed load becomes 0, which differs from the expected version and so is refused too.
  if (base::load_le<std::uint32_t>(bytes, 4).value_or(0) != kBucketVersion)
    return std::unexpected(internal_error("bucket file of another version"));
  const std::size_t body = bytes.size() - kModifiedTimeBucketHeaderSize;
  if (body % kModifiedTimeRecordSize != 0)
    return std::unexpected(internal_error("bucket file with a partial record"));
  if (body >= kBucketBodyLimit) return std::unexpected(internal_error("bucket file too large"));
  std::vector<ModifiedTimeRecord> records(body / kModifiedTimeRecordSize);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto at = bytes.subspan(kModifiedTimeBucketHeaderSize + i * kModifiedTimeRecordSize, kModifiedTimeRecordSize);
    std::copy_n(at.begin(), 16, records[i].key.begin());
    records[i].value = base::load_le<std::uint64_t>(at, 16).value_or(0);
    if (records[i].key[0] != bucket) return std::unexpected(internal_error("bucket file holding another bucket's key"));
    // The comparison is strict, so duplicates are refused as well. The searches over the sorted
    // records depend on this order.
    if (i > 0 && !(records[i - 1].key < records[i].key))
      return std::unexpected(internal_error("bucket file keys out of order"));
  }
  return records;
}

// Records must arrive sorted, free of duplicates and all from one bucket, or decoding will refuse
// the file. Nothing here checks that; write_bucket compacts first.
std::vector<std::uint8_t> encode_modified_time_bucket(std::span<const ModifiedTimeRecord> records) {
  std::vector<std::uint8_t> out(kModifiedTimeBucketHeaderSize + records.size() * kModifiedTimeRecordSize);
  std::copy(kBucketMagic.begin(), kBucketMagic.end(), out.begin());
  (void)base::store_le<std::uint32_t>(out, 4, kBucketVersion);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto at = std::span(out).subspan(kModifiedTimeBucketHeaderSize + i * kModifiedTimeRecordSize,
                                           kModifiedTimeRecordSize);
    std::copy(records[i].key.begin(), records[i].key.end(), at.begin());
    (void)base::store_le<std::uint64_t>(at, 16, records[i].value);
  }
  return out;
}

ModifiedTimeTable::ModifiedTimeTable(std::filesystem::path records_dir, bool stored)
    : records_dir_(std::move(records_dir)), stored_(stored) {}

std::filesystem::path ModifiedTimeTable::bucket_path(std::uint8_t bucket) const {
  return records_dir_ / bucket_name(bucket);
}

bool ModifiedTimeTable::bucket_dirty(std::uint8_t bucket) const {
  return slots_[bucket].dirty.load(std::memory_order_acquire);
}

// The caller holds the slot's lock exclusively. Whatever the outcome, the slot ends up loaded, so
// a missing or unreadable file is not tried again on each access.
void ModifiedTimeTable::load_locked(std::uint8_t bucket, Slot& slot) {
  slot.bucket = Bucket{};
  // A file left from before the marker may hold times the records in memory
  // have since dropped; trusting it could hide a change.
  if (!stored_) {
    slot.loaded.store(true, std::memory_order_release);
    return;
  }
  std::vector<std::uint8_t> bytes;
  std::string error;
  const ReadOutcome read = read_bucket_file(bucket_path(bucket), bytes, error);
  if (read == ReadOutcome::Read) {
    auto decoded = decode_modified_time_bucket(bucket, bytes);
    if (decoded) {
      slot.bucket.sorted = std::move(*decoded);
      // zero_count must match the number of zero values in sorted; set_locked adjusts it and
      // compact resets it.
      slot.bucket.zero_count = static_cast<std::size_t>(
          std::count_if(slot.bucket.sorted.begin(), slot.bucket.sorted.end(),
                        [](const ModifiedTimeRecord& r) { return r.value == 0; }));
    } else {
      error = decoded.error().display();
    }
  }
  // Covers both a failed read and a file that was read but did not decode. A missing file leaves
  // the error empty and the bucket not dirty.
  if (read == ReadOutcome::Failed || !error.empty()) {
    slot.bucket = Bucket{};
    VOSSEL_LOG(base::kLogWarn, kModifiedTimeRecordsLogTarget,
               "Ignoring unreadable modified time records " + bucket_path(bucket).string());
    // The next write replaces the unreadable file.
    slot.dirty.store(true, std::memory_order_release);
  }
  slot.loaded.store(true, std::memory_order_release);
}

// The first check spares loaded buckets the exclusive lock. The second is needed because another
// thread may have loaded the bucket while this one waited, and loading again would discard its
// changes.
void ModifiedTimeTable::ensure_loaded(std::uint8_t bucket) {
  Slot& slot = slot_of(bucket);
  if (slot.loaded.load(std::memory_order_acquire)) return;
  std::unique_lock lock(slot.lock);
  if (!slot.loaded.load(std::memory_order_acquire)) load_locked(bucket, slot);
}

ModifiedTimeTable::Lookup ModifiedTimeTable::get_modified_time(const RecordCacheKey& key) {
  ensure_loaded(key[0]);
  Slot& slot = slot_of(key[0]);
  std::shared_lock lock(slot.lock);
  const auto& sorted = slot.bucket.sorted;
  const auto wanted = key_words(key);
  const auto it = find_sorted_record(sorted, wanted);
  // The generation is returned on a miss too, so that the caller can hand it back to
  // record_modified_time_if_absent along with the time it worked out.
  if (it != sorted.end() && it->key == key && it->value != 0) return Lookup{it->value, slot.bucket.generation};
  return Lookup{std::nullopt, slot.bucket.generation};
}

// Returns whether anything changed, so that callers can skip marking the bucket dirty. The caller
// holds the exclusive lock.
bool ModifiedTimeTable::set_locked(Bucket& bucket, const ModifiedTimeRecord& record) {
  const auto it = std::lower_bound(bucket.sorted.begin(), bucket.sorted.end(), record, key_less);
  if (it != bucket.sorted.end() && it->key == record.key) {
    if (it->value == record.value) return false;
    if (it->value == 0) --bucket.zero_count;
    if (record.value == 0) ++bucket.zero_count;
    // Writing in place keeps the order intact. A zero stays as an entry until the next compaction.
    it->value = record.value;
    return true;
  }
  // Appending avoids shifting the sorted records for each new key. The key may already be pending
  // with another value; compact keeps the later one.
  bucket.pending_set.push_back(record);
  return true;
}

void ModifiedTimeTable::compact_if_due(Bucket& bucket) {
  const std::size_t pending = bucket.pending_set.size() + bucket.pending_if_absent.size();
  // The allowance grows with the bucket, so the cost of a full merge is spread over many
  // insertions: 1,000 sorted records allow 256 pending, 4,000 allow 500.
  const std::size_t bound = bucket.sorted.empty() ? 256 : std::max<std::size_t>(256, bucket.sorted.size() / 8);
  if (pending > bound) compact(bucket);
}

// Three-way merge into a fresh sorted list without duplicates or zeros. The caller holds the
// exclusive lock; the generation is left unchanged.
void ModifiedTimeTable::compact(Bucket& bucket) {
  // The last value set for a key wins: reversed, stably sorted, first kept.
  std::vector<ModifiedTimeRecord> sets(bucket.pending_set.rbegin(), bucket.pending_set.rend());
  std::stable_sort(sets.begin(), sets.end(), key_less);
  sets.erase(std::unique(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
             sets.end());
  std::vector<ModifiedTimeRecord> absent = std::move(bucket.pending_if_absent);
  std::sort(absent.begin(), absent.end(), key_less);
  absent.erase(std::unique(absent.begin(), absent.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
               absent.end());

  std::vector<ModifiedTimeRecord> merged;
  merged.reserve(bucket.sorted.size() + sets.size() + absent.size());
  std::size_t s = 0, o = 0, a = 0;
  const auto& old = bucket.sorted;
  while (s < sets.size() || o < old.size() || a < absent.size()) {
    // The smallest key among the three heads; precedence sets > old > absent.
    const RecordCacheKey* smallest = nullptr;
    const std::array<const RecordCacheKey*, 3> heads{s < sets.size() ? &sets[s].key : nullptr,
                                                     o < old.size() ? &old[o].key : nullptr,
                                                     a < absent.size() ? &absent[a].key : nullptr};
    for (const RecordCacheKey* k : heads)
      if (k != nullptr && (smallest == nullptr || *k < *smallest)) smallest = k;
    const RecordCacheKey key = *smallest;
    std::optional<std::uint64_t> value;
    // Later assignments override earlier ones, which gives the precedence. Each list holding the
    // key must advance, or the key would come up again: with 5 in absent and 0 in sets, both move
    // on, the value ends as 0 and the key is dropped.
    if (a < absent.size() && absent[a].key == key) value = absent[a++].value;
    if (o < old.size() && old[o].key == key) value = old[o++].value;
    if (s < sets.size() && sets[s].key == key) value = sets[s++].value;
    if (value && *value != 0) merged.push_back({key, *value});
  }
  bucket.sorted = std::move(merged);
  bucket.pending_set.clear();
  bucket.pending_if_absent.clear();
  bucket.zero_count = 0;
}

void ModifiedTimeTable::set_modified_time(const RecordCacheKey& key, std::uint64_t value) {
  ensure_loaded(key[0]);
  Slot& slot = slot_of(key[0]);
  std::unique_lock lock(slot.lock);
  if (!set_locked(slot.bucket, {key, value})) return;
  compact_if_due(slot.bucket);
  // Raised while the lock is held and after the change, which write_bucket relies on to miss no
  // update.
  slot.dirty.store(true, std::memory_order_release);
}

// Stores a time worked out after a lookup, unless the bucket has changed generation or already has
// the key in its sorted records.
void ModifiedTimeTable::record_modified_time_if_absent(const RecordCacheKey& key, std::uint64_t value,
                                                       std::uint64_t generation) {
  ensure_loaded(key[0]);
  Slot& slot = slot_of(key[0]);
  std::unique_lock lock(slot.lock);
  Bucket& bucket = slot.bucket;
  // A merge since the lookup may have made this value out of date, so it is dropped silently.
  if (bucket.generation != generation) return;
  const ModifiedTimeRecord record{key, value};
  const auto it = std::lower_bound(bucket.sorted.begin(), bucket.sorted.end(), record, key_less);
  // An entry with value zero counts as present here, so a cleared time is not filled in again
  // while that entry remains.
  if (it != bucket.sorted.end() && it->key == key) return;
  // The pending sets are not searched; if one holds this key, compact lets it win.
  bucket.pending_if_absent.push_back(record);
  compact_if_due(bucket);
  slot.dirty.store(true, std::memory_order_release);
}

// Every record's key must start with bucket_number, since the decoder refuses a file with any
// other key. Order does not matter, and for duplicates the last one wins.
void ModifiedTimeTable::merge_modified_time_records(std::uint8_t bucket_number, std::vector<ModifiedTimeRecord> records) {
  ensure_loaded(bucket_number);
  Slot& slot = slot_of(bucket_number);
  std::unique_lock lock(slot.lock);
  Bucket& bucket = slot.bucket;
  if (!bucket.sorted.empty() || !bucket.pending_set.empty()) {
    for (const ModifiedTimeRecord& record : records) set_locked(bucket, record);
  } else {
    // With nothing sorted or set before, the list is taken over whole; the compaction below sorts
    // it and removes duplicates.
    bucket.pending_set = std::move(records);
  }
  // Even an empty list moves the generation on, which turns away if-absent values based on earlier
  // lookups.
  ++bucket.generation;
  compact(bucket);
  slot.dirty.store(true, std::memory_order_release);
}

void ModifiedTimeTable::record_modified_times(std::span<const ModifiedTimeRecord> records) {
  std::array<std::vector<ModifiedTimeRecord>, 256> lists;
  // Grouping first means each bucket is locked and compacted once per call. Input order is kept
  // within a group, so a later duplicate still wins.
  for (const ModifiedTimeRecord& record : records) lists[record.key[0]].push_back(record);
  for (std::size_t b = 0; b < lists.size(); ++b)
    if (!lists[b].empty()) merge_modified_time_records(static_cast<std::uint8_t>(b), std::move(lists[b]));
}

std::optional<std::string> ModifiedTimeTable::write_bucket(std::uint8_t bucket) {
  if (!stored_) return std::nullopt;
  Slot& slot = slot_of(bucket);
  // Held through the file write, so writers of one bucket take turns on its temporary file. It is
  // taken before the slot's lock.
  std::lock_guard writer(slot.write_mutex);
  // The flag is cleared before the records are copied. A change made after this raises it again
  // and costs at most an extra write; clearing it after the copy could lose a change made in
  // between.
  if (!slot.dirty.exchange(false, std::memory_order_acq_rel)) return std::nullopt;  // written by another
  std::vector<std::uint8_t> bytes;
  {
    // The lock covers only compacting and encoding, so lookups and updates can go on during the
    // disk write.
    std::unique_lock lock(slot.lock);
    compact(slot.bucket);
    bytes = encode_modified_time_bucket(slot.bucket.sorted);
  }
  auto failed = write_file_replacing(bucket_path(bucket), bytes);
  // The records are still in memory, so raising the flag again lets the next write retry.
  if (failed) slot.dirty.store(true, std::memory_order_release);
  return failed;
}

bool ModifiedTimeTable::any_bucket_dirty() const {
  if (!stored_) return false;
  for (const Slot& slot : slots_)
    if (slot.dirty.load(std::memory_order_acquire)) return true;
  return false;
}

std::optional<std::string> ModifiedTimeTable::create_records_dir() const {
  // One level only: the engine folder above is the repository's own, and a
  // project folder moved or deleted while open must not come back with it.
  std::error_code ec;
  // A directory that already exists is not an error.
  std::filesystem::create_directory(records_dir_, ec);
  if (ec) return "creating " + records_dir_.string() + ": " + ec.message();
  return std::nullopt;
}

void ModifiedTimeTable::write_modified_time_records() {
  if (!any_bucket_dirty()) return;
  // If the directory cannot be made, no bucket is tried and the dirty flags stay raised for a
  // later call.
  std::optional<std::string> first_error = create_records_dir();
  if (!first_error) {
    for (std::size_t b = 0; b < slots_.size(); ++b) {
      if (!slots_[b].dirty.load(std::memory_order_acquire)) continue;
      auto failed = write_bucket(static_cast<std::uint8_t>(b));
      // One bucket's failure does not stop the rest; only the first message is logged.
      if (failed && !first_error) first_error = std::move(failed);
    }
  }
  if (first_error)
    VOSSEL_LOG(base::kLogWarn, kRepositoryLogTarget, "Failed to write modified time records: " + *first_error);
}

}  // namespace vossel::state
