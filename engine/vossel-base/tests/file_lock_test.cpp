/*
 * Tests file locks inside one process and between processes. LockAttempt runs an acquisition
 * coroutine on its own io_context, which advances only while the test thread drives it, so a
 * waiting contender can be checked and later resumed. Contention comes from a second attempt, from
 * a forked child that calls flock directly, or from this binary re-run in a role that uses the
 * same lock code. The fixture collects error lines through a replacement log sink, so tests can
 * count warnings, and puts the earlier sink and level back afterwards.
 */
#include "vossel/base/file_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process_support.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::base {
namespace {

using LockResult = std::expected<FileLockGuard, FileLockError>;

// Runs one lock operation on its own io_context, driven by the test thread.
class LockAttempt {
 public:
  // co_spawn only queues the coroutine here; no part of the lock operation runs before run()
  // drives ctx_. The coroutine keeps a reference to result_, so the object must not move, which
  // the io_context member already rules out.
  explicit LockAttempt(asio::awaitable<LockResult> op) {
    asio::co_spawn(ctx_, store(std::move(op), result_), asio::detached);
  }
  // Drives the operation until it finishes or `timeout` passes; true when finished.
  bool run(std::chrono::milliseconds timeout) {
    // Short slices let the loop look at result_ and the deadline again about every 5 ms. A call
    // made after the operation has finished returns true at once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!result_ && std::chrono::steady_clock::now() < deadline) ctx_.run_for(std::chrono::milliseconds(5));
    return result_.has_value();
  }
  // Drives it for `duration` (or until it finishes); true when still pending.
  bool pending_after(std::chrono::milliseconds duration) { return !run(duration); }
  // Valid only after run() has returned true; before that the optional is empty and is
  // dereferenced unchecked.
  LockResult& result() { return *result_; }

 private:
  // Takes `op` by value so that it lives in this coroutine's frame: the body starts after the
  // constructor has returned, when a reference to its argument would dangle.
  static asio::awaitable<void> store(asio::awaitable<LockResult> op, std::optional<LockResult>& out) {
    out.emplace(co_await std::move(op));
  }
  // Destroying the context also destroys a suspended operation, which is how dropping a pending
  // attempt abandons the wait.
  asio::io_context ctx_;
  // Empty until the operation ends. On success it owns the guard, so the lock lasts as long as
  // this attempt unless the guard is moved out.
  std::optional<LockResult> result_;
};

// Another process that holds the lock on `path` until released or killed.
// The child only makes async-signal-safe calls after the fork.
class ForkedHolder {
 public:
  // Returns once the child has reported in, has exited, or 60 seconds have passed, so tests check
  // holding() before relying on contention.
  explicit ForkedHolder(const std::filesystem::path& path) {
    // Built before the fork because allocating memory in the child would not be async-signal-safe.
    const std::string p = path.string();
    // `ready` carries the child's 'H' to the parent. `release` never carries data: closing its
    // write end is the signal.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    // The child must close its own copy of release[1], or its read below would never see end of
    // file.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Opened after the fork, so the open file description that flock ties the lock to belongs to
      // the child alone.
      const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const char h = 'H';
      if (::write(ready[1], &h, 1) != 1) ::_exit(2);
      // Blocks until the parent's write end closes, through release() or because the parent ended.
      // Exiting then closes fd and so drops the lock.
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    pollfd pfd{ready[0], POLLIN, 0};
    // poll also returns 1 on a hang-up. If the child exited before writing, read gives 0 and
    // holding_ stays false without waiting out the minute.
    holding_ = ::poll(&pfd, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'H';
    ::close(ready[0]);
  }
  ~ForkedHolder() {
    release();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool holding() const { return holding_; }
  // The holder ends, which releases the lock.
  void release() {
    if (release_ >= 0) ::close(release_);
    // Makes a second call harmless: the destructor calls release() again after a test has already
    // done so.
    release_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

std::mutex g_lines_mutex;  // guards g_lines
std::vector<std::string> g_lines;

void capture_lock_lines(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                        std::size_t message_len) {
  const std::string_view t(target, target_len);
  // Dropping other levels and targets keeps unrelated log output out of the tests' exact line
  // counts.
  if (level != kLogError || (t != "vossel_base::fs::lock" && t != "vossel_credential::token_store")) return;
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(message, message_len);
}

class FileLockTest : public ::testing::Test {
 protected:
  // The old level and sink are saved before being replaced, and lines left by an earlier test are
  // cleared so that counts start at zero.
  void SetUp() override {
    saved_level_ = max_log_level();
    saved_sink_ = install_vossel_log_sink(capture_lock_lines);
    set_max_log_level(kLogError);
    std::lock_guard lock(g_lines_mutex);
    g_lines.clear();
  }
  void TearDown() override {
    install_vossel_log_sink(saved_sink_);
    set_max_log_level(saved_level_);
  }
  // Returns a copy made under the mutex, so callers can index it while the sink keeps appending.
  static std::vector<std::string> lines() {
    std::lock_guard lock(g_lines_mutex);
    return g_lines;
  }
  // Descriptors of this process open on `path`.
  static int open_descriptors_on(const std::filesystem::path& path) {
    // Relies on Linux's /proc, where each descriptor is a symlink to its file. The comparison is
    // exact, so `path` must be absolute and free of symlinks. A link that can't be read yields an
    // empty path and isn't counted.
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path(), link_ec) == path) ++count;
    }
    return count;
  }

  test::TempDir dir_;

 private:
  std::uint32_t saved_level_ = kLogOff;
  VosselLogSink saved_sink_ = nullptr;
};

TEST_F(FileLockTest, LockFileOfAFile) {
  std::filesystem::create_directories(dir_.path() / "real" / "sub");
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  struct Case {
    std::filesystem::path resource;
    std::filesystem::path expected;
  };
  // The lock sits beside the resource, in its resolved parent directory, so different spellings
  // meet at one lock file. T itself need not exist. A trailing slash or "/." still names the
  // directory, giving sub.lock next to it, not inside it.
  const Case cases[] = {
      {dir_.path() / "real" / "T", dir_.path() / "real" / "T.lock"},
      {dir_.path() / "link" / "T", dir_.path() / "real" / "T.lock"},  // the link's target
      {dir_.path() / "link" / "sub" / ".." / "T", dir_.path() / "real" / "T.lock"},
      {dir_.path() / "real" / "sub/", dir_.path() / "real" / "sub.lock"},
      {dir_.path() / "real" / "sub" / ".", dir_.path() / "real" / "sub.lock"},
      {"plain-name", std::filesystem::current_path() / "plain-name.lock"},
  };
  for (const Case& c : cases) {
    auto lock = compute_lock_file_path(c.resource, false);
    ASSERT_TRUE(lock.has_value()) << c.resource << ": " << lock.error().display();
    EXPECT_EQ(*lock, c.expected) << c.resource;
  }
}

TEST_F(FileLockTest, PathsWithoutAFileNameFail) {
  // None of these leaves a final name to add ".lock" to: "/a/..", for instance, folds to the root.
  for (const char* path : {"/", "", ".", "/a/..", "//"}) {
    auto lock = compute_lock_file_path(path, true);
    ASSERT_FALSE(lock.has_value()) << path;
    EXPECT_EQ(lock.error().display(), "Acquiring file lock on path with no file") << path;
    // An I/O error, as the operating system's failures of the same call are.
    ASSERT_TRUE(lock.error().io_error_code()) << path;
    EXPECT_EQ(*lock.error().io_error_code(), std::errc::invalid_argument) << path;
  }
}

TEST_F(FileLockTest, MissingParentIsCreatedOnlyWhenAsked) {
  const auto resource = dir_.path() / "a" / "b" / "config";
  auto refused = compute_lock_file_path(resource, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().io_error_code()->value(), ENOENT);
  // The refusal must also leave no partly made parents behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));

  // open_lock_file takes the guarded resource and derives the lock name itself, while
  // lock_file_path takes the lock file's own path.
  LockAttempt attempt(open_lock_file(resource, true));
  ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
  ASSERT_TRUE(attempt.result().has_value()) << attempt.result().error().display();
  EXPECT_EQ(attempt.result()->path(), dir_.path() / "a" / "b" / "config.lock");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "a" / "b" / "config.lock"));
}

// The system would read these paths only up to the NUL: the guarded file
// itself as the lock file, or parents made at the truncated path.
TEST_F(FileLockTest, PathsHoldingANulAreRefusedBeforeTouchingTheDisk) {
  { std::ofstream(dir_.path() / "cfg") << "guarded"; }
  // Built by count, because a "\0" literal converted to a string would end at the NUL and come out
  // empty.
  const std::string nul(1, '\0');
  // Cut at the NUL, the first path becomes the existing "cfg" and the second would create a
  // directory "made". The checks at the end look for exactly these two effects.
  const std::filesystem::path name_with_nul = dir_.path() / ("cfg" + nul + "x");
  const std::filesystem::path parent_with_nul = dir_.path() / ("made" + nul + "x") / "cfg";
  for (const auto& path : {name_with_nul, parent_with_nul}) {
    for (bool create_parent : {false, true}) {
      auto lock = compute_lock_file_path(path, create_parent);
      ASSERT_FALSE(lock.has_value()) << lock->string();
      ASSERT_TRUE(lock.error().io_error_code());
      EXPECT_EQ(lock.error().io_error_code()->value(), EINVAL);
    }
  }
  using Op = asio::awaitable<LockResult>;
  // The three entry points are wrapped to one signature so that each meets both paths. Appending
  // ".lock" leaves the NUL in the middle of the first one.
  Op (*const ops[])(const std::filesystem::path&) = {
      [](const std::filesystem::path& p) -> Op { return lock_file_path(p.string() + ".lock"); },
      [](const std::filesystem::path& p) -> Op { return open_lock_file(p, true); },
      [](const std::filesystem::path& p) -> Op { return lock_directory(p); },
  };
  for (const auto& op : ops) {
    for (const auto& path : {name_with_nul, parent_with_nul}) {
      LockAttempt attempt(op(path));
      ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
      ASSERT_FALSE(attempt.result().has_value()) << attempt.result()->path();
      ASSERT_TRUE(attempt.result().error().io_error_code()) << attempt.result().error().display();
      EXPECT_EQ(attempt.result().error().io_error_code()->value(), EINVAL);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "made"));
  EXPECT_EQ(open_descriptors_on(dir_.path() / "cfg"), 0);
  // "guarded" is 7 characters, so the file was neither truncated nor extended.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "cfg"), 7u);
}

TEST_F(FileLockTest, DirectoryLockLivesInsideAndOutlivesTheGuard) {
  std::filesystem::create_directory(dir_.path() / "repo");
  std::filesystem::create_directory_symlink(dir_.path() / "repo", dir_.path() / "alias");
  {
    LockAttempt attempt(lock_directory(dir_.path() / "alias"));
    ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
    ASSERT_TRUE(attempt.result().has_value());
    // A directory's lock is a file named "lock" inside it, reached through the resolved path even
    // when a symlink was given.
    EXPECT_EQ(attempt.result()->path(), dir_.path() / "repo" / "lock");
    // The other spelling contends for the same lock.
    LockAttempt second(lock_directory(dir_.path() / "repo"));
    EXPECT_TRUE(second.pending_after(std::chrono::milliseconds(200)));
  }
  // Both attempts are gone by now. The file stays behind, empty: the lock is held on the open
  // file, not signalled by the file's existence.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "repo" / "lock"));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "repo" / "lock"), 0u);

  // A missing directory is reported, not created.
  LockAttempt missing(lock_directory(dir_.path() / "nowhere"));
  ASSERT_TRUE(missing.run(std::chrono::seconds(30)));
  ASSERT_FALSE(missing.result().has_value());
  EXPECT_EQ(missing.result().error().io_error_code()->value(), ENOENT);
}

TEST_F(FileLockTest, ReadOnlyExistingLockFileCanBeLocked) {
  const auto lock_path = dir_.path() / "ro.lock";
  { std::ofstream(lock_path).put('\0'); }
  // An ordinary user can't open this file for writing, yet flock needs no write access, so a
  // read-only descriptor must be enough.
  std::filesystem::permissions(lock_path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  LockAttempt attempt(lock_file_path(lock_path));
  ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
  ASSERT_TRUE(attempt.result().has_value()) << attempt.result().error().display();
  EXPECT_EQ(std::filesystem::file_size(lock_path), 1u);  // content untouched
}

TEST_F(FileLockTest, TwoAcquisitionsInOneProcessExcludeEachOther) {
  const auto lock_path = dir_.path() / "same.lock";
  // The optional lets the test drop the guard midway. It is built in place because a LockAttempt
  // can't be moved.
  std::optional<LockAttempt> first(std::in_place, lock_file_path(lock_path));
  ASSERT_TRUE(first->run(std::chrono::seconds(30)));
  ASSERT_TRUE(first->result().has_value());
  LockAttempt second(lock_file_path(lock_path));
  // flock locks belong to the open file description, so a second open conflicts even in the same
  // process; classic fcntl record locks would let it through.
  EXPECT_TRUE(second.pending_after(std::chrono::milliseconds(300)));
  first.reset();  // drops the guard
  ASSERT_TRUE(second.run(std::chrono::seconds(30)));
  EXPECT_TRUE(second.result().has_value());
  // The wait was far shorter than the five seconds after which a warning is logged.
  EXPECT_TRUE(lines().empty());
}

TEST_F(FileLockTest, WaitsForAnotherProcessAndGetsTheLockWhenItLetsGo) {
  const auto lock_path = dir_.path() / "shared.lock";
  ForkedHolder holder(lock_path);
  ASSERT_TRUE(holder.holding());
  LockAttempt attempt(lock_file_path(lock_path));
  // The holder uses plain flock, so staying pending here shows that the library's lock works
  // against any flock user.
  EXPECT_TRUE(attempt.pending_after(std::chrono::milliseconds(500)));
  holder.release();
  ASSERT_TRUE(attempt.run(std::chrono::seconds(60)));
  EXPECT_TRUE(attempt.result().has_value());
}

// Takes the lock named by VOSSEL_BASE_TEST_LOCK with lock_file_path, writes
// 'L' once it holds it and keeps it until its stdin closes.
const bool g_lock_child = test::run_child_role("file-lock-holder", [] {
  // The return value shows which step failed: 10 for no path, 11 for no lock, 12 for no report.
  // The parent expects 0.
  const char* path = std::getenv("VOSSEL_BASE_TEST_LOCK");
  if (path == nullptr) return 10;
  // The guard lives inside `attempt`, so the lock is kept until this function returns after stdin
  // closes.
  LockAttempt attempt(lock_file_path(path));
  if (!attempt.run(std::chrono::seconds(120)) || !attempt.result().has_value()) return 11;
  if (::write(1, "L", 1) != 1) return 12;
  test::wait_for_stdin_eof();
  return 0;
});

TEST_F(FileLockTest, ExcludesAnotherProcessUsingTheSameCode) {
  const auto lock_path = dir_.path() / "both.lock";
  std::optional<LockAttempt> mine(std::in_place, lock_file_path(lock_path));
  ASSERT_TRUE(mine->run(std::chrono::seconds(30)));
  ASSERT_TRUE(mine->result().has_value());

  test::Child child("file-lock-holder", {"VOSSEL_BASE_TEST_LOCK=" + lock_path.string()}, dir_.path());
  // A time-out reads as '\0', which can't be mistaken for the child's 'L'.
  EXPECT_EQ(child.read_char(std::chrono::milliseconds(500)), '\0');  // still waiting for us
  mine.reset();
  ASSERT_EQ(child.read_char(std::chrono::seconds(60)), 'L');

  // The roles are now swapped: this process waits while the child holds the lock.
  LockAttempt again(lock_file_path(lock_path));
  EXPECT_TRUE(again.pending_after(std::chrono::milliseconds(300)));
  // End of file on stdin lets the child return, and its exit frees the lock for `again`.
  child.close_stdin();
  ASSERT_TRUE(again.run(std::chrono::seconds(60)));
  EXPECT_TRUE(again.result().has_value());
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(FileLockTest, ALockHeldSevenSecondsWarnsOnceAfterFiveSeconds) {
  const auto lock_path = dir_.path() / "slow.lock";
  ForkedHolder holder(lock_path);
  ASSERT_TRUE(holder.holding());
  LockAttempt attempt(lock_file_path(lock_path));
  // Seven seconds covers the warning at five and leaves two more in which an unwanted second line
  // would show up.
  EXPECT_TRUE(attempt.pending_after(std::chrono::seconds(7)));
  holder.release();
  ASSERT_TRUE(attempt.run(std::chrono::seconds(60)));
  EXPECT_TRUE(attempt.result().has_value());
  const auto warnings = lines();
  ASSERT_EQ(warnings.size(), 1u);
  const std::string prefix = "Still waiting for lock \"" + lock_path.string() + "\" held by another process after ";
  // rfind with position 0 matches only at the start, so this is a starts-with test.
  ASSERT_EQ(warnings[0].rfind(prefix, 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[0].substr(prefix.size()), "5 seconds");
}

TEST_F(FileLockTest, AHungHolderIsLoggedOnceAndTheWaitStaysCancellable) {
  const auto lock_path = dir_.path() / "hung.lock";
  ForkedHolder holder(lock_path);  // never lets go on its own
  ASSERT_TRUE(holder.holding());
  CancelSource cancel;
  // Shortens the delay before the warning to 50 ms, so the test need not wait five seconds.
  const LockWaitOptions quick{std::chrono::milliseconds(50)};
  LockAttempt attempt(lock_file_path(lock_path, cancel.token(), quick));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The context must be driven for the warning to appear, so the loop pumps it in 20 ms steps.
  // Each step also fails the test if the attempt ends early.
  while (lines().empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(attempt.pending_after(std::chrono::milliseconds(20)));
  }
  // Many times the first delay: a repeating warning would have spoken again.
  ASSERT_TRUE(attempt.pending_after(std::chrono::milliseconds(500)));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(lock_path.string()), std::string::npos) << lines()[0];
  // The waiting attempt keeps one descriptor open and doesn't pile up more as it retries.
  EXPECT_EQ(open_descriptors_on(lock_path), 1);
  cancel.cancel();
  // The cancelled result can be stored only while the context runs, so the attempt has to be
  // driven again after cancel().
  ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
  ASSERT_FALSE(attempt.result().has_value());
  EXPECT_EQ(attempt.result().error().io_error_code()->value(), ECANCELED);
  EXPECT_EQ(attempt.result().error().display().rfind(kLockWaitCancelledText, 0), 0u);
  // The attempt object still exists here, so the failed operation itself must have closed the
  // descriptor.
  EXPECT_EQ(open_descriptors_on(lock_path), 0);
}

TEST_F(FileLockTest, AnAlreadyCancelledTokenStopsBeforeWaiting) {
  // Nobody holds this lock, so the failure can come only from the token, not from contention.
  const auto lock_path = dir_.path() / "free.lock";
  CancelSource cancel;
  cancel.cancel();
  LockAttempt attempt(lock_file_path(lock_path, cancel.token()));
  ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
  ASSERT_FALSE(attempt.result().has_value());
  EXPECT_EQ(attempt.result().error().io_error_code()->value(), ECANCELED);
}

TEST_F(FileLockTest, DroppingAPendingAcquisitionClosesItsDescriptor) {
  const auto lock_path = dir_.path() / "drop.lock";
  ForkedHolder holder(lock_path);
  ASSERT_TRUE(holder.holding());
  {
    LockAttempt attempt(lock_file_path(lock_path));
    EXPECT_TRUE(attempt.pending_after(std::chrono::milliseconds(100)));
    // Proves that there is a descriptor to lose; without this the zero count below could pass for
    // an attempt that never opened the file.
    EXPECT_EQ(open_descriptors_on(lock_path), 1);
  }  // the io_context and the suspended operation go
  EXPECT_EQ(open_descriptors_on(lock_path), 0);
}

TEST_F(FileLockTest, OpenFailuresNameTheLockFile) {
  // A dangling link into a missing folder can be neither opened nor created.
  std::filesystem::create_symlink(dir_.path() / "missing" / "x", dir_.path() / "cfg.lock");
  LockAttempt attempt(open_lock_file(dir_.path() / "cfg", false));
  ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
  ASSERT_FALSE(attempt.result().has_value());
  // open_lock_file puts a message naming the lock file on top, while lock_file_path below is
  // checked for the system's ENOENT.
  EXPECT_EQ(attempt.result().error().display(),
            "Failed to acquire lock file \"" + (dir_.path() / "cfg.lock").string() + "\"");

  LockAttempt raw(lock_file_path(dir_.path() / "cfg.lock"));
  ASSERT_TRUE(raw.run(std::chrono::seconds(30)));
  ASSERT_FALSE(raw.result().has_value());
  EXPECT_EQ(raw.result().error().io_error_code()->value(), ENOENT);
}

TEST_F(FileLockTest, TokenStoreLockFailureIsLoggedAndWrapped) {
  LockAttempt no_parent(lock_token_store_file(dir_.path() / "gone" / "tokens.db"));
  ASSERT_TRUE(no_parent.run(std::chrono::seconds(30)));
  ASSERT_FALSE(no_parent.result().has_value());
  const auto& error = no_parent.result().error();
  // The last location is the outermost context. It may be absent, so it is tested before being
  // dereferenced.
  EXPECT_EQ(error.trace().locations.back().context ? *error.trace().locations.back().context : "",
            "Failed to lock store file");
  // The message comes from the system category, so the expected text follows the C library's
  // wording; 2 is ENOENT's value on Linux.
  const std::string system_text = std::error_code(ENOENT, std::system_category()).message() + " (os error 2)";
  EXPECT_EQ(error.display(), "Failed to lock store file: " + system_text);
  const auto logged = lines();
  // One failure gives one log line, with the same text as the returned error.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Failed to lock store file: " + system_text);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "gone"));

  LockAttempt ok(lock_token_store_file(dir_.path() / "tokens.db"));
  ASSERT_TRUE(ok.run(std::chrono::seconds(30)));
  ASSERT_TRUE(ok.result().has_value());
  EXPECT_EQ(ok.result()->path(), dir_.path() / "tokens.db.lock");
}

TEST_F(FileLockTest, GuardMovesKeepTheLock) {
  const auto lock_path = dir_.path() / "move.lock";
  LockAttempt attempt(lock_file_path(lock_path));
  ASSERT_TRUE(attempt.run(std::chrono::seconds(30)));
  FileLockGuard moved = std::move(*attempt.result());
  // A count of one shows that the move neither closed the descriptor nor duplicated it.
  EXPECT_EQ(open_descriptors_on(lock_path), 1);
  FileLockGuard other = std::move(moved);
  EXPECT_EQ(other.path(), lock_path);
  EXPECT_EQ(open_descriptors_on(lock_path), 1);
  // An open descriptor alone doesn't prove that the lock survived the moves; a contender that
  // stays pending does.
  LockAttempt second(lock_file_path(lock_path));
  EXPECT_TRUE(second.pending_after(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace vossel::base
