/*
 * Checks the single-flight runner, the restore of set-aside trees, media extraction, cache
 * trimming and keyed locks with real threads, temporary folders and git repositories. The flight
 * tests hold a run open with a promise, wait until a second caller shows up in the table, and only
 * then release it, so the overlap does not depend on timing. The media tests go through a resolver
 * that maps project ids to a repository, then look at the returned path, the cache folder and the
 * captured log. That log outlives a single call, so tests clear it just before the step whose
 * entries they inspect.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "test_support.hpp"
#include "tw2/git/flight.hpp"
#include "tw2/git/media.hpp"
#include "tw2/git/set_aside.hpp"

namespace tw2::git::test {
namespace {

using namespace std::chrono_literals;
namespace ve = vcs::vcs_errors;

// Waits until the entry of `key` has `n` waiters.
void wait_for_waiters(FlightTableOf<std::string>& table, const FlightKey& key, int n) {
  // Polls for about ten seconds (2000 rounds of 5 ms). Both locks are dropped before each sleep,
  // so the flight can make progress between looks. The FAIL at the end leaves only this helper:
  // the calling test goes on and still releases its promise, which lets its threads finish.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(table.mutex);
      auto it = table.entries.find(key);
      if (it != table.entries.end()) {
        // The cell's mutex is taken while the table's is held, because the entry that leads to the
        // cell may be erased once the table is unlocked.
        std::lock_guard cell(it->second.cell->mutex);
        if (it->second.cell->waiters >= n) return;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "waiter never joined";
}

// The leader is kept inside op until the waiter is counted. Released earlier, it could finish
// first, and the second call would then lead a run of its own and make the count 2.
TEST(SingleFlight, IdenticalQuestionsShareOneRun) {
  FlightTableOf<std::string> table;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<int> runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  const FlightKey key{"/r", {"--get", "a"}};
  auto op = [&](const ProgressRelay&) -> GitExpected<std::string> {
    ++runs;
    released.wait();
    return std::string("answer");
  };
  auto leader = std::async(std::launch::async, [&] { return run_single_flight<std::string>(table, counter, key, ProgressRelay{}, op); });
  // The second call may start only once the leader is inside op; otherwise either thread could
  // become the leader.
  for (int i = 0; i < 2000 && runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto waiter = std::async(std::launch::async, [&] { return run_single_flight<std::string>(table, counter, key, ProgressRelay{}, op); });
  wait_for_waiters(table, key, 1);
  release.set_value();
  EXPECT_EQ(leader.get().value(), "answer");
  EXPECT_EQ(waiter.get().value(), "answer");
  EXPECT_EQ(runs.load(), 1);
  // A finished flight must take its entry out of the table, so that a later question runs again
  // instead of getting an old answer.
  EXPECT_TRUE(table.entries.empty());
}

// Paths compare element by element, so doubled slashes make no difference to equality. Keys that
// compare equal must also hash equal, or one folder would be looked up in different buckets and
// its questions would not share a run.
TEST(SingleFlight, SpellingsOfOneFolderHashAlike) {
  const FlightKeyHash hash;
  for (const char* spelled : {"/r//x", "/r/x", "/r///x"}) {
    const FlightKey a{"/r/x", {"--get", "a"}}, b{spelled, {"--get", "a"}};
    ASSERT_EQ(a, b) << spelled;
    EXPECT_EQ(hash(a), hash(b)) << spelled;
  }
}

// An error goes to the caller whose run produced it. The waiter then asks for itself, which is why
// two runs are expected here.
TEST(SingleFlight, FailedLeaderIsNotShared) {
  FlightTableOf<std::string> table;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<int> runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  const FlightKey key{"/r", {"x"}};
  auto op = [&](const ProgressRelay&) -> GitExpected<std::string> {
    // Just the first run blocks and fails; the waiter's own run gets 2 from the counter and
    // returns at once.
    if (++runs == 1) {
      released.wait();
      return std::unexpected(vcs::VcsError::internal("leader failed"));
    }
    return std::string("own answer");
  };
  auto leader = std::async(std::launch::async, [&] { return run_single_flight<std::string>(table, counter, key, ProgressRelay{}, op); });
  for (int i = 0; i < 2000 && runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto waiter = std::async(std::launch::async, [&] { return run_single_flight<std::string>(table, counter, key, ProgressRelay{}, op); });
  wait_for_waiters(table, key, 1);
  release.set_value();
  EXPECT_FALSE(leader.get());
  EXPECT_EQ(waiter.get().value(), "own answer");
  EXPECT_EQ(runs.load(), 2);
}

TEST(SingleFlight, MovedCounterStartsANewRunAndCancelledWaiterLeaves) {
  FlightTableOf<std::string> table;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<int> runs{0};
  std::promise<void> release_first;
  auto first_released = release_first.get_future().share();
  const FlightKey key{"/r", {"q"}};
  auto op = [&](const ProgressRelay&) -> GitExpected<std::string> {
    const int n = ++runs;
    if (n == 1) first_released.wait();
    return "run" + std::to_string(n);
  };
  auto first = std::async(std::launch::async, [&] { return run_single_flight<std::string>(table, counter, key, ProgressRelay{}, op); });
  for (int i = 0; i < 2000 && runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  counter.fetch_add(1);  // the repository changed meanwhile
  // This call has the same key as the blocked first run but sees the counter at 1 instead of 0.
  // Had it joined that run, it would hang here, since release_first is set further down on this
  // same thread.
  EXPECT_EQ(run_single_flight<std::string>(table, counter, key, ProgressRelay{}, op).value(), "run2");

  // A waiter of the still-running first flight? No: its generation is old, so
  // the next caller leads again; cancel a waiter of a third, fresh flight.
  vcs::CancellationToken token;
  std::promise<void> release_third;
  auto third_released = release_third.get_future().share();
  auto slow = [&](const ProgressRelay&) -> GitExpected<std::string> {
    ++runs;
    third_released.wait();
    return std::string("third");
  };
  const FlightKey other{"/r", {"other"}};
  auto third = std::async(std::launch::async, [&] { return run_single_flight<std::string>(table, counter, other, ProgressRelay{}, slow); });
  // The first flight and the "run2" call account for two runs, so a count of 3 means the third
  // flight is inside slow.
  for (int i = 0; i < 2000 && runs.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  auto cancelled = std::async(std::launch::async, [&] {
    // Only this caller's relay carries the token; the leader has an empty relay and is not touched
    // by the cancel.
    return run_single_flight<std::string>(table, counter, other, ProgressRelay{token, nullptr, nullptr}, slow);
  });
  wait_for_waiters(table, other, 1);
  token.cancel();
  // The result is collected before release_third is set, which proves that a cancelled waiter
  // returns without waiting for the leader.
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<ve::Cancelled>());
  release_third.set_value();
  EXPECT_EQ(third.get().value(), "third");
  // The first caller still gets the answer of its own run, even though the counter moved while it
  // was running.
  release_first.set_value();
  EXPECT_EQ(first.get().value(), "run1");
}

TEST(GitConfigSingleFlight, AnswersAndUnsetKeys) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  auto h = new_handles();
  git_ok(repo, {"config", "core.sparseCheckout", "true"});
  const std::string_view args[] = {"--bool", "--get", "core.sparseCheckout"};
  // The answer is git's output as printed, with its newline; callers have to strip it.
  EXPECT_EQ(git_config_single_flight(h, repo, args).value(), "true\n");
  // git config --get exits with status 1 for an unset key. That case must come back as an empty
  // answer, not as an error.
  const std::string_view unset[] = {"--get", "no.such.key"};
  EXPECT_EQ(git_config_single_flight(h, repo, unset).value(), "");
  // A key that is not UTF-8 (a foreign submodule's name) is read with its
  // bad bytes replaced rather than failing the whole answer.
  git_ok(repo, {"config", "submodule.caf\xe9.active", "false"});
  git_ok(repo, {"config", "submodule.a.active", "false"});
  const std::string_view active[] = {"-z", "--get-regexp", "^submodule\\..*\\.active$"};
  using std::string_literals::operator""s;
  // With -z each entry is the key, a newline, the value and a NUL. The s suffix keeps those NULs,
  // where a plain C string would stop at the first. The lone byte E9 becomes EF BF BD, the UTF-8
  // form of U+FFFD.
  EXPECT_EQ(git_config_single_flight(h, repo, active).value_or("failed"),
            "submodule.caf\xEF\xBF\xBD.active\nfalse\0"s + "submodule.a.active\nfalse\0"s);
  const std::string_view bad[] = {"--no-such-option"};
  auto failed = git_config_single_flight(h, repo, bad);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get_if<ve::CommandFailed>()->classification, nullptr);
}

// Covers the three outcomes of a restore: a folder absent from the target moves back, a file whose
// path is taken stays aside, and a folder present on both sides is merged entry by entry.
TEST(RestoreSetAsideTree, MovesBackWithoutOverwriting) {
  TempDir tmp;
  const fs::path src = tmp / "aside";
  const fs::path dst = tmp / "work";
  write_file(src / "new" / "deep" / "cache.bin", "c");
  write_file(src / "taken.txt", "aside");
  write_file(src / "shared" / "free.txt", "f");
  write_file(src / "shared" / "busy.txt", "aside");
  write_file(dst / "taken.txt", "tracked");
  write_file(dst / "shared" / "busy.txt", "tracked");
  log_capture().clear();
  ASSERT_TRUE(restore_set_aside_tree(src, dst));
  EXPECT_EQ(read_file(dst / "new" / "deep" / "cache.bin"), "c");
  EXPECT_EQ(read_file(dst / "taken.txt"), "tracked");
  EXPECT_EQ(read_file(src / "taken.txt"), "aside");
  EXPECT_EQ(read_file(dst / "shared" / "free.txt"), "f");
  EXPECT_TRUE(fs::exists(src / "shared" / "busy.txt"));  // partly restored folder stays
  EXPECT_FALSE(fs::exists(src / "new"));
  bool warned = false;
  // The log is searched rather than read at a fixed place, because busy.txt is blocked too and
  // other entries may stand beside this one.
  for (const auto& e : log_capture().snapshot())
    warned = warned || (e.field("message") == "a set-aside ignored file stays set aside: the path is taken" &&
                        e.field("path") == (dst / "taken.txt").string());
  EXPECT_TRUE(warned);
  // A source folder that does not exist is reported as a failure, unlike a taken path, which
  // leaves the restore successful.
  EXPECT_FALSE(restore_set_aside_tree(tmp / "missing", dst));
}

// A link the checkout wrote where a set-aside folder goes back is a taken
// path, not a folder to merge into: following it would move the files to
// wherever it points, outside the working tree.
TEST(RestoreSetAsideTree, ALinkToAFolderIsATakenPath) {
  TempDir tmp;
  const fs::path src = tmp / "aside";
  const fs::path dst = tmp / "work";
  const fs::path outside = tmp / "outside";
  write_file(src / "Code" / "Build" / "out.o", "object");
  fs::create_directories(dst);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dst / "Code");
  std::vector<fs::path> taken;
  ASSERT_TRUE(restore_set_aside_tree(src, dst, &taken));
  EXPECT_FALSE(fs::exists(outside / "Build"));
  EXPECT_EQ(read_file(src / "Code" / "Build" / "out.o"), "object");
  // The blocked folder is listed once, by its path in the target, and not once for each file below
  // it.
  EXPECT_EQ(taken, std::vector<fs::path>{dst / "Code"});
}

// Stands in for the table of open projects: "p1" is the git repository, "vossel" the same folder
// under the other kind and without handles, and any other id an error. The relative path is passed
// through unchanged.
class TestResolver : public MediaRepoResolver {
 public:
  std::expected<ResolvedMediaRepo, std::string> resolve_repo_for_path(std::string_view project_id,
                                                                     std::string_view rel_path) override {
    if (project_id == "vossel") return ResolvedMediaRepo{ResolvedMediaRepo::Kind::Vossel, {}, repo, std::string(rel_path)};
    if (project_id != "p1") return std::unexpected("project " + std::string(project_id) + " is not open");
    return ResolvedMediaRepo{ResolvedMediaRepo::Kind::Git, handles, repo, std::string(rel_path)};
  }
  GitRunnerHandles handles;
  fs::path repo;
};

// Commits files picked for their edge cases: two with equal bytes under different names, one
// without an extension, an empty one and one inside a folder.
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.repo = make_repo(tmp_ / "r");
    resolver_.handles = new_handles();
    write_file(resolver_.repo / "sound.WAV", "RIFF-data");
    write_file(resolver_.repo / "copy.wav", "RIFF-data");
    write_file(resolver_.repo / "noext", "bytes");
    write_file(resolver_.repo / "empty.wav", "");
    write_file(resolver_.repo / "clips" / "a.wav", "RIFF-clip");
    commit_all(resolver_.repo, "media");
  }
  std::expected<std::optional<std::string>, std::string> extract(std::string_view project, std::string_view path,
                                                                 std::string_view rev, bool cached_only = false) {
    // The result has three outcomes: an error text, success without a path (nothing to play, or
    // nothing cached yet), and success with the path of the cached file. Tests must check the
    // outer and the inner value before using the path.
    return extract_media_at_rev(context_, project, path, rev, cached_only);
  }
  // Counts the git runs started with --filters since the log was last cleared, which shows whether
  // content was really extracted or came from the cache.
  int cat_file_runs() {
    int n = 0;
    for (const auto& e : log_capture().snapshot())
      if (e.field("ev") == "start" && e.field("args").find("--filters") != std::string::npos) ++n;
    return n;
  }
  TempDir tmp_;
  TestResolver resolver_;
  KeyedLockTable locks_;
  // Members are initialised in declaration order, so this one has to stay below tmp_, resolver_
  // and locks_, which its initialiser uses.
  MediaContext context_{resolver_, tmp_ / "appdata", locks_, nullptr};
};

TEST_F(MediaTest, ExtractsOnceAndSharesByContent) {
  auto cached_only = extract("p1", "sound.WAV", "HEAD", true);
  ASSERT_TRUE(cached_only);
  EXPECT_FALSE(*cached_only);
  log_capture().clear();
  auto a = std::async(std::launch::async, [&] { return extract("p1", "sound.WAV", "HEAD"); });
  auto b = std::async(std::launch::async, [&] { return extract("p1", "sound.WAV", "HEAD"); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && *ra);
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ(**ra, **rb);
  // Two callers at once must cause one extraction; the other gets the same file.
  EXPECT_EQ(cat_file_runs(), 1);
  EXPECT_TRUE((*ra)->ends_with(".wav"));
  EXPECT_EQ(read_file(**ra), "RIFF-data");
  // The same content through another path comes from the cache.
  log_capture().clear();
  auto copy = extract("p1", "copy.wav", "HEAD");
  ASSERT_TRUE(copy && *copy);
  // Equal bytes and an equal extension once lower-cased give the same cache path, so .WAV and .wav
  // meet in one file.
  EXPECT_EQ(**copy, **ra);
  EXPECT_EQ(cat_file_runs(), 0);
  // Without an extension the cache name ends in the blob id itself. substr(0, 40) cuts off the
  // newline that rev-parse prints.
  EXPECT_TRUE((*extract("p1", "noext", "HEAD"))->ends_with(git_ok(resolver_.repo, {"rev-parse", "HEAD:noext"}).substr(0, 40)));
}

TEST_F(MediaTest, EdgesAndRefusals) {
  auto empty = extract("p1", "empty.wav", "HEAD");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  std::size_t files = 0;
  // Empty content must not leave a file behind, not even a temporary one, so everything in the
  // folder is counted.
  for (const auto& e : fs::directory_iterator(tmp_ / "appdata" / "media")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0u);
  EXPECT_FALSE(extract("p1", "missing.wav", "HEAD"));
  EXPECT_EQ(extract("nope", "a.wav", "HEAD").error(), "project nope is not open");
  EXPECT_EQ(extract("vossel", "a.wav", "HEAD").error(), kVosselMediaNotAvailable);
  // A folder names a tree and a range two commits: neither is a file to play.
  EXPECT_EQ(extract("p1", "clips", "HEAD").error(), "not a file: clips");
  EXPECT_EQ(extract("p1", "sound.WAV", "HEAD~0..HEAD").error(), "invalid content id");
  // The last revision is given with its length, 3, because its NUL would otherwise end it after
  // "a". The empty log shows that each of these is refused before git is started.
  for (std::string_view rev : {std::string_view("--output=/tmp/x"), std::string_view("a\nb"), std::string_view("a\0b", 3)}) {
    log_capture().clear();
    EXPECT_FALSE(extract("p1", "sound.WAV", rev));
    EXPECT_TRUE(log_capture().snapshot().empty());
  }
  // A zero-size file under the cache name is replaced by a new extraction.
  auto first = extract("p1", "sound.WAV", "HEAD");
  ASSERT_TRUE(first && *first);
  write_file(**first, "");
  auto again = extract("p1", "sound.WAV", "HEAD");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(read_file(**again), "RIFF-data");
  // A leading dot starts a hidden name and not an extension. Otherwise the part after the last dot
  // counts, in lower case.
  EXPECT_EQ(media_extension("dir/.hidden"), std::nullopt);
  EXPECT_EQ(media_extension(".."), std::nullopt);
  EXPECT_EQ(media_extension("a.TaR.GZ"), "gz");
}

// A write cut short (a full disk; here a file-size limit in a child process)
// is an error and leaves no partial file in the cache.
TEST_F(MediaTest, ACutShortExtractionLeavesNothingInTheCache) {
  const std::string big(64 * 1024, 'x');
  write_file(resolver_.repo / "long.wav", big);
  commit_all(resolver_.repo, "long");
  // The limit is set in a child because it holds for a whole process, and an unprivileged process
  // cannot raise a lowered hard limit again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Half of 65536 bytes is 32768, so the write has to fail midway. With SIGXFSZ ignored the
    // write returns an error instead of killing the child.
    const rlimit limit{big.size() / 2, big.size() / 2};
    // _exit skips destructors and exit handlers, so the child does not clean up the parent's
    // fixture. Status 3 means the limit could not be set, 0 that extraction reported success, and
    // 1 the expected error.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    ::_exit(extract("p1", "long.wav", "HEAD") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the cut-short write passed as done";
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp_ / "appdata" / "media")) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << left.front();
  auto whole = extract("p1", "long.wav", "HEAD");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(read_file(**whole), big);
}

TEST(TrimCacheFolder, OldestFirstNeverNewest) {
  TempDir tmp;
  const auto now = fs::file_time_type::clock::now();
  // f0 is the oldest at ten hours and f4 the newest at six, 100 bytes each.
  for (int i = 0; i < 5; ++i) {
    write_file(tmp / ("f" + std::to_string(i)), std::string(100, 'x'));
    fs::last_write_time(tmp / ("f" + std::to_string(i)), now - std::chrono::hours(10 - i));
  }
  // This file is in the folder but must not count: with its 1000 bytes the total would be 1500,
  // and f3 would have to go as well.
  write_file(tmp / "x.tmp.wav", std::string(1000, 't'));
  trim_cache_folder(tmp.path(), 250);  // 500 bytes: delete until 500 - 200 = 300 freed
  EXPECT_FALSE(fs::exists(tmp / "f0"));
  EXPECT_FALSE(fs::exists(tmp / "f1"));
  EXPECT_FALSE(fs::exists(tmp / "f2"));
  EXPECT_TRUE(fs::exists(tmp / "f3"));
  EXPECT_TRUE(fs::exists(tmp / "f4"));
  EXPECT_TRUE(fs::exists(tmp / "x.tmp.wav"));
  // f3 and f4 hold 200 bytes against a limit of 10. Even then f4 survives, although it is larger
  // than the limit by itself.
  trim_cache_folder(tmp.path(), 10);
  EXPECT_TRUE(fs::exists(tmp / "f4"));  // the newest always stays
}

// A link is no cache file: neither its target's size nor the link counts.
TEST(TrimCacheFolder, KeepsALinkToAFileOutside) {
  TempDir tmp, outside;
  const auto now = fs::file_time_type::clock::now();
  write_file(outside / "large", std::string(1000, 'x'));
  fs::last_write_time(outside / "large", now - std::chrono::hours(10));
  fs::create_symlink(outside / "large", tmp / "old.wav");
  write_file(tmp / "new.wav", std::string(100, 'x'));
  // Followed, the link would add 1000 bytes to the 100 of new.wav, pass the limit of 500 and be
  // the oldest entry. Not followed, the total is 100 and nothing needs to go.
  trim_cache_folder(tmp.path(), 500);
  EXPECT_TRUE(fs::is_symlink(tmp / "old.wav"));
  EXPECT_TRUE(fs::exists(tmp / "new.wav"));
  EXPECT_EQ(fs::file_size(outside / "large"), 1000u);
}

TEST(KeyedLockTableTest, DropsReleasedKeysButKeepsHeldOnes) {
  KeyedLockTable table;
  auto held = table.acquire("media-held");
  for (int i = 0; i < 1000; ++i) {
    auto lock = table.acquire("media-" + std::to_string(i));
    // The guard is destroyed before lock, so the mutex is unlocked before the last pointer to it
    // may go away.
    std::lock_guard guard(*lock);
  }
  // Of 1001 keys handed out, the held one must remain, and at most one released key may still wait
  // to be dropped.
  EXPECT_LE(table.size(), 2u);
  // The same mutex must come back while someone holds it; a new one would let two callers work
  // under one key.
  EXPECT_EQ(table.acquire("media-held"), held);
}

}  // namespace
}  // namespace tw2::git::test
