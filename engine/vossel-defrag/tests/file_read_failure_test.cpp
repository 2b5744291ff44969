// Reads into files that fail or end early: a file is never left half
// written at its destination, the temporary file goes, and a store that
// cannot be locked fails the read instead of being read without its lock.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "defrag_test_support.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::defrag {
namespace {

namespace fs = std::filesystem;

// Holds one stored tree and its loaded root for the tests to read into files. Each test takes a
// fresh request from `request`, changes the fields it is about and runs it, over the plain store
// or over a `FaultyStore` wrapped around it.
class FileReadFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::open_store(dir_.path() / "store");
    ASSERT_TRUE(store_);
    // With chunks of 1024 bytes this makes 300 full leaves and a last one of 11 bytes, 301 in all,
    // so the root is a list and a read can fail with part of its leaves loaded.
    content_ = test::noise(300 * 1024 + 11, 5);
    root_ = test::store_content(store_, content_, 1024);
    // A file read is handed its root's header and payload, so the root is loaded once here. It
    // comes through the plain store, which means that a wrapper's counters do not include it.
    auto root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), root_.address));
    ASSERT_TRUE(root.has_value());
    root_fragment_ = std::move(*root);
  }

  FileReadRequest request(std::shared_ptr<store::ImmutableStorage> storage, const fs::path& destination) {
    FileReadRequest r;
    r.address = root_.address;
    r.header = root_fragment_.header;
    // The payload is copied for each request, so the fixture's root stays whole when a request is
    // moved into a read.
    r.payload = std::make_shared<const io::Bytes>(root_fragment_.payload);
    r.context = test::local_context(std::move(storage));
    r.destination = destination;
    return r;
  }

  static FileRetry quick_retry() {
    // Keeps the waits between tries at 1 to 4 ms, so that tests of steps that fail every time end
    // soon.
    FileRetry retry;
    retry.first_delay_ms = 1;
    retry.max_delay_ms = 4;
    return retry;
  }

  // Members are destroyed in reverse order, so the folder object outlives the store declared after
  // it.
  vossel::testing::TempDir dir_;
  std::shared_ptr<store::ImmutableStorage> store_;
  io::Bytes content_;
  content::FragmentWriteResult root_;
  store::StoredFragment root_fragment_;
};

TEST_F(FileReadFailureTest, LoadFailingMidwayLeavesTheDestinationUntouched) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over an existing file" : "new file");
    const fs::path destination = dir_.path() / (existed ? "old.txt" : "new.txt");
    if (existed) vossel::testing::write_file(destination, "old content");
    // Each round needs a wrapper of its own, because the allowance runs down and is not refilled.
    auto faulty = std::make_shared<test::FaultyStore>(store_);
    faulty->gets_allowed = 60;  // of some 300 leaves
    auto r = request(faulty, destination);
    r.flush = true;
    auto written = test::run_on_pool(read_content_to_file(std::move(r)));
    // The runner's result has two layers: the outer one is empty if the run timed out, the inner
    // one is the read's own success or error. Both are checked, so that a hang is not taken for a
    // failed read.
    ASSERT_TRUE(written);
    ASSERT_FALSE(written->has_value()) << "a failed load fails the read";
    EXPECT_NE(written->error().display().find("disk read failed"), std::string::npos)
        << "the loader's failure is reported, not the writer's shortfall: " << written->error().display();
    // Attempts are counted before they are refused, so a count above 60 shows that the read did
    // run into a refusal.
    EXPECT_GT(faulty->gets.load(), 60);
    if (existed) {
      EXPECT_EQ(vossel::testing::read_file(destination), "old content");
    } else {
      EXPECT_FALSE(fs::exists(destination));
    }
    // The request names no suffix of its own, and the reads then use ".tmp".
    EXPECT_FALSE(fs::exists(set_temp_extension(destination, ".tmp"))) << "the temporary file is removed";
  }
}

// A destination name the file system accepts must stay writable: its
// temporary file may not pass the name limit.
TEST_F(FileReadFailureTest, DestinationsOfAnyLegalNameLengthAreWritten) {
  // The names have 250, 255 and 255 bytes. The suffix has 12, so adding it as it stands would give
  // 262 or 267 bytes, over the limit of 255; each temporary name has to be shortened.
  for (const std::string& name : {std::string(246, 'a') + ".bin", std::string(251, 'b') + ".bin",
                                 std::string(255, 'c')}) {
    SCOPED_TRACE(name.size());
    const fs::path destination = dir_.path() / name;
    auto r = request(store_, destination);
    r.temp_suffix = ".~vosseltemp";
    r.flush = true;
    auto written = test::run_on_pool(read_content_to_file(std::move(r)));
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->has_value()) << written->error().display();
    EXPECT_EQ(vossel::testing::read_file(destination), std::string(content_.begin(), content_.end()));
    EXPECT_FALSE(fs::exists(set_temp_extension(destination, ".~vosseltemp")));
  }
}

TEST(SetTempExtensionTest, KeepsTheSuffixAndTheLimitOfTheName) {
  std::string e_acute;
  // 125 characters of two bytes each make 250 bytes, so a cut at an arbitrary byte can fall inside
  // a character.
  for (int k = 0; k < 125; ++k) e_acute += "\xc3\xa9";
  const std::string suffix = ".~vosseltemp";
  struct Case {
    std::string name;
    std::string kept_start;  // what the temporary name begins with
    std::string kept_end;    // and what it ends with before the suffix
  };
  // The third name shows the sums: 250 bytes and the suffix's 12 pass 255, so 222 letters, a dash,
  // ".png" and the suffix are kept, 239 bytes, which leaves 16 for a part that tells names apart.
  // In the fifth, 222 bytes would end inside a two-byte character, so 221 are kept. In the last,
  // the extension alone is 254 bytes: the stem goes and the extension is cut to 226.
  const std::vector<Case> cases = {
      {"b.txt", "b.txt.~vosseltemp", ""},
      {std::string(239, 'a') + ".png", std::string(239, 'a') + ".png.~vosseltemp", ""},  // fits exactly
      {std::string(246, 'a') + ".png", std::string(222, 'a') + "-", ".png"},
      {std::string(255, 'c'), std::string(226, 'c') + "-", ""},
      {"x" + e_acute + ".png", "x" + e_acute.substr(0, 220) + "-", ".png"},
      {"a." + std::string(253, 'd'), "-", "." + std::string(225, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path temp = set_temp_extension(fs::path("dir") / c.name, suffix);
    const std::string got = temp.filename().string();
    // Staying in the destination's folder matters because the finished file is renamed into place,
    // and a rename cannot cross file systems.
    EXPECT_EQ(temp.parent_path(), fs::path("dir"));
    EXPECT_LE(got.size(), 255u);
    EXPECT_TRUE(got.starts_with(c.kept_start)) << got;
    EXPECT_TRUE(got.ends_with(c.kept_end + suffix)) << got;
  }
  // Two names that share their start must not share a temporary file.
  const std::string start(250, 'e');
  // Both names have 255 bytes and differ only at byte 251, which shortening cuts away. The part
  // put in its place must therefore depend on the whole name, or two reads running together would
  // write to one file.
  EXPECT_NE(set_temp_extension(start + "1.png", suffix), set_temp_extension(start + "2.png", suffix));
}

TEST_F(FileReadFailureTest, FailedLockAndReloadFailsTheRead) {
  auto faulty = std::make_shared<test::FaultyStore>(store_);
  // Hiding the held lock is what sends the read to `lock_and_reload`; with a lock to join, the
  // refusal set on the next line might not be reached.
  faulty->hide_held_lock = true;
  faulty->fail_lock_and_reload = true;
  const fs::path destination = dir_.path() / "locked.bin";
  auto written = test::run_on_pool(read_content_to_file(request(faulty, destination)));
  ASSERT_TRUE(written);
  ASSERT_FALSE(written->has_value());
  EXPECT_NE(written->error().display().find("the lock file is gone"), std::string::npos)
      << written->error().display();
  EXPECT_EQ(faulty->gets.load(), 0) << "nothing is read without the lock";
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(set_temp_extension(destination, ".tmp")));

  // Taking the lock itself (no claim held yet) works.
  faulty->fail_lock_and_reload = false;
  // The held lock is still hidden, so this success comes through the real store's
  // `lock_and_reload`. The wrapper is the same one, and its allowance of gets is still practically
  // unlimited.
  auto again = test::run_on_pool(read_content_to_file(request(faulty, destination)));
  ASSERT_TRUE(again && again->has_value()) << (again ? again->error().display() : "");
  EXPECT_EQ(fs::file_size(destination), content_.size());
}

// A read that ends by an exception (as a cancelled one does) after its
// temporary file was made removes it all the same.
TEST_F(FileReadFailureTest, AReadEndingByAnExceptionRemovesItsTemporaryFile) {
  auto faulty = std::make_shared<test::FaultyStore>(store_);
  faulty->throw_on_join = true;
  const fs::path destination = dir_.path() / "thrown.bin";
  // The exception has to come out of the read and through the pool's runner unchanged. A read that
  // turned it into an error value would fail this check.
  EXPECT_THROW(test::run_on_pool(read_content_to_file(request(faulty, destination))), std::runtime_error);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(set_temp_extension(destination, ".tmp")));
}

TEST_F(FileReadFailureTest, RangesThatSelectNothing) {
  // A start past the content creates nothing at all.
  const fs::path past = dir_.path() / "past.bin";
  auto r = request(store_, past);
  // The start is one byte past the end of the content. Such a read is no error: it succeeds with
  // an empty optional in place of the file's metadata.
  r.range = ContentRange{content_.size() + 1, content_.size() + 10};
  auto none = test::run_on_pool(read_content_to_file(std::move(r)));
  ASSERT_TRUE(none && none->has_value());
  EXPECT_FALSE(none->value().has_value());
  EXPECT_FALSE(fs::exists(past));
  // An inverted range gives an empty file.
  const fs::path inverted = dir_.path() / "inverted.bin";
  // The earlier request was moved from; assigning a whole new one makes the variable usable again.
  r = request(store_, inverted);
  // The start lies inside the content but after the end. Unlike the range above, this one does
  // create its file, with 0 bytes.
  r.range = ContentRange{500, 100};
  auto empty = test::run_on_pool(read_content_to_file(std::move(r)));
  ASSERT_TRUE(empty && empty->has_value()) << (empty ? empty->error().display() : "");
  ASSERT_TRUE(fs::exists(inverted));
  EXPECT_EQ(fs::file_size(inverted), 0u);
}

TEST_F(FileReadFailureTest, APayloadShorterThanItsRangeFailsBeforeAnyFolderIsMade) {
  const io::Bytes payload = test::noise(100, 6);
  FileReadRequest r;
  // Flags 0 mean that the payload is the content itself and not a list, so the 120 bytes claimed
  // must all be in it, and only 100 are.
  r.header = storage::Fragment{0, 100, 120};  // claims more content than the payload holds
  r.payload = std::make_shared<const io::Bytes>(payload);
  r.context = test::local_context(store_);
  r.destination = dir_.path() / "short" / "file.bin";
  auto written = test::run_on_pool(read_content_to_file(std::move(r), quick_retry()));
  ASSERT_TRUE(written);
  ASSERT_FALSE(written->has_value());
  EXPECT_EQ(written->error().display(), "content range 0..120 reaches past the 100 byte root");
  // The missing folder shows the order of steps: the range is checked against the payload before
  // the destination's parent is created.
  EXPECT_FALSE(fs::exists(dir_.path() / "short"));
}

TEST_F(FileReadFailureTest, AParentThatCannotBeMadeFailsTheRead) {
  // A regular file where a folder above the destination should be.
  const fs::path blocker = dir_.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  const fs::path destination = blocker / "sub" / "file.bin";
  auto written = test::run_on_pool(read_content_to_file(request(store_, destination), quick_retry()));
  ASSERT_TRUE(written);
  ASSERT_FALSE(written->has_value());
  // `rfind` with position 0 matches at the start alone, so the message has to begin with this
  // text; the cause may follow it.
  EXPECT_EQ(written->error().display().rfind("creating the directory of " + destination.string(), 0), 0u)
      << written->error().display();
}

TEST_F(FileReadFailureTest, AOnePieceWriteGoesThroughTheRequestsTemporaryFile) {
  // A temporary file a killed writer left: taken over and moved into place,
  // so no file under another name is ever left beside the destination.
  const io::Bytes small = test::noise(700, 9);
  // The tests count on 700 bytes fitting into a single fragment, whose payload is the content
  // itself, so that the read takes the one-piece way.
  const auto stored = test::store_content(store_, small, 0);
  auto root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), stored.address));
  ASSERT_TRUE(root.has_value());
  const fs::path destination = dir_.path() / "out" / "small.bin";
  fs::create_directories(destination.parent_path());
  const fs::path temporary = set_temp_extension(destination, ".~writing");
  // The stream is a temporary object, closed at the end of this statement, so the text is on the
  // file before the read begins.
  std::ofstream(temporary) << "left by a killed writer";
  FileReadRequest r;
  r.address = stored.address;
  r.header = root->header;
  r.payload = std::make_shared<const io::Bytes>(root->payload);
  r.context = test::local_context(store_);
  r.destination = destination;
  r.temp_suffix = ".~writing";
  auto written = test::run_on_pool(read_content_to_file(std::move(r)));
  ASSERT_TRUE(written && written->has_value()) << (written ? written->error().display() : "timed out");
  ASSERT_TRUE(written->value().has_value());
  EXPECT_EQ(written->value()->size, small.size());
  const std::string text = vossel::testing::read_file(destination);
  EXPECT_TRUE(io::Bytes(text.begin(), text.end()) == small);
  // Exactly one entry means that the stale temporary file is gone and that no other name was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1);
}

// The execute bits go on the temporary file, so a kill between the rename
// and anything after it never shows the content under its name with a wrong
// mode; a killed writer's temporary file keeps none of its own.
TEST_F(FileReadFailureTest, TheRequestedModeIsTheFilesBeforeItTakesItsName) {
  const io::Bytes small = test::noise(700, 9);
  const auto one_piece = test::store_content(store_, small, 0);
  auto small_root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), one_piece.address));
  ASSERT_TRUE(small_root.has_value());
  struct Case {
    bool fragmented;
    bool executable;
    fs::perms left_behind;  // a stale temporary file's mode; none: no file
  } cases[] = {
      {false, true, fs::perms::none},  {false, false, fs::perms::owner_all},
      {false, true, fs::perms::owner_read | fs::perms::owner_write},
      {true, true, fs::perms::none},   {true, false, fs::perms::owner_all},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The trace shows the number before it is raised below, so it is the number in the file's
    // name.
    SCOPED_TRACE(std::to_string(n));
    const fs::path destination = dir_.path() / "modes" / ("f" + std::to_string(n++) + ".bin");
    fs::create_directories(destination.parent_path());
    if (c.left_behind != fs::perms::none) {
      const fs::path temporary = set_temp_extension(destination, ".~writing");
      std::ofstream(temporary) << "left by a killed writer";
      fs::permissions(temporary, c.left_behind);
    }
    FileReadRequest r = request(store_, destination);
    // Address, header and payload describe one root and are replaced together; mixing them would
    // pair one content's header with another's bytes.
    if (!c.fragmented) {
      r.address = one_piece.address;
      r.header = small_root->header;
      r.payload = std::make_shared<const io::Bytes>(small_root->payload);
    }
    r.temp_suffix = ".~writing";
    r.flush = true;
    r.executable = c.executable;
    auto written = test::run_on_pool(read_content_to_file(std::move(r)));
    ASSERT_TRUE(written && written->has_value()) << (written ? written->error().display() : "timed out");
    // Only the owner's execute bit is compared with the request. The full mode is compared with
    // `stat` below.
    const fs::perms execute = fs::status(destination).permissions() & fs::perms::owner_exec;
    EXPECT_EQ(execute != fs::perms::none, c.executable);
    // The metadata reported is the file's, with the mode as it was set:
    // callers take it in place of a stat of their own.
    ASSERT_TRUE(written->value().has_value());
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    const io::FileMetadata& reported = *written->value();
    EXPECT_EQ(reported.mode, st.st_mode);
    EXPECT_EQ(reported.size, static_cast<std::uint64_t>(st.st_size));
    // A rename keeps the inode, so metadata taken from the temporary file still describes the
    // destination.
    EXPECT_EQ(reported.inode, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(reported.modified, io::file_time_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    const std::string text = vossel::testing::read_file(destination);
    EXPECT_TRUE(io::Bytes(text.begin(), text.end()) == (c.fragmented ? content_ : small));
  }
  // There is one file for each case, and `n` has counted them; a temporary file left by any case
  // would raise the number.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "modes"), fs::directory_iterator()), n);
}

// A step that fails every try, an hour's wait after the first, and a
// cancellation once that wait is announced (the read runs on a context of
// this thread, so the wait is then in place). A further try would announce
// a second wait. The read's coroutine goes on when cancelled: one that
// throws instead does so at the temporary file's removal, whatever the step
// returned.
TEST_F(FileReadFailureTest, CancellingDuringAWaitBetweenTriesEndsTheRead) {
  const io::Bytes small = test::noise(700, 3);
  const auto stored = test::store_content(store_, small, 0);
  auto small_root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), stored.address));
  ASSERT_TRUE(small_root.has_value());
  struct Case {
    const char* name;
    bool one_piece;  // over a folder at the destination; else the tree's temporary path is a folder
    const char* context;
  };
  // A single piece fails at the destination and a tree at its temporary path, so the two cases
  // wait in different retry loops as far as the reported step shows.
  const Case cases[] = {
      {"one piece", true, "write to file: "},
      {"tree", false, "failed to open file: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = dir_.path() / ("cancelled-" + std::to_string(n++) + ".bin");
    const fs::path blocked = c.one_piece ? destination : set_temp_extension(destination, ".tmp");
    // A file cannot be renamed over a folder, nor a folder opened for writing, so every try fails.
    // The entry inside also keeps a plain remove from clearing the way.
    fs::create_directories(blocked / "inside");
    FileReadRequest r = request(store_, destination);
    if (c.one_piece) {
      r.address = stored.address;
      r.header = small_root->header;
      r.payload = std::make_shared<const io::Bytes>(small_root->payload);
    }
    int waits = 0;
    FileRetry retry;
    // The wait is far longer than the test, so it can end in time only by the cancellation.
    retry.first_delay_ms = 3'600'000;
    retry.max_delay_ms = 3'600'000;
    retry.before_wait = [&waits] { ++waits; };
    // Everything runs on this thread while the context is polled, so the counter, the outcome and
    // the flags need no locking.
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    std::optional<std::expected<std::optional<io::FileMetadata>, StorageError>> outcome;
    std::exception_ptr escaped;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          // By default an asio coroutine throws at its next `co_await` once cancelled. Turned off,
          // the read can return its error as a value, which is what the checks below look at.
          co_await asio::this_coro::throw_if_cancelled(false);
          outcome.emplace(co_await read_content_to_file(std::move(r), retry));
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          escaped = e;
          done = true;
        }));
    // The signal must not come before the first wait is announced, or it would reach the first try
    // and not the wait.
    ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return waits == 1; }));
    // A coroutine started by `co_spawn` reacts by default to terminal cancellation alone, so a
    // weaker type would be ignored.
    cancel.emit(asio::cancellation_type::terminal);
    // A second wait also ends the polling, so a read that tries again fails at the next line at
    // once and not after the polling's time limit.
    ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return done || waits > 1; }));
    ASSERT_TRUE(done);
    ASSERT_FALSE(escaped);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    const std::string text = outcome->error().display();
    // The message has to carry both facts: the step that failed with its path, and the
    // cancellation that ended the tries.
    EXPECT_NE(text.find(c.context + blocked.string()), std::string::npos) << text;
    EXPECT_NE(text.find("the caller stopped waiting for the operation"), std::string::npos) << text;
    EXPECT_EQ(waits, 1);
  }
}

TEST(TemporaryPathTest, KeepsTheExtension) {
  // A name with an extension takes the suffix as it stands, so "~x" gives "b.txt~x". A name
  // without one gets a dot if the suffix brings none, so "tmp" gives "b.tmp".
  EXPECT_EQ(set_temp_extension("a/b.txt", ".tmp"), fs::path("a/b.txt.tmp"));
  EXPECT_EQ(set_temp_extension("a/b.txt", "~x"), fs::path("a/b.txt~x"));
  EXPECT_EQ(set_temp_extension("a/b", "tmp"), fs::path("a/b.tmp"));
}

// Pieces handed to the writer directly.
asio::awaitable<std::expected<void, StorageError>> write_pieces(fs::path path, std::uint64_t length,
                                                                std::vector<std::pair<std::uint64_t, io::Bytes>> pieces) {
  io::FileOpenOptions options;
  options.write = true;
  options.create = true;
  const io::IoDriver driver = io::default_io_driver();
  auto opening = io::io_driver_open(driver, path, options);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(StorageError::internal("open failed"));
  // All pieces are sent before the writer starts to receive, so a case may not have more of them
  // than the channel holds; a further send would wait for a receiver that is not yet running.
  auto [sender, receiver] = storage::make_bounded_channel<Piece>(kPieceChannelCapacity);
  for (auto& [offset, bytes] : pieces) {
    Piece piece;
    // The length is read before the next line moves the bytes away, which leaves the vector
    // without them.
    piece.length = bytes.size();
    piece.buffer = std::make_shared<const io::Bytes>(std::move(bytes));
    piece.file_offset = offset;
    auto sending = sender.send(std::move(piece));
    co_await std::move(sending);
  }
  // Giving up the sending end tells the writer that no more pieces follow. Otherwise it would go
  // on waiting in the cases that fall short of the length.
  sender.reset();
  auto writing = write_fragments_to_file(std::move(receiver), std::move(*opened), length);
  co_return co_await std::move(writing);
}

TEST_F(FileReadFailureTest, WriterChecksEveryPieceAndTheTotal) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, io::Bytes>> pieces;
    const char* message;  // null: succeeds
    std::string written = "\1\1\1\1\1\2\2\2\2\2";
  };
  // In the second case the pieces cover bytes 0-1, 7-9, 2, 5-6 and at last 3-4. Runs grow on both
  // sides of the gap until the last piece joins them, and the distinct values show whether each
  // piece landed at its own offset. The failing cases give 5 of 10 bytes, an end at 8 + 5 = 13,
  // and no piece at all.
  const Case cases[] = {
      {"pieces in any order", {{5, io::Bytes(5, 2)}, {0, io::Bytes(5, 1)}}, nullptr},
      {"adjacent runs around a gap filled last",
       {{0, io::Bytes(2, 1)}, {7, io::Bytes(3, 4)}, {2, io::Bytes(1, 2)}, {5, io::Bytes(2, 3)}, {3, io::Bytes(2, 5)}},
       nullptr,
       "\1\1\2\5\5\3\3\4\4\4"},
      {"short of the length", {{0, io::Bytes(5, 1)}}, "defragmented content covers 5 of 10 bytes"},
      {"past the end", {{8, io::Bytes(5, 1)}}, "file write out of bounds: offset 8 + 5 > 10"},
      {"nothing for nothing", {}, "defragmented content covers 0 of 10 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / ("pieces-" + std::to_string(n++));
    auto result = test::run_on_pool(write_pieces(path, 10, c.pieces));
    ASSERT_TRUE(result);
    if (c.message) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().display(), c.message);
    } else {
      ASSERT_TRUE(result->has_value()) << result->error().display();
      EXPECT_EQ(vossel::testing::read_file(path), c.written);
    }
  }
}

TEST_F(FileReadFailureTest, LoaderRefusesWhatIsNotTheExpectedLeaf) {
  const ListEntries root{root_fragment_.payload};
  const storage::Hash32 leaf = root.at(0).hash;
  struct Case {
    const char* name;
    LeafLoadRequest request;
    std::string message;
  };
  // The first case asks for the root's own hash, where a list is stored, and gives the list's
  // payload size as the leaf size. The second names a real leaf of 1024 bytes but expects 1025.
  const Case cases[] = {
      {"a list where a leaf was expected", {root_.address.hash, 0, 10, test::kTail, 0, root_fragment_.payload.size()},
       kExpectedLeaf},
      {"a leaf one byte shorter than its window", {leaf, 0, 10, test::kTail, 0, 1025},
       "leaf fragment content size 1024 does not match expected 1025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = storage::make_bounded_channel<Piece>(4);
    auto loading = [](LeafLoadRequest request, read::ReadContext context,
                      PieceSender pieces) -> asio::awaitable<std::expected<void, StorageError>> {
      auto acquiring = read::acquire_content_bytes(request.leaf_size);
      // The permits for the leaf's bytes are acquired first and handed to the loader, which takes
      // them over.
      auto permits = co_await std::move(acquiring);
      auto loading = load_leaf_for_file(request, std::move(*permits), std::move(context), std::move(pieces));
      auto loaded = co_await std::move(loading);
      co_return loaded;
    };
    auto result = test::run_on_pool(loading(c.request, test::local_context(store_), sender));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().display(), c.message);
    // A refused leaf must not reach the writer, so the channel has to be empty after the failure.
    EXPECT_FALSE(receiver.try_receive().has_value());
  }
}

TEST_F(FileReadFailureTest, FailuresShowNamesThatAreNotUtf8AsText) {
  const io::Bytes small = test::noise(700, 3);
  const auto stored = test::store_content(store_, small, 0);
  auto small_root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), stored.address));
  ASSERT_TRUE(small_root.has_value());
  // The expected text goes through the same lossy conversion as the message, so the two can be
  // compared although the bytes of the name are not valid UTF-8.
  const auto shown = [](const fs::path& p) { return error_set::decode_utf8_lossy(p.native()); };
  struct Case {
    const char* name;
    bool one_piece;
    bool temporary_is_folder;  // else the destination is a folder with a file in it
  };
  const Case cases[] = {
      {"one piece over a folder", true, false},
      {"tree over a folder", false, false},
      {"tree whose temporary path is a folder", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = dir_.path() / ("bad-\xff\xfe-" + std::to_string(n++) + ".bin");
    const fs::path temporary = set_temp_extension(destination, ".tmp");
    // The blocked path decides which step fails: the write of a single piece, the opening of the
    // tree's temporary file, or the final rename of a finished tree.
    const fs::path blocker = c.temporary_is_folder ? temporary : destination;
    fs::create_directories(blocker / "inside");
    FileReadRequest r = request(store_, destination);
    if (c.one_piece) {
      r.address = stored.address;
      r.header = small_root->header;
      r.payload = std::make_shared<const io::Bytes>(small_root->payload);
    }
    auto written = test::run_on_pool(read_content_to_file(std::move(r), quick_retry()));
    ASSERT_TRUE(written);
    ASSERT_FALSE(written->has_value());
    const std::string text = written->error().display();
    EXPECT_TRUE(error_set::is_valid_utf8(text)) << text;
    const std::string want = c.one_piece             ? "write to file: " + shown(destination)
                             : c.temporary_is_folder ? "failed to open file: " + shown(temporary)
                                                     : "rename " + shown(temporary) + " -> " + shown(destination);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // Where the temporary path is the folder made by this test, it is expected to stay, so only
    // the other cases check that it is gone.
    if (!c.temporary_is_folder) {
      EXPECT_FALSE(fs::exists(temporary)) << "the temporary file is removed";
    }
  }
}

// A folder on a file system mounted read-only, unmounted with the test.
// Mounting needs the right to mount: without it the test is skipped.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path path) : path_(std::move(path)) {
    // The mount point has to exist before anything can be mounted on it.
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
    // `errno` is saved at once, because a later call may overwrite it before the skip message is
    // made.
    if (!mounted_) error_ = errno;
  }
  ~ReadOnlyFolder() {
    // A detaching unmount works even while something still uses the folder, and it is done only
    // for a mount that succeeded.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time.
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  int error_ = 0;
};

// A read-only file system does not turn writable between tries: the read
// fails at the first, naming the file and the cause, and leaves nothing.
TEST_F(FileReadFailureTest, AReadOnlyFileSystemFailsAtTheFirstTry) {
  // As a local of the test it is unmounted before the fixture's temporary folder, which contains
  // it, is destroyed.
  ReadOnlyFolder folder(dir_.path() / "readonly");
  if (!folder.mounted()) GTEST_SKIP() << "cannot mount a read-only file system: " << std::strerror(folder.error());
  const io::Bytes small = test::noise(300, 9);
  const content::FragmentWriteResult small_root = test::store_content(store_, small, 1024);
  auto small_fragment =
      vossel::testing::run_await(read::load_fragment(test::local_context(store_), small_root.address));
  ASSERT_TRUE(small_fragment.has_value());
  // These two checks make sure that the roots differ in kind: 300 bytes in chunks of 1024 stay one
  // fragment, while the fixture's content is a list. Otherwise the cases below would not cover
  // both ways of writing.
  ASSERT_EQ(small_fragment->header.flags & storage::kFragmentFlagFragmented, 0u);
  ASSERT_NE(root_fragment_.header.flags & storage::kFragmentFlagFragmented, 0u);
  struct Case {
    const char* name;
    bool one_piece;
    bool direct;
  };
  for (const Case& c : {Case{"one-piece.bin", true, false}, Case{"one-piece-direct.bin", true, true},
                        Case{"fragmented.bin", false, false}, Case{"fragmented-direct.bin", false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path destination = folder.path() / c.name;
    auto r = request(store_, destination);
    if (c.one_piece) {
      r.address = small_root.address;
      r.header = small_fragment->header;
      r.payload = std::make_shared<const io::Bytes>(small_fragment->payload);
    }
    r.direct = c.direct;
    r.temp_suffix = ".~vosseltemp";
    int waits = 0;
    FileRetry retry = quick_retry();
    // The hook runs before a wait between tries, so a count of 0 shows that the first failure
    // ended the read.
    retry.before_wait = [&waits] { ++waits; };
    auto written = test::run_on_pool(read_content_to_file(std::move(r), retry));
    ASSERT_TRUE(written);
    ASSERT_FALSE(written->has_value());
    const std::string shown = written->error().display();
    EXPECT_NE(shown.find(destination.filename().string()), std::string::npos) << shown;
    // Finding the system's own text for `EROFS` shows that the read failed for the read-only mount
    // and not for another cause.
    EXPECT_NE(shown.find(std::strerror(EROFS)), std::string::npos) << shown;
    EXPECT_EQ(waits, 0) << "retried a read-only file system: " << shown;
    EXPECT_FALSE(fs::exists(destination));
  }
}

}  // namespace
}  // namespace vossel::defrag
