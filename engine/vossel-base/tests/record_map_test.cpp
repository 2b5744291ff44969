/*
 * Exercises a map of 16-byte keys to 64-bit values in two stages: merging queued updates and
 * defaults into sorted entries, then writing those entries to a file and reading them back. The
 * file tests build maps with map_of and compare the bytes on disk with expected_bytes, which
 * encodes the format separately from the writer. Failures are injected through Faults, whose
 * static state outlives a test, so it has to be reset before a fault is armed and again after the
 * call. The damage tests edit encoded bytes in memory or on disk, and the crash test kills a
 * forked writer to check that a reader finds one complete file or the other.
 */
#include "vossel/base/record_map.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vossel/base/allocator.hpp"
#include "vossel/base/record_map_writer.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::base {
namespace {

// Distinct numbers give distinct keys: 258 becomes the bytes 0, 0, 1, 2, then zeros up to the
// constant last byte.
RecordKey record_key(std::uint32_t n) {
  RecordKey k{};
  // Big-endian in the leading bytes, so byte order and number order agree.
  k[0] = static_cast<std::uint8_t>(n >> 24);
  k[1] = static_cast<std::uint8_t>(n >> 16);
  k[2] = static_cast<std::uint8_t>(n >> 8);
  k[3] = static_cast<std::uint8_t>(n);
  // The same in each key, so it never affects the order, but code that dropped or shifted the end
  // of a key would produce different bytes.
  k[15] = 0xee;
  return k;
}

// Copies the entries out in map order, so one vector comparison checks keys, values, order and
// count together.
std::vector<RecordEntry> all(const RecordMap& map) {
  std::vector<RecordEntry> out;
  for (const RecordEntry& e : map.entries()) out.push_back(e);
  return out;
}

// --- Merge --------------------------------------------------------------------------

struct MergeCase {
  const char* name;
  // Queued as updates and merged on their own, so they are stored entries by the time the updates
  // and defaults arrive.
  std::vector<RecordEntry> entries;   // merged in first
  std::vector<RecordEntry> updates;   // then appended in this order
  std::vector<RecordEntry> defaults;  // and these
  std::vector<RecordEntry> expected;
};

// Rules pinned down here: an update beats a stored entry, which beats a default. Among updates for
// one key the last counts, among defaults the first. Zero stands for "no entry", so it deletes as
// an update and adds nothing as a default.
TEST(RecordMapMerge, Precedence) {
  const RecordKey k = record_key(1);
  const RecordKey j = record_key(2);
  const MergeCase cases[] = {
      {"last update wins", {}, {{k, 5}, {k, 7}}, {}, {{k, 7}}},
      {"first default wins", {}, {}, {{k, 3}, {k, 4}}, {{k, 3}}},
      {"stored entry beats a default", {{k, 9}}, {}, {{k, 3}, {k, 4}}, {{k, 9}}},
      {"update beats a stored entry and a default", {{k, 9}}, {{k, 2}}, {{k, 3}}, {{k, 2}}},
      {"zero update deletes", {{k, 9}, {j, 1}}, {{k, 0}}, {}, {{j, 1}}},
      {"zero update after a value deletes", {}, {{k, 4}, {k, 0}}, {}, {}},
      {"value after a zero update stays", {{k, 9}}, {{k, 0}, {k, 6}}, {}, {{k, 6}}},
      {"zero update also beats a default", {}, {{k, 0}}, {{k, 3}}, {}},
      {"zero default adds nothing", {}, {}, {{k, 0}, {k, 3}}, {}},
      {"keys come out sorted", {}, {{j, 1}, {k, 2}}, {{record_key(0), 5}}, {{record_key(0), 5}, {k, 2}, {j, 1}}},
  };
  for (const MergeCase& c : cases) {
    RecordMap map;
    for (const RecordEntry& e : c.entries) map.update(e.key, e.value);
    // Without this merge the first batch would still be pending, and the cases about stored
    // entries would only test one update against another.
    map.merge();
    for (const RecordEntry& e : c.updates) map.update(e.key, e.value);
    for (const RecordEntry& e : c.defaults) map.set_default(e.key, e.value);
    map.merge();
    // The expected lists are in key order, not call order: with updates for keys 2 and 1 and a
    // default for key 0, the entries come out as 0, 1, 2.
    EXPECT_EQ(all(map), c.expected) << c.name;
    EXPECT_TRUE(map.merged()) << c.name;
    EXPECT_EQ(map.pending_updates(), 0u);
    EXPECT_EQ(map.pending_defaults(), 0u);
  }
}

TEST(RecordMapMerge, InPlaceZeroIsDroppedOnlyWhenTheChangedCountForcesAMerge) {
  RecordMap map;
  map.update(record_key(1), 10);
  map.update(record_key(2), 20);
  map.merge();
  // Writing through entries_mut goes round update(), so nothing is pending and the changed count
  // stays 0. The entry remains with value 0 until a merge has a reason to walk the entries.
  map.entries_mut().get_mut(0).value = 0;

  map.merge();  // nothing pending, changed count 0: untouched
  ASSERT_EQ(map.entries().length(), 2u);
  EXPECT_EQ(map.entries().get(0).value, 0u);

  // Code that edits entries in place has to report it this way. The count alone makes merged()
  // false, and the next merge then drops the zero entry and sets the count back to 0.
  map.add_changed();
  EXPECT_FALSE(map.merged());
  map.merge();
  EXPECT_EQ(all(map), (std::vector<RecordEntry>{{record_key(2), 20}}));
  EXPECT_EQ(map.changed_count(), 0u);
}

// Keeps a std::map in step with the record map by applying the same precedence rules in plain
// form, and compares the two after each round.
TEST(RecordMapMerge, RandomChangesMatchAnOrderedMap) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(99);
  RecordMap map;
  std::map<RecordKey, std::uint64_t> model;
  for (int round = 0; round < 60; ++round) {
    std::map<RecordKey, std::uint64_t> updates;   // last one counts
    std::map<RecordKey, std::uint64_t> defaults;  // first one counts
    const int changes = static_cast<int>(rng() % 200);
    for (int i = 0; i < changes; ++i) {
      // Up to 199 changes over 300 possible keys make repeated keys within a round, and hits on
      // keys stored in earlier rounds, common.
      const RecordKey k = record_key(rng() % 300);
      // About one change in four is a zero, so deletions and empty defaults turn up all the time.
      const std::uint64_t v = rng() % 4 == 0 ? 0 : 1 + rng() % 1000;
      if (rng() % 2 == 0) {
        map.update(k, v);
        updates[k] = v;
      } else {
        map.set_default(k, v);
        // emplace keeps the first value, even a zero: defaults of 0 and then 3 for one key leave 0
        // here, which adds nothing.
        defaults.emplace(k, v);
      }
    }
    // A default counts only where the key has neither an update in this round nor a stored entry,
    // so a key updated to zero stays absent even when a default names it as well.
    for (const auto& [k, v] : defaults) {
      if (!updates.contains(k) && !model.contains(k) && v != 0) model[k] = v;
    }
    for (const auto& [k, v] : updates) {
      if (v == 0)
        model.erase(k);
      else
        model[k] = v;
    }
    map.merge();
    std::vector<RecordEntry> expected;
    for (const auto& [k, v] : model) expected.push_back({k, v});
    ASSERT_EQ(all(map), expected) << "round " << round;
    ASSERT_TRUE(check_record_entries(map.entries()).has_value());
  }
  // Looks up the whole key range, so keys that were deleted or never added must come back as
  // nullopt, not just present keys with their value.
  for (std::uint32_t n = 0; n < 300; ++n) {
    const auto it = model.find(record_key(n));
    EXPECT_EQ(map.find(record_key(n)), it == model.end() ? std::nullopt : std::optional<std::uint64_t>(it->second));
  }
}

// --- Record files ---------------------------------------------------------------------

using testing::TempDir;

// A path that cannot be opened gives an empty vector, not an error, so comparisons against real
// contents fail on a missing file.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Keys step by 3, which leaves gaps between them, and salt keeps the values of two maps apart even
// for keys they share. With salt 2, entry 5 has key 15 and value 2000011. Values must not be zero,
// because a zero update would leave the entry out.
RecordMap map_of(std::uint32_t count, std::uint64_t salt = 1) {
  RecordMap map;
  for (std::uint32_t i = 0; i < count; ++i) map.update(record_key(i * 3), salt * 1000003 + i);
  map.merge();
  return map;
}

// Eight bytes long, so entry n starts at offset 8 + 24 * n, the sum that the damage tests rely on.
const RecordFileHeader kHeader{'V', 'R', 'E', 'C', 0, 0, 0, 1};

// Leaves temp_path empty, which makes the writer choose its own name beside the target: the final
// name with ".tmp" added.
RecordFileWrite job_for(const std::filesystem::path& final_path) {
  RecordFileWrite job;
  job.final_path = final_path;
  job.header = kHeader;
  return job;
}

// The file form: the header, then 24 bytes for each entry, the 16 key bytes followed by the value
// with its lowest byte first. There is no entry count and no checksum. A value of 258 is stored as
// 2, 1 and six zeros.
std::vector<std::uint8_t> expected_bytes(const RecordMap& map) {
  std::vector<std::uint8_t> out(kHeader.begin(), kHeader.end());
  for (const RecordEntry& e : map.entries()) {
    out.insert(out.end(), e.key.begin(), e.key.end());
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(e.value >> (8 * b)));
  }
  return out;
}

TEST(RecordFile, AnEmptyMapWritesOnlyTheHeader) {
  TempDir dir;
  RecordMap map;
  ASSERT_TRUE(write_record_file(job_for(dir.path() / "records"), map.entries()).has_value());
  EXPECT_EQ(read_bytes(dir.path() / "records"), std::vector<std::uint8_t>(kHeader.begin(), kHeader.end()));
  // The temporary file becomes the target by rename, so nothing may be left under its name after a
  // success.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "records.tmp"));
}

TEST(RecordFile, WrittenFilesReadBack) {
  TempDir dir;
  for (std::uint32_t count : {1u, 64u, 65u, 70000u}) {  // 70000 entries need more than 1024 segments
    const RecordMap map = map_of(count, count);
    // The same path serves each count, so from the second round on the write also has to replace
    // an existing file.
    const auto path = dir.path() / "records";
    ASSERT_TRUE(write_record_file(job_for(path), map.entries()).has_value()) << count;
    const auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 8u + 24u * count);
    EXPECT_EQ(bytes, expected_bytes(map)) << count;

    auto from_disk = read_record_file(path);
    ASSERT_TRUE(from_disk.has_value()) << from_disk.error().display();
    EXPECT_EQ(from_disk->header, kHeader);
    EXPECT_EQ(all(from_disk->map), all(map));

    auto decoded = decode_record_file(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(all(decoded->map), all(map));
    // Looks up the last key. For a count of 64 that is key 189 with value 64 * 1000003 + 63 =
    // 64000255. The ull suffix matters for 70000, where the product no longer fits in 32 bits.
    EXPECT_EQ(decoded->map.find(record_key(3 * (count - 1))), std::optional<std::uint64_t>(count * 1000003ull + count - 1));
  }
}

// The last step is a rename, which can replace the target in one go only within a single file
// system. A temporary file in another folder might lie on a different one, so the job is refused
// and neither path exists afterwards.
TEST(RecordFile, ATemporaryFileOutsideTheTargetFolderIsRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  RecordFileWrite job = job_for(dir.path() / "records");
  job.temp_path = dir.path() / "sub" / "records.tmp";
  auto r = write_record_file(job, map_of(3).entries());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RecordMapErrorKind::TempNotBesideTarget);
  EXPECT_FALSE(std::filesystem::exists(job.temp_path));
  EXPECT_FALSE(std::filesystem::exists(job.final_path));
}

TEST(RecordFile, PathsThatWouldWriteOverTheTargetAreRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string, not a char pointer, because the cases need the bytes after the NUL. The s
    // suffix in the table keeps them, where a plain literal would be cut at the NUL.
    std::string final_name;  // inside the test folder
    std::string temp_name;   // empty: the default beside the target
    RecordMapErrorKind expected;
  };
  // The system sees a path only up to its first NUL byte, so both NUL cases
  // name "records" itself for the open and the rename.
  const Case cases[] = {
      {"temporary is the target", "records", "records", RecordMapErrorKind::TempIsTarget},
      {"NUL in the target", "records\0x"s, "records"s, RecordMapErrorKind::PathHasNul},
      {"NUL in the default temporary", "records\0x"s, "", RecordMapErrorKind::PathHasNul},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const RecordMap old_map = map_of(3, 1);
    ASSERT_TRUE(write_record_file(job_for(dir.path() / "records"), old_map.entries()).has_value());
    RecordFileWrite job = job_for(dir.path() / c.final_name);
    // Left unset, the temporary name comes from the target: "records\0x" would give
    // "records\0x.tmp", which the system would open as "records", the very file to be protected.
    if (!c.temp_name.empty()) job.temp_path = dir.path() / c.temp_name;
    auto r = write_record_file(job, map_of(50, 2).entries());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error().display();
    // Besides the error kind, the old contents must be intact and the target must be the only
    // entry in the folder, so a stray temporary file is noticed too.
    EXPECT_EQ(read_bytes(dir.path() / "records"), expected_bytes(old_map)) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << c.name;
  }
  TempDir dir;
  ASSERT_TRUE(write_record_file(job_for(dir.path() / "records"), map_of(3, 1).entries()).has_value());
  // Reading needs the same check: cut at the NUL, this path names a file that exists, and the read
  // would succeed on the wrong name.
  auto read = read_record_file(dir.path() / "records\0x"s);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, RecordMapErrorKind::PathHasNul);
}

TEST(RecordFile, ACallerChosenTemporaryNameAndModeAreUsed) {
  TempDir dir;
  RecordFileWrite job = job_for(dir.path() / "records");
  job.temp_path = dir.path() / "records.new";
  job.options.mode = 0600;
  job.options.exclusive = true;
  ASSERT_TRUE(write_record_file(job, map_of(5).entries()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(job.final_path.c_str(), &st), 0);
  // The mask removes the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(job.temp_path));

  // With exclusive set, the open must fail if the temporary name is taken, even by a leftover
  // file.
  put_bytes(job.temp_path, {1, 2, 3});  // a stale temporary file
  auto r = write_record_file(job, map_of(5).entries());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecordMapError::from_errno(EEXIST));
  // The clean-up that deletes the temporary file after a failed write must not run here, because
  // this call did not create the file.
  EXPECT_EQ(read_bytes(job.temp_path), (std::vector<std::uint8_t>{1, 2, 3}));  // a failed open touches nothing
}

// Fault injection: the writer's system calls are swapped for these.
struct Faults {
  static inline std::size_t max_write = 0;  // 0: no limit
  // Number of writes let through before one fails: 0 fails the first, 2 fails the third, and -1
  // turns the fault off.
  static inline int write_calls_before_failure = -1;
  static inline int write_error = 0;       // errno of the failing write; 0 means it writes nothing
  static inline int fsync_file_error = 0;
  static inline int fsync_dir_error = 0;
  static inline int rename_error = 0;
  static inline int close_error = 0;
  // The offset of each pwritev call, with failing calls included.
  static inline std::vector<off_t> offsets;
  static inline int file_fsyncs = 0;
  static inline int dir_fsyncs = 0;

  // The replacements are passed as plain function pointers and can carry no state of their own,
  // hence the static fields. A value left set would leak into the next test that uses these calls.
  static void reset() {
    max_write = 0;
    write_calls_before_failure = -1;
    write_error = 0;
    fsync_file_error = fsync_dir_error = rename_error = close_error = 0;
    offsets.clear();
    file_fsyncs = dir_fsyncs = 0;
  }

  static ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) {
    offsets.push_back(offset);
    // Counts down once per call and drops to -1 on the failing one, so exactly one write fails.
    // Starting from 2, the first two calls pass, the third fails and later ones pass again.
    if (write_calls_before_failure >= 0 && write_calls_before_failure-- == 0) {
      // Returns 0 without setting errno: the write took no bytes yet reported no error, which the
      // writer has to turn into WriteZero itself.
      if (write_error == 0) return 0;
      errno = write_error;
      return -1;
    }
    if (max_write == 0) return ::pwritev(fd, iov, count, offset);
    // Writes at most max_write bytes of the first segments.
    std::vector<iovec> cut;
    // Trims the segment list to the limit. With a limit of 100, segments of 8 and 240 bytes become
    // 8 and 92, and the real call then returns 100 as an ordinary short write.
    std::size_t left = max_write;
    for (int i = 0; i < count && left > 0; ++i) {
      const std::size_t n = std::min(left, iov[i].iov_len);
      cut.push_back({iov[i].iov_base, n});
      left -= n;
    }
    return ::pwritev(fd, cut.data(), static_cast<int>(cut.size()), offset);
  }
  static int fsync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    // A descriptor is all fsync gets, so the file type tells the record file from its folder. The
    // call is counted before the fault is looked at, so failed flushes count too.
    ++(S_ISDIR(st.st_mode) ? dir_fsyncs : file_fsyncs);
    const int e = S_ISDIR(st.st_mode) ? fsync_dir_error : fsync_file_error;
    if (e != 0) {
      errno = e;
      return -1;
    }
    return ::fsync(fd);
  }
  static int rename(const char* from, const char* to) {
    if (rename_error != 0) {
      errno = rename_error;
      return -1;
    }
    return ::rename(from, to);
  }
  // Closes the descriptor for real before reporting an error, so an injected failure leaks
  // nothing. errno is set last, because the real close could change it.
  static int close(int fd) {
    ::close(fd);
    if (close_error != 0) {
      errno = close_error;
      return -1;
    }
    return 0;
  }
  static RecordFileSyscalls calls() {
    return RecordFileSyscalls{&Faults::pwritev, &Faults::fsync, &Faults::rename, &Faults::close};
  }
};

TEST(RecordFile, AShortWriteContinuesAtTheNextByte) {
  Faults::reset();
  Faults::max_write = 7;
  TempDir dir;
  const RecordMap map = map_of(10);
  ASSERT_TRUE(write_record_file(job_for(dir.path() / "records"), map.entries(), Faults::calls()).has_value());
  EXPECT_EQ(read_bytes(dir.path() / "records"), expected_bytes(map));
  // The file has 8 + 10 * 24 = 248 bytes. At 7 bytes a call that takes 36 writes, the last of only
  // 3 bytes, and adding 6 before the division rounds it up.
  ASSERT_EQ(Faults::offsets.size(), (8u + 240u + 6u) / 7u);
  for (std::size_t i = 0; i < Faults::offsets.size(); ++i) EXPECT_EQ(Faults::offsets[i], static_cast<off_t>(7 * i));
  Faults::reset();
}

// Whichever step fails, the outcome must be the same: the error of that step, no temporary file,
// and the old target untouched.
TEST(RecordFile, FailuresRemoveTheTemporaryFileAndKeepTheTarget) {
  struct Case {
    const char* name;
    void (*arm)();
    RecordMapError expected;
  };
  const Case cases[] = {
      {"write refused", [] { Faults::write_calls_before_failure = 0; },
       RecordMapError{RecordMapErrorKind::WriteZero, 0, 0}},
      {"write fails midway",
       [] {
         // Two writes of 100 bytes succeed before the third fails, so the temporary file already
         // holds 200 of its 1208 bytes when it has to be removed.
         Faults::max_write = 100;
         Faults::write_calls_before_failure = 2;
         Faults::write_error = ENOSPC;
       },
       RecordMapError::from_errno(ENOSPC)},
      {"flush fails", [] { Faults::fsync_file_error = EIO; }, RecordMapError::from_errno(EIO)},
      {"rename fails", [] { Faults::rename_error = EXDEV; }, RecordMapError::from_errno(EXDEV)},
      {"close fails", [] { Faults::close_error = EIO; }, RecordMapError::from_errno(EIO)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "records";
    const RecordMap old_map = map_of(3, 1);
    // Uses the real system calls, before any fault is armed, so that there is an old file to lose.
    ASSERT_TRUE(write_record_file(job_for(path), old_map.entries()).has_value());
    Faults::reset();
    c.arm();
    auto r = write_record_file(job_for(path), map_of(50, 2).entries(), Faults::calls());
    // Comes before the assertions, since a failing ASSERT leaves the test at once and would leave
    // the fault armed.
    Faults::reset();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "records.tmp")) << c.name;
    // This includes the close case: the old bytes can only survive there if the result of close is
    // looked at before the rename.
    EXPECT_EQ(read_bytes(path), expected_bytes(old_map)) << c.name;
  }
}

// The folder is flushed after the rename, when the new file already stands under its final name,
// so an error at that point does not turn the write into a failure.
TEST(RecordFile, AFailedFolderFlushIsIgnored) {
  Faults::reset();
  Faults::fsync_dir_error = EIO;
  TempDir dir;
  const RecordMap map = map_of(4);
  auto r = write_record_file(job_for(dir.path() / "records"), map.entries(), Faults::calls());
  // Copied out because reset() sets the counter back to zero.
  const int dir_fsyncs = Faults::dir_fsyncs;
  Faults::reset();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dir_fsyncs, 1);
  EXPECT_EQ(read_bytes(dir.path() / "records"), expected_bytes(map));
}

TEST(RecordFile, TheFileAndTheFolderAreFlushedOnlyWhenAsked) {
  struct Case {
    bool sync_file;
    bool sync_directory;
  };
  // All four combinations run, so each flag is shown to control its own flush and not the other
  // one.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    Faults::reset();
    TempDir dir;
    RecordFileWrite job = job_for(dir.path() / "records");
    job.sync_file = c.sync_file;
    job.sync_directory = c.sync_directory;
    const RecordMap map = map_of(4);
    auto r = write_record_file(job, map.entries(), Faults::calls());
    const int file_fsyncs = Faults::file_fsyncs;
    const int dir_fsyncs = Faults::dir_fsyncs;
    Faults::reset();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(file_fsyncs, c.sync_file ? 1 : 0) << "sync_file " << c.sync_file << ", sync_directory " << c.sync_directory;
    EXPECT_EQ(dir_fsyncs, c.sync_directory ? 1 : 0) << "sync_file " << c.sync_file << ", sync_directory " << c.sync_directory;
    EXPECT_EQ(read_bytes(job.final_path), expected_bytes(map));
  }
}

TEST(RecordFile, AnUnopenableTemporaryFileFailsWithNothingWritten) {
  TempDir dir;
  const auto path = dir.path() / "missing" / "records";
  auto r = write_record_file(job_for(path), map_of(4).entries());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecordMapError::from_errno(ENOENT));
  // ENOENT is 2 on Linux. The text is the system's own message with the number added.
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

using testing::run_await;

// The awaitable versions must give the same contents and the same errno errors as the direct
// calls.
TEST(RecordFile, TheJobsRunOnTheSyscallPool) {
  TempDir dir;
  const RecordMap map = map_of(1000);
  auto written = run_await(write_file(job_for(dir.path() / "records"), map.entries()));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto back = run_await(read_file(dir.path() / "records"));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(all(back->map), all(map));

  auto missing = run_await(read_file(dir.path() / "nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), RecordMapError::from_errno(ENOENT));
}

// --- Damaged record files ------------------------------------------------------------------

TEST(RecordFileDamage, TruncationsAreRefusedOrAreAShorterValidFile) {
  // Six entries make a file of 152 bytes. A cut at 56 leaves (56 - 8) / 24 = 2 whole entries and
  // is accepted, while a cut at 57 is refused.
  const RecordMap map = map_of(6);
  const auto good = expected_bytes(map);
  const auto full = all(map);
  for (std::size_t len = 0; len < good.size(); ++len) {
    auto r = decode_record_file(std::span(good).first(len));
    // No count and no trailer: a cut on an entry boundary is a valid, shorter file.
    if (len >= 8 && (len - 8) % 24 == 0) {
      ASSERT_TRUE(r.has_value()) << len;
      const auto got = all(r->map);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << len;
      EXPECT_EQ(got.size(), (len - 8) / 24);
    } else {
      ASSERT_FALSE(r.has_value()) << len;
      // The error carries the full length found, header included.
      EXPECT_EQ(r.error(), (RecordMapError{RecordMapErrorKind::BadLength, 0, len}));
    }
  }
}

// A changed byte may still leave a legal file, for instance one with another value, and the format
// has nothing to detect that. What is required is that an accepted file decodes without loss, so
// encoding it again gives the damaged bytes exactly.
TEST(RecordFileDamage, FlippedBytesAreRefusedOrRoundTrip) {
  const auto good = expected_bytes(map_of(8));
  for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x40}, std::uint8_t{0xff}}) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      auto bytes = good;
      bytes[at] ^= mask;
      auto r = decode_record_file(bytes);
      if (!r) continue;
      std::vector<std::uint8_t> again(r->header.begin(), r->header.end());
      for (const RecordEntry& e : r->map.entries()) {
        // Takes the entry's bytes straight from memory. This matches the file only while
        // RecordEntry is 24 bytes without padding and the machine stores the lowest byte first.
        const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
        again.insert(again.end(), p, p + sizeof e);
      }
      EXPECT_EQ(again, bytes) << at;
    }
  }
}

TEST(RecordFileDamage, SpecificDamageIsNamed) {
  const auto good = expected_bytes(map_of(4));
  struct Case {
    const char* name;
    // Entry n starts at 8 + 24 * n and its value 16 bytes later, so the zero value case clears
    // bytes 72 to 79, the value of entry 2.
    void (*damage)(std::vector<std::uint8_t>&);
    // For keys out of order the index is that of the later entry of the pair: swapping keys 0 and
    // 1 reports 1, and copying key 2 over key 3 reports 3, so equal keys count as out of order.
    // The trailing byte turns 104 bytes into 105.
    RecordMapError expected;
  };
  const Case cases[] = {
      {"zero value", [](auto& b) { std::fill_n(b.begin() + 8 + 24 * 2 + 16, 8, 0); },
       RecordMapError{RecordMapErrorKind::ZeroValue, 0, 2}},
      {"swapped keys",
       [](auto& b) { std::swap_ranges(b.begin() + 8, b.begin() + 24, b.begin() + 8 + 24); },
       RecordMapError{RecordMapErrorKind::KeysOutOfOrder, 0, 1}},
      {"repeated key", [](auto& b) { std::copy_n(b.begin() + 8 + 48, 16, b.begin() + 8 + 72); },
       RecordMapError{RecordMapErrorKind::KeysOutOfOrder, 0, 3}},
      {"trailing byte", [](auto& b) { b.push_back(0); }, RecordMapError{RecordMapErrorKind::BadLength, 0, 105}},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    auto r = decode_record_file(bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().display();
  }
  EXPECT_EQ((RecordMapError{RecordMapErrorKind::ZeroValue, 0, 2}).display(), "record file entry 2 holds value 0");
}

TEST(RecordFileDamage, ADamagedFileOnDiskIsRefused) {
  TempDir dir;
  const auto path = dir.path() / "records";
  auto bytes = expected_bytes(map_of(100));
  // Leaves 2403 bytes, which ends 19 bytes into the last entry.
  bytes.resize(bytes.size() - 5);
  put_bytes(path, bytes);
  auto r = read_record_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RecordMapErrorKind::BadLength);

  bytes = expected_bytes(map_of(100));
  std::fill_n(bytes.begin() + 8 + 24 * 70 + 16, 8, 0);
  put_bytes(path, bytes);
  r = read_record_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (RecordMapError{RecordMapErrorKind::ZeroValue, 0, 70}));
}

// A writer killed at any moment leaves the old file or the complete new one.
TEST(RecordFileCrash, AKilledWriterNeverLeavesAPartialFile) {
  TempDir dir;
  const auto path = dir.path() / "records";
  // Different counts and salts give files of 960008 and 720008 bytes with different values, so a
  // mixture of the two could not pass for either.
  const RecordMap a = map_of(40000, 1);
  const RecordMap b = map_of(30000, 2);
  ASSERT_TRUE(write_record_file(job_for(path), a.entries()).has_value());
  const auto a_bytes = expected_bytes(a);
  const auto b_bytes = expected_bytes(b);
  const int rounds = vossel::testing::kill_rounds(5);
  // The rounds share one folder. A killed writer can leave its temporary file behind, and the
  // writer of the next round has to succeed in spite of it.
  for (int round = 0; round < rounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Alternates between the two maps until killed; says once it has begun.
      for (int i = 0;; ++i) {
        // _exit leaves the child without running the exit handlers and stream flushes inherited
        // from the test process. The codes 3 and 4 tell a failed write from a failed signal.
        if (!write_record_file(job_for(path), (i % 2 == 0 ? b : a).entries()).has_value()) ::_exit(3);
        if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char signal_byte = 0;
    // Returns once the child has finished its first write. With the parent's copy of the write end
    // closed, a child that dies early makes this read return 0 instead of blocking for ever.
    ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1);
    ::close(ready[0]);
    // Round 0 kills at once, round 2 after 6 ms, and so on, which moves the kill to different
    // points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left through _exit was not killed by a signal, so a write error in the child is
    // reported as such and not taken for a successful round.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    const auto now = read_bytes(path);
    EXPECT_TRUE(now == a_bytes || now == b_bytes) << "round " << round << ": " << now.size() << " bytes";
    auto decoded = read_record_file(path);
    EXPECT_TRUE(decoded.has_value());
  }
}

}  // namespace
}  // namespace vossel::base
