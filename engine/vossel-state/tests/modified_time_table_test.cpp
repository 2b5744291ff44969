/*
 * Checks a store of key-to-time records split into buckets by the first key byte, each bucket kept
 * in a file named after that byte in two hex digits. New sets wait in a pending list, a merge
 * folds that list into the sorted part that lookups read, and a write saves the dirty buckets and
 * clears their marks. The tests drive these steps against a temporary folder, then compare
 * lookups, file bytes, dirty marks and captured warnings. Several destroy one table and open a
 * second on the same folder, so that only the files can carry values across.
 */
#include "vossel/state/modified_time_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::state {
namespace {

namespace fs = std::filesystem;

// Byte 0 picks the bucket and byte 15 is the last one compared, so table_key(0x00, 1) and
// table_key(0x00, 2) are neighbours in bucket 0x00 and sort by their tail.
RecordCacheKey table_key(std::uint8_t bucket, std::uint8_t tail) {
  RecordCacheKey k{};
  k[0] = bucket;
  k[15] = tail;
  return k;
}

// A file that cannot be opened gives an empty vector, so a missing bucket file fails a size or
// content check instead of throwing.
std::vector<std::uint8_t> table_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// An output stream does not create folders, so the parent is made first. The stream is a temporary
// that closes at the end of the statement, which puts the bytes in the file before a table reads
// it.
void table_write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<std::streamsize>(bytes.size()));
}

// Only lines at exactly the warning level count. The text may match anywhere in the message, so a
// test can give the fixed part and leave out details that differ between systems.
std::size_t warnings_naming(const std::vector<vossel::testing::LogLine>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.level == base::kLogWarn && l.message.find(text) != std::string::npos;
  }));
}

TEST(ModifiedTimeTable, RecordsRoundTripThroughTheBucketFiles) {
  vossel::testing::TempDir dir;
  {
    // The inner scope destroys this table before the folder is opened again, so the values checked
    // afterwards must have come from the files.
    ModifiedTimeTable table(dir / "records");
    table.record_modified_times(std::vector<ModifiedTimeRecord>{
        {table_key(0x00, 1), 11}, {table_key(0x00, 2), 12}, {table_key(0xff, 9), 99}});
    // Dirtiness is kept per bucket: the three records touch 0x00 and 0xff, so 0x01 stays clean and
    // gets no file.
    EXPECT_TRUE(table.bucket_dirty(0x00));
    EXPECT_FALSE(table.bucket_dirty(0x01));
    table.write_modified_time_records();
    EXPECT_FALSE(table.bucket_dirty(0x00));
    EXPECT_TRUE(fs::exists(dir / "records/00"));
    EXPECT_TRUE(fs::exists(dir / "records/ff"));
    EXPECT_FALSE(fs::exists(dir / "records/01"));
    // A bucket is first written under a name ending in .tmp, and nothing of that name may stay
    // behind after a successful write.
    EXPECT_FALSE(fs::exists(dir / "records/00.tmp"));
  }
  ModifiedTimeTable reopened(dir / "records");
  EXPECT_EQ(reopened.get_modified_time(table_key(0x00, 2)).value, std::optional<std::uint64_t>(12));
  EXPECT_EQ(reopened.get_modified_time(table_key(0xff, 9)).value, std::optional<std::uint64_t>(99));
  EXPECT_FALSE(reopened.get_modified_time(table_key(0x00, 3)).value);
  // 8 bytes of header and two records of 24.
  EXPECT_EQ(table_file_bytes(dir / "records/00").size(), 8u + 2 * 24);
}

// A table kept in memory only neither writes its buckets nor trusts a file
// left in the folder from before, and still answers from what it holds.
TEST(ModifiedTimeTable, AnUnstoredTableReadsAndWritesNoBucketFile) {
  vossel::testing::TempDir dir;
  {
    ModifiedTimeTable stored(dir / "records");
    stored.record_modified_times(std::vector<ModifiedTimeRecord>{{table_key(0x07, 1), 71}});
    stored.write_modified_time_records();
    ASSERT_TRUE(fs::exists(dir / "records/07"));
  }
  const auto before = table_file_bytes(dir / "records/07");
  ModifiedTimeTable table(dir / "records", false);
  EXPECT_FALSE(table.stored());
  // The file does hold 71 for this key, so a value here would show that the table had read it.
  EXPECT_FALSE(table.get_modified_time(table_key(0x07, 1)).value);
  table.record_modified_times(std::vector<ModifiedTimeRecord>{{table_key(0x07, 2), 72}, {table_key(0x08, 1), 81}});
  EXPECT_EQ(table.get_modified_time(table_key(0x07, 2)).value, std::optional<std::uint64_t>(72));
  // New records leave no dirty mark in an unstored table, which gives the write below nothing to
  // do.
  EXPECT_FALSE(table.any_bucket_dirty());
  table.write_modified_time_records();
  // Asking for one bucket by number must not get past the rule either, although 0x08 holds a
  // record in memory.
  EXPECT_EQ(table.write_dirty_bucket(0x08), std::nullopt);
  // Comparing whole contents also catches a rewrite that adds key 2, which a check that the file
  // exists would miss.
  EXPECT_EQ(table_file_bytes(dir / "records/07"), before);
  EXPECT_FALSE(fs::exists(dir / "records/08"));
}

TEST(ModifiedTimeTable, DamagedBucketFilesAreIgnoredAndRewritten) {
  // The result is 56 bytes: the header in bytes 0 to 7, the first record in 8 to 31 and the second
  // in 32 to 55. In each record the key takes 16 bytes and the time 8. The offsets in the cases
  // below rely on this layout.
  const auto good = encode_modified_time_bucket(std::vector<ModifiedTimeRecord>{{table_key(0x05, 1), 7}, {table_key(0x05, 2), 8}});
  // Each change is made to a fresh copy of the good bytes, so a case has exactly one fault and the
  // faults do not add up.
  auto with = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"shorter than the header", {'V', 'O', 'M'}},
      {"bad magic", with([](auto& b) { b[0] = 'X'; })},
      {"version 2", with([](auto& b) { b[4] = 2; })},
      {"a partial record", with([](auto& b) { b.push_back(0); })},
      {"another bucket's key", with([](auto& b) { b[8] = 0x06; })},
      {"keys out of order", with([](auto& b) { std::swap_ranges(b.begin() + 8, b.begin() + 32, b.begin() + 32); })},
      {"two equal keys", with([](auto& b) { std::copy(b.begin() + 8, b.begin() + 24, b.begin() + 32); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder is asked first by itself, then the same bytes go through a table, which must
    // turn the error into an empty bucket and a warning.
    EXPECT_FALSE(decode_modified_time_bucket(0x05, c.bytes));
    vossel::testing::TempDir dir;
    table_write_bytes(dir / "records/05", c.bytes);
    vossel::testing::LogCapture logs(base::kLogWarn);
    ModifiedTimeTable table(dir / "records");
    EXPECT_FALSE(table.get_modified_time(table_key(0x05, 1)).value);
    // The text includes the full path, so the warning has to name the damaged file, and it has to
    // appear exactly once.
    EXPECT_EQ(warnings_naming(logs.lines(), "Ignoring unreadable modified time records " + (dir / "records/05").string()), 1u);
    // Nothing changed, yet the next write replaces the damaged file.
    EXPECT_TRUE(table.bucket_dirty(0x05));
    table.write_modified_time_records();
    // One fault drops the whole bucket: even a record that was still readable is gone, and the new
    // file is just a header.
    EXPECT_EQ(table_file_bytes(dir / "records/05"), encode_modified_time_bucket({}));
  }
  // The undamaged form loads.
  auto decoded = decode_modified_time_bucket(0x05, good);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->size(), 2u);
}

TEST(ModifiedTimeTable, AHeaderOnlyFileOrNoFileIsAnEmptyCleanBucketWithoutALog) {
  vossel::testing::TempDir dir;
  table_write_bytes(dir / "records/07", encode_modified_time_bucket({}));
  // This is the same form a damaged bucket is rewritten to, so it has to load as valid or the
  // warning would return on each open.
  ASSERT_EQ(table_file_bytes(dir / "records/07").size(), 8u);
  vossel::testing::LogCapture logs(base::kLogWarn);
  ModifiedTimeTable table(dir / "records");
  EXPECT_FALSE(table.get_modified_time(table_key(0x07, 1)).value);
  EXPECT_FALSE(table.get_modified_time(table_key(0x08, 1)).value);  // no file
  // A lookup alone must not mark these buckets, or asking for absent keys would lead to needless
  // files at the next write.
  EXPECT_FALSE(table.bucket_dirty(0x07));
  EXPECT_FALSE(table.bucket_dirty(0x08));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ModifiedTimeTable, PendingChangesShowAfterAMergeWithTheirPrecedence) {
  vossel::testing::TempDir dir;
  ModifiedTimeTable table(dir / "records");
  const RecordCacheKey a = table_key(0x10, 1), b = table_key(0x10, 2), c = table_key(0x10, 3);
  table.set_modified_time(a, 5);
  // A set goes to the pending list first: the lookup sees the sorted part only.
  auto first = table.get_modified_time(a);
  EXPECT_FALSE(first.value);
  table.set_modified_time(a, 6);  // set twice: the last value wins
  // The generation from the lookup is still current here, as no merge has run since. The pending
  // set of a to 6 beats the 1 offered now, while c has no other value and so gets its 30.
  table.record_modified_time_if_absent(a, 1, first.generation);
  table.record_modified_time_if_absent(c, 30, first.generation);
  table.merge_modified_time_records(0x10, {{b, 20}});
  EXPECT_EQ(table.get_modified_time(a).value, std::optional<std::uint64_t>(6));
  EXPECT_EQ(table.get_modified_time(b).value, std::optional<std::uint64_t>(20));
  EXPECT_EQ(table.get_modified_time(c).value, std::optional<std::uint64_t>(30));

  // A generation from before that merge adds nothing; a sorted key is kept.
  table.record_modified_time_if_absent(table_key(0x10, 4), 40, first.generation);
  // This lookup supplies a fresh generation, so the 21 offered for b below is turned down because
  // b is already sorted and not because the generation is old.
  const auto now = table.get_modified_time(table_key(0x10, 4));
  table.record_modified_time_if_absent(b, 21, now.generation);
  // Lookups do not see pending entries, so an empty merge is run to bring out a 40 or 21 that had
  // been queued by mistake.
  table.merge_modified_time_records(0x10, {});
  EXPECT_FALSE(table.get_modified_time(table_key(0x10, 4)).value);
  EXPECT_EQ(table.get_modified_time(b).value, std::optional<std::uint64_t>(20));

  // A time of 0 removes the key; no zero reaches the file.
  table.set_modified_time(b, 0);
  // Unlike the first set of a, this shows without a merge, since b is already in the sorted part.
  EXPECT_FALSE(table.get_modified_time(b).value);
  table.write_modified_time_records();
  // The file is decoded directly to see what was really stored: a and c in key order and no entry
  // for b.
  auto stored = decode_modified_time_bucket(0x10, table_file_bytes(dir / "records/10"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<ModifiedTimeRecord>{{a, 6}, {c, 30}}));
}

TEST(ModifiedTimeTable, ManySetsCompactOnTheirOwn) {
  vossel::testing::TempDir dir;
  ModifiedTimeTable table(dir / "records");
  // Keys repeat after 250, so tails 0 to 6 are set twice. Repeats count towards the bound, as 250
  // distinct keys alone would not pass 256.
  for (int i = 0; i < 257; ++i) table.set_modified_time(table_key(0x20, static_cast<std::uint8_t>(i % 250)), 100 + i);
  // The 257th pending set passed the bound of 256 and merged the list.
  EXPECT_EQ(table.get_modified_time(table_key(0x20, 3)).value, std::optional<std::uint64_t>(100 + 253));
  EXPECT_EQ(table.get_modified_time(table_key(0x20, 100)).value, std::optional<std::uint64_t>(200));
}

// Lookups start where a key's value places it in its bucket: every stored
// key is found and every absent one is not, however the keys are spread.
TEST(ModifiedTimeTable, LookupsFindEachKeyWhateverTheSpreadOfTheBucket) {
  struct Spread {
    const char* name;
    std::function<RecordCacheKey(std::uint32_t)> key;
  };
  // Both words are laid out with the highest byte first, so comparing keys byte by byte gives the
  // same order as comparing the numbers. The top byte of the high word is the bucket: 0x07 shifted
  // by 56 lands in k[0].
  auto word_key = [](std::uint64_t high, std::uint64_t low) {
    RecordCacheKey k{};
    for (int i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) k[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    return k;
  };
  // The low words start at 2, or at two below the maximum, which leaves the lowest and highest
  // possible keys of the bucket free for the absent lookups at the end.
  const Spread spreads[] = {
      // Even, as hash output is.
      {"even", [&](std::uint32_t i) { return word_key(0x07ull << 56 | (std::uint64_t{i} * 0x9E3779B97F4A7C15ull >> 8), std::uint64_t{i} * 2 + 2); }},
      // All in the low end, then all in the high end of the bucket.
      {"low end", [&](std::uint32_t i) { return word_key(0x07ull << 56, std::uint64_t{i} * 2 + 2); }},
      {"high end", [&](std::uint32_t i) { return word_key(0x07FFFFFFFFFFFFFFull, ~std::uint64_t{0} - 2 * i - 2); }},
      // Two clusters far apart.
      {"two clusters", [&](std::uint32_t i) {
         return word_key(0x07ull << 56 | (i % 2 == 0 ? 0x10ull << 48 : 0xE0ull << 48), std::uint64_t{i} * 2 + 2);
       }},
  };
  for (const auto& spread : spreads) {
    SCOPED_TRACE(spread.name);
    // The tiny counts leave a guessed start almost no room to be wrong in, while 700 gives the
    // search real distance to cover.
    for (std::uint32_t count : {1u, 2u, 3u, 700u}) {
      SCOPED_TRACE(count);
      vossel::testing::TempDir dir;
      ModifiedTimeTable table(dir / "records");
      std::vector<ModifiedTimeRecord> records;
      // In the high end spread the keys fall as i rises, so the table also has to sort what it is
      // given.
      for (std::uint32_t i = 0; i < count; ++i) records.push_back({spread.key(i), 1000 + i});
      table.record_modified_times(records);
      for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(table.get_modified_time(spread.key(i)).value, std::optional<std::uint64_t>(1000 + i)) << i;
        // One below and one above every stored key: never stored (keys
        // are two apart in their low word, or far apart).
        auto absent = spread.key(i);
        // Low words of stored keys are two apart and share their parity, so a flipped last bit
        // cannot hit another one: 2 becomes 3, and in the high end 0xFD becomes 0xFC.
        absent[15] ^= 1;
        ASSERT_FALSE(table.get_modified_time(absent).value) << i;
      }
      RecordCacheKey first{};
      first[0] = 0x07;
      RecordCacheKey last{};
      last.fill(0xFF);
      last[0] = 0x07;
      // These two keys lie at the very edges of the bucket, where a start position worked out from
      // the key is most likely to fall outside the records.
      EXPECT_FALSE(table.get_modified_time(first).value);
      EXPECT_FALSE(table.get_modified_time(last).value);
    }
  }
}

TEST(ModifiedTimeTable, WritingTouchesOnlyDirtyBucketsAndAFailureStaysDirty) {
  vossel::testing::TempDir dir;
  {
    ModifiedTimeTable table(dir / "records");
    table.write_modified_time_records();
    EXPECT_FALSE(fs::exists(dir / "records"));  // nothing dirty: not even the folder
  }
  ModifiedTimeTable table(dir / "records");
  table.record_modified_times(std::vector<ModifiedTimeRecord>{{table_key(0x03, 1), 1}, {table_key(0x04, 1), 2}});
  // A folder that occupies the temporary name makes the write of bucket 0x03 fail while 0x04 is
  // unaffected.
  fs::create_directories(dir / "records/03.tmp");  // the temporary file cannot be made
  vossel::testing::LogCapture logs(base::kLogWarn);
  table.write_modified_time_records();
  EXPECT_EQ(warnings_naming(logs.lines(), "Failed to write modified time records: "), 1u);
  // The failed bucket keeps its mark and its record in memory, and the failure does not stop the
  // later bucket from being written.
  EXPECT_TRUE(table.bucket_dirty(0x03));
  EXPECT_FALSE(fs::exists(dir / "records/03"));
  EXPECT_FALSE(table.bucket_dirty(0x04));
  EXPECT_TRUE(fs::exists(dir / "records/04"));
  fs::remove(dir / "records/03.tmp");
  // No record has changed since the failure, so it is the kept mark alone that makes this write
  // try again.
  table.write_modified_time_records();
  EXPECT_FALSE(table.bucket_dirty(0x03));
  EXPECT_TRUE(fs::exists(dir / "records/03"));
}

// The project folder went away (moved, deleted, a drive unplugged) while the
// repository was open: writing its records must not bring it back.
TEST(ModifiedTimeTable, RecordsOfAVanishedProjectFolderDoNotRecreateIt) {
  vossel::testing::TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project / ".vossel");
  ModifiedTimeTable table(project / ".vossel/records");
  // A write may create the records folder itself, as the round trip test relies on, but not the
  // folders above it.
  table.record_modified_times(std::vector<ModifiedTimeRecord>{{table_key(0x05, 1), 5}});
  fs::remove_all(project);
  vossel::testing::LogCapture logs(base::kLogWarn);
  table.write_modified_time_records();
  EXPECT_FALSE(fs::exists(project));
  EXPECT_EQ(warnings_naming(logs.lines(), "Failed to write modified time records: "), 1u);
  // The record stays marked as unsaved, so a later write can still store it.
  EXPECT_TRUE(table.bucket_dirty(0x05));
}

}  // namespace
}  // namespace vossel::state
