/*
 * Checks how the start of a file at a revision is read: a file within the limit is written out
 * whole, and a larger one is read by range from the engine's storage. The tests count started
 * engine calls to show which way was taken, and count temporary blob files to show that nothing is
 * left behind. OwnTempFolder redirects TMPDIR during those counts, which changes the environment
 * of the whole process until it is destroyed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "read_fixture.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/read_file_head.hpp"

namespace tw2::vossel::test {
namespace {

// Counts by name prefix in the current temporary folder. The folder is looked up at each call, so
// the count follows a change of TMPDIR.
std::size_t blob_files_left() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    n += e.path().filename().string().starts_with("tw2-vossel-blob-");
  return n;
}

// An address is 64 hex digits for 32 bytes, and may go on with a dash and 32 more digits for 16
// bytes, which makes 48 bytes in all.
TEST(ContentAddress, Shapes) {
  const std::string hash(64, 'a');
  const std::string context(32, '0');
  auto plain = parse_content_address(hash);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 0xaa);
  // Position 40 lies in the second part, which is zero when the text leaves it out.
  EXPECT_EQ((*plain)[40], 0);
  auto full = parse_content_address(hash + "-" + std::string(31, '0') + "7");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[47], 7);
  // In turn: 63 digits, a third part, a second part that is too short, and letters that are not
  // hex digits.
  for (const std::string& bad : {hash.substr(1), hash + "-" + context + "-" + context, hash + "-12", std::string(64, 'g')})
    EXPECT_FALSE(parse_content_address(bad)) << bad;
  // The leak checks count files by this prefix, so a different name would make them pass without
  // seeing anything.
  EXPECT_TRUE(new_blob_temp_path().filename().string().starts_with("tw2-vossel-blob-"));
  EXPECT_EQ(new_blob_temp_path().extension(), ".tmp");
}

// A temporary folder of its own while it lives: other test processes leave
// blob files in the shared one while a test counts them.
class OwnTempFolder {
 public:
  explicit OwnTempFolder(const fs::path& folder) {
    const char* shared = std::getenv("TMPDIR");
    // Remembers whether the variable was set at all, so that the destructor can remove it again
    // instead of leaving it set to an empty text.
    had_ = shared != nullptr;
    // The text is copied now, because the pointer from getenv may no longer be valid once setenv
    // has changed the variable.
    if (had_) kept_ = shared;
    // The folder has to exist before it is used, since temp_directory_path reports an error for a
    // path that is no directory.
    fs::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  // A copy would restore the variable a second time, and possibly too early.
  OwnTempFolder(const OwnTempFolder&) = delete;
  OwnTempFolder& operator=(const OwnTempFolder&) = delete;
  ~OwnTempFolder() { had_ ? ::setenv("TMPDIR", kept_.c_str(), 1) : ::unsetenv("TMPDIR"); }

 private:
  std::string kept_;
  bool had_ = false;
};

using ReadFileHead = EngineRepoFixture;

TEST_F(ReadFileHead, SmallFilesWholeLargeFilesByRange) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  std::string large(3'000'000, '\0');
  // Each byte is 15 letters further on than the last, wrapping at 26, so the text starts "ape" and
  // a range read from a slightly wrong offset would not match.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7919 % 26));
  write_file(work / "small.txt", std::string(1000, 's'));
  write_file(work / "big.bin", large);
  commit_all(work, "files");
  const BackendReadContext ctx = context_for(work);
  const OwnTempFolder tmp(dir / "tmp");
  const std::size_t left_before = blob_files_left();

  // One set of records serves all reads below, so the expected counts add up from read to read.
  InstalledLogRecords log;
  auto small = read_file_head_at_revision(ctx, "HEAD", "small.txt", kWholeFileLimit, kFileHeadLength);
  ASSERT_TRUE(small) << small.error().display();
  EXPECT_EQ(*small, std::string(1000, 's'));
  EXPECT_EQ(log.records->started_count("storage-open"), 0u);
  EXPECT_EQ(log.records->started_count("file-write-capped"), 1u);

  auto head = read_file_head_at_revision(ctx, "HEAD", "big.bin", kWholeFileLimit, kFileHeadLength);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(*head, large.substr(0, kFileHeadLength));
  EXPECT_EQ(log.records->started_count("storage-open"), 1u);
  EXPECT_EQ(log.records->started_count("storage-get-file-range"), 1u);
  EXPECT_EQ(log.records->started_count("storage-close"), 1u);
  EXPECT_EQ(log.records->started_count("file-write-capped"), 1u);  // the ranged read sufficed

  // A length of zero is answered with empty content before any storage is opened, so the open
  // count stays at 1.
  auto nothing = read_file_head_at_revision(ctx, "HEAD", "big.bin", kWholeFileLimit, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(log.records->started_count("storage-open"), 1u);

  auto missing = read_file_head_at_revision(ctx, "HEAD", "nosuch.txt", kWholeFileLimit, kFileHeadLength);
  EXPECT_FALSE(missing);
  // Checked after the whole, ranged, empty and failed reads together.
  EXPECT_EQ(blob_files_left(), left_before);
}

TEST_F(ReadFileHead, CappedReadsCarryTheFullSize) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  // The limit itself still counts as whole; one byte more switches to the ranged read.
  const std::string at_limit(kWholeFileLimit, 'l');
  const std::string above(kWholeFileLimit + 1, 'b');
  write_file(work / "small.txt", "small");
  write_file(work / "limit.txt", at_limit);
  write_file(work / "above.txt", above);
  commit_all(work, "files");
  const BackendReadContext ctx = context_for(work);
  struct Case {
    const char* path;
    std::uint64_t head;
    std::uint64_t size;
    bool whole;
    std::string bytes;
  };
  const Case cases[] = {
      {"small.txt", kFileHeadLength, 5, true, "small"},
      {"limit.txt", kFileHeadLength, kWholeFileLimit, true, at_limit},
      {"above.txt", kFileHeadLength, kWholeFileLimit + 1, false, above.substr(0, kFileHeadLength)},
      {"above.txt", 0, kWholeFileLimit + 1, false, ""},
  };
  InstalledLogRecords log;
  for (const Case& c : cases) {
    auto read = read_file_capped_at_revision(ctx, "HEAD", c.path, kWholeFileLimit, c.head);
    ASSERT_TRUE(read) << c.path << ": " << read.error().display();
    // The size is that of the full file even when only its head, or nothing, was read, so a caller
    // can tell how much is missing.
    EXPECT_EQ(read->size, c.size) << c.path;
    EXPECT_EQ(read->whole, c.whole) << c.path;
    EXPECT_EQ(read->bytes, c.bytes) << c.path;
  }
  // Only the two files within the limit were written out.
  EXPECT_EQ(log.records->started_count("file-write-capped"), 2u);
  // "above.txt" is read twice, but asking for zero bytes needs no range call.
  EXPECT_EQ(log.records->started_count("storage-get-file-range"), 1u);
}

// The listing of a folder's path holds its files below it: none of them is
// the folder's content, however large.
TEST_F(ReadFileHead, AFolderIsNeverReadAsAFileBelowIt) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  const std::string large(kWholeFileLimit + 1, 'b');
  write_file(work / "art" / "big.bin", large);
  write_file(work / "art" / "small.txt", "small");
  write_file(work / "deep" / "art" / "big.bin", large);
  commit_all(work, "files");
  const BackendReadContext ctx = context_for(work);
  // "deep" holds no file directly, only another folder, and must be refused in the same way.
  for (const char* folder : {"art", "deep/art", "deep"}) {
    auto read = read_file_capped_at_revision(ctx, "HEAD", folder, kWholeFileLimit, kFileHeadLength);
    EXPECT_FALSE(read) << folder << " read as " << read->size << " bytes";
  }
  // A file below a folder is still found by its own node, and read by range.
  InstalledLogRecords log;
  for (const char* file : {"art/big.bin", "deep/art/big.bin"}) {
    auto read = read_file_capped_at_revision(ctx, "HEAD", file, kWholeFileLimit, kFileHeadLength);
    ASSERT_TRUE(read) << file << ": " << read.error().display();
    EXPECT_EQ(read->size, large.size()) << file;
    EXPECT_EQ(read->bytes, large.substr(0, kFileHeadLength)) << file;
  }
  EXPECT_EQ(log.records->started_count("storage-get-file-range"), 2u);
  EXPECT_EQ(log.records->started_count("file-write-capped"), 0u);
}

TEST_F(ReadFileHead, ACancelledRangedReadClosesItsHandleAndLeavesNoTemporaryFile) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  // One byte above the limit, so that the read has to go through the storage calls.
  write_file(work / "big.bin", std::string(kWholeFileLimit + 1, 'b'));
  commit_all(work, "files");
  const OwnTempFolder tmp(dir / "tmp");
  // Cancels once while the storage is being opened and once during the read itself.
  for (const std::string_view call : {"storage-open", "storage-get-file-range"}) {
    SCOPED_TRACE(call);
    vcs::CancellationToken cancel;
    // Built by hand so that the read carries this round's own cancellation token.
    const BackendReadContext ctx{work, "tester", LogScope{cancel, std::nullopt}};
    InstalledLogRecords log;
    install_engine_call_started_hook([&](std::string_view name) {
      if (name == call) cancel.cancel();
    });
    auto read = read_file_head_at_revision(ctx, "HEAD", "big.bin", kWholeFileLimit, kFileHeadLength);
    // The hook refers to variables of this round, so it is removed before they go away, and before
    // an assertion can leave the test.
    install_engine_call_started_hook({});
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<vcs::vcs_errors::Cancelled>()) << read.error().display();
    // The close is started although the token is already cancelled; otherwise the opened handle
    // would stay behind.
    EXPECT_EQ(log.records->started_count("storage-close"), 1u);
    EXPECT_EQ(blob_files_left(), 0u);
  }
}

}  // namespace
}  // namespace tw2::vossel::test
