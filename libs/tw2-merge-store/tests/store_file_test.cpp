// The store file's exact bytes, its reading rules and its lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tw2/merge_store/store_file.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::merge_store {
namespace {

namespace fs = std::filesystem;
namespace ops = git::in_progress_ops;

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened
// yields an empty string, so a store that vanished also differs from bytes saved earlier.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The absent side revisions are written out as null, whereas an absent blob id is left out of its
// entry altogether, as the next test shows.
TEST(StoreFileBytes, EmptyStoreIsOneCompactLine) {
  EXPECT_EQ(serialize_store_file(StoreFile{}),
            "{\"version\":1,\"in_progress\":{\"type\":\"None\"},\"conflict_set\":{},\"side_revs\":null}\n");
}

// Keys go in as b, B, b/c and come out as B, b, b/c: the order is by byte value (0x42 before
// 0x62), with a prefix ahead of the longer key.
TEST(StoreFileBytes, MembersOrderEscapesAndKeyOrder) {
  StoreFile s;
  s.version = 7;  // always written as 1
  s.in_progress = ops::Rebase{"feature", "main", "fix \"it\"", 2, 3, {"b.txt"}};
  s.conflict_set["b"] = ResolvedBlobs{std::nullopt, "o", std::nullopt};
  s.conflict_set["B"] = {};
  s.conflict_set["b/c"] = ResolvedBlobs{"1", "2", "3"};
  s.conflict_set["t\ta\\\x01\xc3\xa9"] = {};
  s.side_revs = ConflictSideRevs{"abc", "def"};
  EXPECT_EQ(serialize_store_file(s),
            "{\"version\":1,\"in_progress\":{\"type\":\"Rebase\",\"source_branch\":\"feature\",\"target_branch\":"
            "\"main\",\"commit_subject\":\"fix \\\"it\\\"\",\"current_step\":2,\"total_steps\":3,\"conflict_paths\":"
            "[\"b.txt\"]},\"conflict_set\":{\"B\":{},\"b\":{\"ours_oid\":\"o\"},\"b/c\":{\"base_oid\":\"1\","
            "\"ours_oid\":\"2\",\"theirs_oid\":\"3\"},\"t\\ta\\\\\\u0001\xc3\xa9\":{}},\"side_revs\":{\"ours_rev\":"
            "\"abc\",\"theirs_rev\":\"def\"}}\n");
  // The file carries 1 in place of the 7 set above, so the expected value takes version 1 before
  // the two are compared.
  auto back = parse_store_file(serialize_store_file(s));
  ASSERT_TRUE(back);
  s.version = 1;
  EXPECT_EQ(*back, s);
}

TEST(StoreFileBytes, EveryVariantRoundTrips) {
  // The rebase pairs step 0 with 4294967295, the largest 32-bit unsigned value; the reading rules
  // below refuse 4294967296. Empty and filled path lists are both present, since both must survive
  // the trip.
  const InProgressOp variants[] = {ops::None{}, ops::Merge{"a", "b", {}}, ops::Rebase{"a", "b", "s", 0, 4294967295u, {"x"}},
                                   ops::CherryPick{"sha", "s", 1, 2, {"p", "q"}}, ops::Revert{"sha", "s", 1, 1, {}},
                                   ops::Stale{{"z"}}};
  for (const auto& op : variants) {
    StoreFile s;
    s.in_progress = op;
    auto back = parse_store_file(serialize_store_file(s));
    ASSERT_TRUE(back) << serialize_store_file(s);
    EXPECT_EQ(back->in_progress, op);
  }
}

// The reader is strict about what it knows and lenient about the rest. Whitespace around the
// object, unknown members and any member order pass, while a byte order mark, trailing text, a
// version other than 1, a repeated version or type, a type in the wrong case and a missing
// required member make the whole file unreadable.
TEST(StoreFileReading, Rules) {
  // The two other required members, without braces or version, so that a case can vary what stands
  // before or after them.
  const std::string ok_tail = R"("in_progress":{"type":"None"},"conflict_set":{})";
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {"", false},
      {" \n\t ", false},
      {"null", false},
      {"{\"version\":1," + ok_tail + "}", true},
      {" {\"version\":1," + ok_tail + ",\"side_revs\":null} \r\n", true},
      {"\xEF\xBB\xBF{\"version\":1," + ok_tail + "}\n", false},
      {"{\"version\":2," + ok_tail + "}", false},
      {"{\"version\":0," + ok_tail + "}", false},
      {"{\"version\":1,\"version\":1," + ok_tail + "}", false},
      {"{\"version\":1," + ok_tail + "}x", false},
      {"{\"version\":1," + ok_tail + ",\"extra\":[1,{\"a\":2}]}", true},
      {R"({"version":1,"in_progress":{"conflict_paths":[],"type":"Stale"},"conflict_set":{}})", true},
      {R"({"version":1,"in_progress":{"type":"merge","source_branch":"a","target_branch":"b","conflict_paths":[]},"conflict_set":{}})", false},
      {R"({"version":1,"in_progress":{"type":"Merge","source_branch":"a","target_branch":"b"},"conflict_set":{}})", false},
      {R"({"version":1,"in_progress":{"type":"CherryPick","commit_sha":"a","commit_subject":"b","current_step":-1,"total_steps":1,"conflict_paths":[]},"conflict_set":{}})", false},
      {R"({"version":1,"in_progress":{"type":"CherryPick","commit_sha":"a","commit_subject":"b","current_step":4294967296,"total_steps":1,"conflict_paths":[]},"conflict_set":{}})", false},
      {R"({"version":1,"in_progress":{"type":"CherryPick","commit_sha":"a","commit_subject":"b","current_step":1.5,"total_steps":1,"conflict_paths":[]},"conflict_set":{}})", false},
      {R"({"version":1,"in_progress":{"type":"None"}})", false},
      {R"({"version":1,"in_progress":{"type":"None","type":"None"},"conflict_set":{}})", false},
      {R"({"version":1,"in_progress":{"type":"None"},"conflict_set":{"a":{"ours_oid":1}}})", false},
      // A repeated key keeps the last value, yet a bad earlier value is still a breach.
      {R"({"version":1,"in_progress":{"type":"None"},"conflict_set":{"a":5,"a":{}}})", false},
      {R"({"version":1,"in_progress":{"type":"None"},"conflict_set":{"a":[],"a":{}}})", false},
      {R"({"version":1,"in_progress":{"type":"None"},"conflict_set":{"a":{"ours_oid":1},"a":{}}})", false},
      {R"({"version":1,"in_progress":{"type":"None"},"conflict_set":{"a":{"x":[{}]},"a":{}}})", true},
      {R"({"version":1,"in_progress":{"type":"None"},"conflict_set":{},"side_revs":{"ours_rev":"a"}})", false},
      {"{\"version\":1," + ok_tail + ",\"bad\":\"\xff\"}", false},
  };
  // The text is printed on failure because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_store_file(c.text).has_value(), c.readable) << c.text;
}

TEST(StoreFileReading, RepeatedConflictKeyKeepsTheLastAndExtrasVanish) {
  // The second "a" replaces the first as a whole instead of being merged into it: ours_oid "1" is
  // gone and theirs_oid "2" alone remains.
  auto s = parse_store_file(
      R"({"version":1,"in_progress":{"type":"None","x":1},"conflict_set":{"a":{"ours_oid":"1"},"a":{"theirs_oid":"2","y":0}},"side_revs":{"ours_rev":"o","theirs_rev":"t","z":null}})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->conflict_set.size(), 1u);
  EXPECT_EQ(s->conflict_set.at("a"), (ResolvedBlobs{std::nullopt, std::nullopt, "2"}));
  // The unknown members x, y and z are not kept in the StoreFile, so reading a store and writing
  // it back drops them.
  EXPECT_EQ(serialize_store_file(*s),
            "{\"version\":1,\"in_progress\":{\"type\":\"None\"},\"conflict_set\":{\"a\":{\"theirs_oid\":\"2\"}},"
            "\"side_revs\":{\"ours_rev\":\"o\",\"theirs_rev\":\"t\"}}\n");
}

TEST(StoreFileDisk, WriteReadDeleteAndFailures) {
  tw2::testing::TempDir dir;
  const fs::path store = dir.path() / "tarnwick" / "merge-store.json";
  EXPECT_TRUE(write_store_file(store, std::nullopt));  // nothing there, nothing made
  EXPECT_FALSE(fs::exists(dir.path() / "tarnwick"));
  StoreFile s;
  s.conflict_set["q\"uote"] = {};
  // The folder does not exist yet at this point; writing a store creates it, unlike the deletion
  // above.
  ASSERT_TRUE(write_store_file(store, s));
  EXPECT_EQ(slurp(store), serialize_store_file(s));
  EXPECT_EQ(read_store_file(store), s);
  ASSERT_TRUE(write_store_file(store, std::nullopt));
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(read_store_file(store));

  // A folder where the file should be: the rename fails and leaves no temporary file.
  fs::create_directories(store);
  auto failed = write_store_file(store, s);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().code == std::error_code());
  // The temporary file is looked for beside the store, by its .tmp extension.
  for (const auto& e : fs::directory_iterator(store.parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // An empty path has no parent, and the parent of the root is the root itself, so neither names a
  // file within a folder. Writing and locking must answer with the same text.
  for (const fs::path& p : {fs::path(), fs::path("/")}) {
    EXPECT_EQ(write_store_file(p, s).error().display(), kNoFolderText);
    EXPECT_EQ(lock_store_file(p).error().display(), kNoFolderText);
  }
}

// Git can report paths that are not UTF-8; the reader would refuse the whole
// file, so such a store must not replace the readable one.
TEST(StoreFileDisk, TextThatIsNotUtf8LeavesTheOldStore) {
  tw2::testing::TempDir dir;
  const fs::path store = dir.path() / "tarnwick" / "merge-store.json";
  StoreFile good;
  good.conflict_set["caf\xC3\xA9"] = {};
  ASSERT_TRUE(write_store_file(store, good));
  const std::string before = slurp(store);

  // Text can enter a store through a conflict key, a path in the running operation or a side
  // revision, so each gets its own bad store. E9 and C3 are lead bytes without their continuation
  // bytes, and FF never occurs in UTF-8.
  StoreFile in_key, in_paths, in_revs;
  in_key.conflict_set["caf\xE9"] = {};
  in_paths.in_progress = ops::Stale{{"ok", "\xFF"}};
  in_revs.side_revs = ConflictSideRevs{"a", "\xC3"};
  for (const StoreFile& bad : {in_key, in_paths, in_revs}) {
    auto written = write_store_file(store, bad);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), kNotUtf8Text);
    EXPECT_EQ(slurp(store), before);
    EXPECT_EQ(read_store_file(store), good);
  }
  for (const auto& e : fs::directory_iterator(store.parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(StoreFileDisk, AWriteCutShortLeavesTheOldStoreAndNoTemporary) {
  tw2::testing::TempDir dir;
  const fs::path store = dir.path() / "tarnwick" / "merge-store.json";
  StoreFile old;
  old.conflict_set["a"] = {};
  ASSERT_TRUE(write_store_file(store, old));
  const std::string before = slurp(store);
  StoreFile big;
  // An entry such as "path/0":{}, takes at least 12 bytes, so 2000 of them come to 24000 or more,
  // well beyond the 4096 byte limit set below.
  for (int i = 0; i < 2000; ++i) big.conflict_set["path/" + std::to_string(i)] = {};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Lowering the soft limit alone keeps the hard limit in place, so the process may raise it again
  // afterwards without privileges.
  small.rlim_cur = 4096;
  // Growing a file past the limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error that can be checked.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, test output included, so nothing but this write runs
  // under it. Limit and handler are restored before the ASSERT below, which would leave the test
  // early.
  auto cut = write_store_file(store, big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().code == std::errc::file_too_large) << cut.error().display();
  EXPECT_EQ(slurp(store), before);
  for (const auto& e : fs::directory_iterator(store.parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Deleting the store removes a file only: an empty folder in its place is a
// failure and stays, not a store that was deleted.
TEST(StoreFileDisk, DeletingTheStoreLeavesAFolderInItsPlace) {
  tw2::testing::TempDir dir;
  const fs::path store = dir.path() / "tarnwick" / "merge-store.json";
  // The folder is left empty on purpose: std::filesystem::remove would delete an empty folder and
  // report success.
  fs::create_directories(store);
  auto deleted = write_store_file(store, std::nullopt);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(store));
}

// A bare file name lies in the current folder; only an empty path or a root
// has no folder.
TEST(StoreFileDisk, ABareFileNameLiesInTheCurrentFolder) {
  tw2::testing::TempDir dir;
  // The current folder belongs to the whole process. It is put back before the assertions, so an
  // early return cannot leave later tests in a folder that is about to go.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  StoreFile s;
  s.side_revs = ConflictSideRevs{"o", "t"};
  // The lock stays held during the write below, so write_store_file must not take it itself: it
  // would wait for a holder in its own thread.
  auto lock = lock_store_file(kStoreFileName);
  auto written = write_store_file(kStoreFileName, s);
  fs::current_path(before);
  ASSERT_TRUE(lock) << lock.error().display();
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(fs::exists(dir.path() / kLockFileName));
  EXPECT_EQ(read_store_file(dir.path() / kStoreFileName), s);
}

// A named pipe where the store or its lock file should be holds no caller:
// the read finds no store and the lock is refused with the system's error.
TEST(StoreFileDisk, ANamedPipeInPlaceOfTheStoreOrItsLockHoldsNoCaller) {
  // Opening a pipe to read waits for a writer, and opening it to write waits for a reader. Hence
  // the store, which is read, is paired with O_WRONLY, and the lock file with O_RDONLY.
  struct Case {
    const char* name;
    int other_end;  // what lets a caller held in open() go on
  } cases[] = {{"merge-store.json", O_WRONLY | O_NONBLOCK}, {"merge-store.json.lock", O_RDONLY | O_NONBLOCK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw2::testing::TempDir dir;
    const fs::path store = dir.path() / "tarnwick" / "merge-store.json";
    fs::create_directories(store.parent_path());
    const fs::path pipe = store.parent_path() / c.name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const bool is_store = pipe == store;
    // A thread cannot be joined with a time limit, so the result travels through a future, which
    // can be waited on for a bounded time.
    std::promise<std::string> done;
    auto outcome = done.get_future();
    std::thread caller([&] {
      if (is_store) {
        done.set_value(read_store_file(store) ? "a store" : "no store");
      } else {
        auto lock = lock_store_file(store);
        done.set_value(lock ? "locked" : lock.error().display());
      }
    });
    const bool returned = outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      // Opening the other end, even briefly, lets a caller held in open() go.
      const int other = ::open(pipe.c_str(), c.other_end);
      // With O_NONBLOCK this open cannot hang either; for the write end it fails when no reader is
      // there, which leaves nothing to close.
      if (other >= 0) ::close(other);
    }
    // The join must precede the ASSERT: an early return would destroy a joinable thread, which
    // terminates the program, and the thread uses this scope's locals by reference.
    caller.join();
    ASSERT_TRUE(returned) << "the caller waited for the pipe's other end";
    // The reader folds the failure into "no store", while the lock passes on the system's text.
    // ENXIO is what a non-blocking open for writing gives on a pipe without a reader.
    EXPECT_EQ(outcome.get(), is_store ? "no store"
                                      : std::make_error_code(std::errc::no_such_device_or_address).message());
  }
}

TEST(StoreFileDisk, TheLockExcludesASecondHolderOfTheSameProcess) {
  tw2::testing::TempDir dir;
  const fs::path store = dir.path() / "tarnwick" / "merge-store.json";
  auto first = lock_store_file(store);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(store.parent_path() / kLockFileName));
  // Atomic because the second thread may set it while this one reads it.
  std::atomic<bool> second_held{false};
  std::thread t([&] {
    auto second = lock_store_file(store);
    second_held = second.has_value();
  });
  // The second holder cannot have the lock while the first keeps it: a
  // non-blocking attempt on a fresh descriptor must fail too.
  {
    // An flock lock belongs to the open file description, so a separate open conflicts with the
    // first holder even within one process.
    auto probe = ::open((store.parent_path() / kLockFileName).c_str(), O_WRONLY);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
  }
  // This holds whether or not the thread has started yet: the flag is set after lock_store_file
  // returns, which cannot succeed before the release.
  EXPECT_FALSE(second_held.load());
  // The release must come before the join, or the join would wait for a thread that itself waits
  // for the lock.
  first->release();
  t.join();
  EXPECT_TRUE(second_held.load());
}

}  // namespace
}  // namespace tw2::merge_store

namespace tw2::merge_store {
namespace {

// A writer killed at any moment leaves the old or the new file, never a
// damaged one: the write goes to a temporary file that a rename puts in place.
TEST(StoreFileDisk, AWriterKilledMidWriteLeavesTheOldOrTheNewStore) {
  tw2::testing::TempDir dir;
  const std::filesystem::path store = dir.path() / "tarnwick" / "merge-store.json";
  StoreFile a, b;
  a.in_progress = git::in_progress_ops::Merge{"feature", "main", {"a.txt"}};
  // Store b is far larger than a, so a file cut short or mixed from both would match neither.
  for (int i = 0; i < 2000; ++i) b.conflict_set["path/" + std::to_string(i)] = ResolvedBlobs{"1", "2", "3"};
  // A store exists before the first child starts, so a missing file in any round counts as damage
  // too.
  ASSERT_TRUE(write_store_file(store, a));
  // The delay before the kill grows by 37 microseconds a round and wraps at 1500, so round 40
  // waits 1480 and round 41 waits 17. This spreads the kills over different moments of a write.
  for (int round = 0; round < 100; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "x", 1);
      // The child must not return into the test runner, so it writes b and a in turn until it is
      // killed.
      for (int i = 0;; ++i) (void)write_store_file(store, i % 2 ? a : b);
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so if the child died before sending the byte, the
    // read returns 0 instead of waiting.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child is writing
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(round * 37 % 1500));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone before the store is read, so the file can no
    // longer change between the checks.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto now = read_store_file(store);
    ASSERT_TRUE(now) << "round " << round;
    EXPECT_TRUE(*now == a || *now == b) << "round " << round;
  }
}

}  // namespace
}  // namespace tw2::merge_store
