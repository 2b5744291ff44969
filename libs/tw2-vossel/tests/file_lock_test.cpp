/*
 * Checks how the processes that hold a file open are found by running lsof, from parsing its
 * output to attaching the holders to a failed engine call. Real holders are shell children that
 * keep a file open, while small scripts stand in for a tool that hangs, closes its output early or
 * must not run at all. The same behaviour is tested through blocking calls and through coroutines
 * that probe_to_end drives to completion. A probe that goes wrong yields no holders rather than an
 * error, so many tests read the log records or a marker file to tell why the list is empty.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support_log_records.hpp"
#include "vossel/testing/inherited_state.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/env_guard.hpp"
#include "tw2/vossel/file_lock.hpp"
#include "tw2/vossel/file_lock_probe.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/process_leaks.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;
using support_test::SupportLogScope;

// The stream is closed on return, so a script written here is complete and no longer open for
// writing when it is started. An existing file is replaced.
void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// `sh` holding `path` open on descriptor 3 until its stdin closes.
::vossel::testing::ChildProcess hold_open(const fs::path& path) {
  ::vossel::testing::ChildOptions options;
  // The path is passed as $1 and not pasted into the command, so blanks or quotes in it need no
  // escaping; "holder" only fills $0. The letter r is written after the open, so a caller that has
  // read it knows the file is held. The read ends when stdin closes, and the explicit exit 0 hides
  // its failure status.
  options.exe = "/bin/sh";
  options.args = std::vector<std::string>{"-c", "exec 3<\"$1\"; echo r; read x; exit 0", "holder", path.string()};
  return ::vossel::testing::ChildProcess(options);
}

// The probe run after `before` was taken left no child, running or a zombie.
// A starved stand-in may be killed before it writes `pid_file`; what would be
// left of it is a child of this process all the same.
void expect_killed_and_reaped(const std::set<int>& before, const fs::path& pid_file) {
  // The caller must take the earlier set before it starts the probe; otherwise a leftover child
  // would already be in it and go unnoticed.
  EXPECT_EQ(::vossel::testing::added_since(before, ::vossel::testing::child_processes()), std::set<int>{});
  std::ifstream in(pid_file);
  if (pid_t pid = 0; in >> pid) {
    // A zombie still answers signal 0; a reaped child does not exist.
    errno = 0;
    // The zero signal delivers nothing and only asks whether the pid exists. ESRCH tells a missing
    // process from one that exists but may not be signalled, which would give -1 as well.
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
    EXPECT_EQ(errno, ESRCH);
  }
}

// Each lsof output line starts with a letter for its field: p for the pid, c for the command, f
// for the descriptor, n for the file name. A holder comes from a pid line followed by a command
// line, and the other fields are passed over.
TEST(ParseLsofHolders, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<FileHolder> holders;
  };
  // The pid must fit 32 bits, so 4294967295 is kept and 4294967296 is dropped together with its
  // command. Holders are told apart by pid: two vim processes give two entries, while a second
  // command for pid 123 adds nothing and the first name stays. A malformed pid line also ends the
  // process before it, so "p4", "pzz", "cnone" does not give the name to pid 4. The bytes ff and
  // fe each become one replacement character, ef bf bd.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one process", "p12\ncbash\nn/tmp/a\n", {{"bash", 12}}},
      {"same name, two pids", "p12\ncvim\nn/a\np13\ncvim\nn/a\n", {{"vim", 12}, {"vim", 13}}},
      {"file sets between", "p7\ncsh\nf3\nn/a\nf4\nn/b\n", {{"sh", 7}}},
      {"no command, no holder", "p9\nn/a\n", {}},
      {"bad pid skipped with its command", "pxx\ncbad\np5\ncok\n", {{"ok", 5}}},
      {"carriage returns", "p3\r\ncrc\r\n", {{"rc", 3}}},
      {"a second command of the same process", "p123\ncfoo\nn/a\np123\ncbar\n", {{"foo", 123}}},
      {"a letter in the number", "p12a\ncfoo\n", {}},
      {"blanks around both", "p  42 \nc  my tool  \n", {{"my tool", 42}}},
      {"a leading plus", "p+8\ncplus\n", {{"plus", 8}}},
      {"above 32 bits", "p4294967296\ncbig\n", {}},
      {"the largest 32-bit number", "p4294967295\ncmax\n", {{"max", 4294967295u}}},
      {"a command before any process", "cearly\np2\ncok\n", {{"ok", 2}}},
      {"a bad process line ends the current one", "p4\npzz\ncnone\n", {}},
      {"a name that is no UTF-8", "p6\ncbad\xff\xfe\n", {{"bad\xef\xbf\xbd\xef\xbf\xbd", 6}}},
      {"a name in UTF-8", "p6\ncgr\xc3\xbcn\n", {{"gr\xc3\xbcn", 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lsof_holders(c.output), c.holders) << c.name;
}

TEST(HolderProbe, NamesAnotherProcessHoldingTheFile) {
  ::vossel::testing::TempDir dir;
  const fs::path file = dir / "held.bin";
  write_text_file(file, "x");
  auto child = hold_open(file);
  // Waits until the child has opened the file; a probe started sooner could find no holder.
  ASSERT_EQ(child.read_char(), 'r');

  const auto holders = probe_lock_holders({file});
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(holders[0].name, "sh");
  // Lets the child's read end, so that wait returns instead of blocking.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

// The raw run lists this process and probe_lock_holders does not, which shows that the filtering
// happens in the latter. The stream has to stay open across both calls, or the second would be
// empty for lack of a holder.
TEST(HolderProbe, OwnProcessIsLeftOut) {
  ::vossel::testing::TempDir dir;
  const fs::path file = dir / "mine.bin";
  write_text_file(file, "x");
  std::ifstream held(file);
  ASSERT_TRUE(held.is_open());
  const auto raw = run_lsof_holder_probe({file.string()}, std::chrono::steady_clock::now() + kHolderProbeTimeLimit);
  ASSERT_TRUE(raw.ran);
  ASSERT_EQ(raw.holders.size(), 1u) << "lsof sees this process";
  EXPECT_EQ(raw.holders[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(probe_lock_holders({file}).empty());
}

// Empty and relative PATH entries name folders of wherever the program runs,
// a repository among them: an "lsof" planted there never runs.
TEST(HolderProbe, TheToolIsFoundOnAbsolutePathEntriesOnly) {
  ::vossel::testing::TempDir dir;
  // Both planted scripts touch this one file, so its absence proves that neither ran.
  const fs::path marker = dir / "planted-ran";
  for (const fs::path& planted : {dir / "lsof", dir / "bin" / "lsof"}) {
    fs::create_directories(planted.parent_path());
    write_text_file(planted, "#!/bin/sh\ntouch '" + marker.string() + "'\necho p1\necho cplanted\n");
    // Without the execute permission a search would pass the planted files over for that reason
    // alone, and the test would prove nothing.
    fs::permissions(planted, fs::perms::owner_all);
  }
  const fs::path file = dir / "mine.bin";
  write_text_file(file, "x");
  std::ifstream held(file);
  ASSERT_TRUE(held.is_open());
  const fs::path cwd = fs::current_path();
  // Makes the entries ".", "" and "bin" lead to the planted scripts, since they are resolved
  // against the current folder.
  fs::current_path(dir.path());
  // A colon at the start or end of PATH makes an empty entry. The first three rows still reach the
  // real lsof through an absolute entry; the last two have no absolute entry, so no tool is found
  // and ran stays false.
  const struct {
    const char* path;
    bool ran;
  } cases[] = {{".:/usr/bin:/bin", true}, {":/usr/bin:/bin", true}, {"bin:/usr/bin:/bin", true}, {".", false},
               {"bin:", false}};
  for (const auto& c : cases) {
    ::vossel::testing::EnvGuard env;
    env.set("PATH", c.path);
    const auto raw = run_lsof_holder_probe({file.string()}, std::chrono::steady_clock::now() + kHolderProbeTimeLimit);
    EXPECT_EQ(raw.ran, c.ran) << c.path;
    if (c.ran) {
      ASSERT_EQ(raw.holders.size(), 1u) << c.path;
      EXPECT_EQ(raw.holders[0].pid, static_cast<std::uint32_t>(::getpid())) << c.path;
    }
    EXPECT_FALSE(fs::exists(marker)) << c.path;
  }
  // The current folder belongs to the whole process, so later tests would otherwise start in a
  // directory that is about to be removed.
  fs::current_path(cwd);
}

TEST(HolderProbe, PathsAfterTheEndOfOptions) {
  ::vossel::testing::TempDir dir;
  // The argument "-v" has to reach lsof as a file name and not as its version option. No such file
  // is held, so the run succeeds with no holders.
  const auto run = run_lsof_holder_probe({"-v"}, std::chrono::steady_clock::now() + kHolderProbeTimeLimit);
  EXPECT_TRUE(run.ran);
  EXPECT_TRUE(run.holders.empty());
}

// The script uses exec, so sleep keeps the shell's pid and the number in the pid file is that of
// the process which must be killed.
TEST(HolderProbe, TimedOutProbeIsKilledAndReaped) {
  ::vossel::testing::TempDir dir;
  const fs::path pid_file = dir / "probe.pid";
  const fs::path script = dir / "slow-lsof";
  // Stands in for an lsof that hangs: records its pid, then waits far past
  // the limit.
  write_text_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  fs::permissions(script, fs::perms::owner_all);
  SupportLogScope logs;
  ASSERT_TRUE(logs.installed());

  // Taken right before the probe, so that only a child left by the probe can show up as new.
  const auto children = ::vossel::testing::child_processes();
  const auto holders = probe_lock_holders_with(script, {dir / "a"}, std::chrono::seconds(2));
  EXPECT_TRUE(holders.empty());
  expect_killed_and_reaped(children, pid_file);

  // Records from other targets and with other messages are skipped, and exactly one must remain:
  // the timeout is logged once per probe, with the number of paths asked about as its count.
  int timed_out = 0;
  for (const auto& record : logs.records()) {
    if (record.target != kFileLockLogTarget) continue;
    if (record.text("message") != "holder probe timed out") continue;
    ++timed_out;
    EXPECT_EQ(record.level, logging::Level::Debug);
    EXPECT_EQ(record.text("count"), "1");
  }
  EXPECT_EQ(timed_out, 1);
}

// End of output is not the end of the tool. A probe that stopped watching the clock at end of file
// would wait the full 3 seconds here instead of 200 milliseconds, and would log no timeout.
TEST(HolderProbe, AToolThatClosesItsOutputAndLingersIsKilledAtTheLimit) {
  ::vossel::testing::TempDir dir;
  const fs::path script = dir / "mute-lsof";
  // Ends its output at once but runs on well past the limit.
  write_text_file(script, "#!/bin/sh\nexec >&-; exec sleep 3\n");
  fs::permissions(script, fs::perms::owner_all);
  SupportLogScope logs;
  ASSERT_TRUE(logs.installed());

  EXPECT_TRUE(probe_lock_holders_with(script, {dir / "a"}, std::chrono::milliseconds(200)).empty());

  int timed_out = 0;
  for (const auto& record : logs.records())
    if (record.target == kFileLockLogTarget && record.text("message") == "holder probe timed out") {
      ++timed_out;
      EXPECT_EQ(record.text("count"), "1");
    }
  EXPECT_EQ(timed_out, 1) << "the limit covers the wait for the tool's end";
}

// Covers both entry points with an empty list. An empty result alone would not do, since the
// script names pid 1; the missing marker shows that it was never started.
TEST(HolderProbe, NoPathsRunNoToolAndNameNoHolders) {
  ::vossel::testing::TempDir dir;
  const fs::path marker = dir / "ran";
  const fs::path script = dir / "any-lsof";
  // Stands in for lsof without paths, which names every process.
  write_text_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\necho p1\necho cinit\n");
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_TRUE(probe_lock_holders_with(script, {}, std::chrono::seconds(5)).empty());
  const auto run = run_holder_probe_program(script, {}, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(run.holders.empty());
  EXPECT_FALSE(run.timed_out);
  EXPECT_FALSE(fs::exists(marker)) << "the tool is not asked about nothing";
}

// A probe killed at the limit may live on for a while: it must not hold the
// program's locks or sockets meanwhile, and a blocked SIGTERM would keep the
// kill of its group from reaching what it started.
TEST(HolderProbe, TheToolHoldsOnlyItsStreamsAndNoSignalSetting) {
  ::vossel::testing::TempDir dir;
  const fs::path script = dir / "reporting-lsof";
  ::vossel::testing::write_state_reporter(script);
  const fs::path held = dir / "held-open-by-the-program";
  // Declared outside the block so that the result outlives the careless state, which has to be in
  // force only while the tool is started and run.
  HolderProbeRun run;
  {
    ::vossel::testing::CarelessStarterState careless(held);
    ASSERT_TRUE(careless.holds());
    run = run_holder_probe_program(script, {(dir / "a").string()},
                                   std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }
  EXPECT_TRUE(run.ran);
  EXPECT_FALSE(run.timed_out);
  const std::string report = ::vossel::testing::read_state_report(script);
  // Shows that the report really lists descriptors; without this, the missing file name checked
  // next could simply mean an empty report.
  EXPECT_NE(report.find("1 -> pipe:"), std::string::npos) << report;
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  EXPECT_EQ(::vossel::testing::state_report_mask(report, "SigBlk"), 0u) << report;
  // Only the SIGPIPE bit is looked at, so other signals ignored by the tool do not fail the test,
  // whereas the mask of blocked signals must be wholly zero.
  EXPECT_EQ(::vossel::testing::state_report_mask(report, "SigIgn") & ::vossel::testing::signal_bit(SIGPIPE), 0u)
      << report;
}

// A failed start is told apart from a timeout: ran is false and timed_out stays false.
TEST(HolderProbe, ToolThatCannotStartGivesNoHolders) {
  ::vossel::testing::TempDir dir;
  const auto run = run_holder_probe_program(dir / "no-such-tool", {"/tmp"},
                                            std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(run.ran);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.holders.empty());
}

// Boxed: the future needs a default-constructible value.
template <class T>
asio::awaitable<std::optional<T>> probe_boxed(asio::awaitable<T> work) {
  T value = co_await std::move(work);
  co_return std::optional<T>(std::move(value));
}

// Runs the coroutine on an io_context of its own and blocks until it is done. The run call returns
// once no work is left, so the future is ready when it is read, and an exception from the
// coroutine is thrown again by get.
template <class T>
T probe_to_end(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, probe_boxed(std::move(work)), asio::use_future);
  io.run();
  return std::move(*done.get());
}

TEST(HolderProbeAsync, NamesAnotherHolderAndLeavesThisProcessOut) {
  ::vossel::testing::TempDir dir;
  const fs::path file = dir / "held.bin";
  write_text_file(file, "x");
  // Held by this process next to the child, so exactly one holder can come back only if this
  // process is filtered out.
  std::ifstream mine(file);
  auto child = hold_open(file);
  ASSERT_EQ(child.read_char(), 'r');
  const auto holders = probe_to_end(find_file_holders(file));
  ASSERT_EQ(holders.size(), 1u) << "this process holds it too, and is left out";
  EXPECT_EQ(holders[0].pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(holders[0].name, "sh");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

// The coroutine path must keep the same promises as the blocking one: no holders, no child left
// behind, and one debug record with a count of 1 for the single path.
TEST(HolderProbeAsync, ATimedOutProbeIsKilledReapedAndLogged) {
  ::vossel::testing::TempDir dir;
  const fs::path pid_file = dir / "probe.pid";
  const fs::path script = dir / "slow-lsof";
  write_text_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  fs::permissions(script, fs::perms::owner_all);
  SupportLogScope logs;
  ASSERT_TRUE(logs.installed());
  const auto children = ::vossel::testing::child_processes();
  const auto holders = probe_to_end(find_file_holders_with(script, dir / "a", std::chrono::seconds(1)));
  EXPECT_TRUE(holders.empty());
  expect_killed_and_reaped(children, pid_file);
  int timed_out = 0;
  for (const auto& record : logs.records())
    if (record.target == kFileLockLogTarget && record.text("message") == "holder probe timed out") {
      ++timed_out;
      EXPECT_EQ(record.level, logging::Level::Debug);
      EXPECT_EQ(record.text("count"), "1");
    }
  EXPECT_EQ(timed_out, 1);
}

// First, a tool that cannot be started gives an empty list and one debug record. Then 300 paths
// are given to a single run, of which only the first 256 may reach the tool.
TEST(HolderProbeAsync, AMissingToolGivesNoHoldersAndAtMost256PathsGoToOneRun) {
  ::vossel::testing::TempDir dir;
  SupportLogScope logs;
  ASSERT_TRUE(logs.installed());
  const auto missing = probe_to_end(find_file_holders_with(dir / "no-such-tool", dir / "a", std::chrono::seconds(5)));
  EXPECT_TRUE(missing.empty());
  int not_run = 0;
  for (const auto& record : logs.records())
    if (record.text("message") == "lsof could not be run") {
      ++not_run;
      EXPECT_EQ(record.level, logging::Level::Debug);
    }
  EXPECT_EQ(not_run, 1);

  const fs::path args_file = dir / "args";
  const fs::path script = dir / "count-lsof";
  // The script writes down its argument count and first four arguments, then answers like lsof.
  // Four options plus 256 paths make 260, and "p1" with "cone" is read as process 1 named "one".
  write_text_file(script, "#!/bin/sh\necho \"$# $1 $2 $3 $4\" > '" + args_file.string() + "'\necho p1\necho cone\n");
  fs::permissions(script, fs::perms::owner_all);
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back("/nowhere/" + std::to_string(i));
  const auto run = probe_to_end(run_holder_probe_async(script, paths, std::chrono::seconds(5)));
  EXPECT_TRUE(run.ran);
  EXPECT_EQ(run.holders, (std::vector<FileHolder>{{"one", 1}}));
  std::ifstream in(args_file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "260 -w -F pcn --") << "four options and the first 256 paths";
}

// The system ends an argument at a NUL byte, so the tool would be asked
// about a shorter path and name the holders of another file.
TEST(HolderProbeAsync, APathWithANulByteRunsNoTool) {
  ::vossel::testing::TempDir dir;
  const fs::path marker = dir / "ran";
  const fs::path script = dir / "any-lsof";
  write_text_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\necho p1\necho cone\n");
  fs::permissions(script, fs::perms::owner_all);
  SupportLogScope logs;
  ASSERT_TRUE(logs.installed());
  const std::string held = (dir / "held").string();
  // The NUL is built by count because a string literal would end at it. The cases are a NUL inside
  // a path, which would be cut down to the existing prefix, and a path that is nothing but a NUL.
  const std::vector<std::string> cases = {held + std::string(1, '\0') + "other", std::string(1, '\0')};
  for (const std::string& path : cases) {
    EXPECT_TRUE(probe_to_end(find_file_holders_with(script, path, std::chrono::seconds(5))).empty());
    // One such path refuses the whole run, although "/nowhere" beside it is a usable argument.
    const auto run = probe_to_end(run_holder_probe_async(script, {"/nowhere", path}, std::chrono::seconds(5)));
    EXPECT_FALSE(run.ran);
    EXPECT_TRUE(run.holders.empty());
  }
  EXPECT_FALSE(fs::exists(marker)) << "the tool is not asked about a cut-off path";
  int not_run = 0;
  for (const auto& record : logs.records())
    if (record.target == kFileLockLogTarget && record.text("message") == "lsof could not be run") ++not_run;
  // Two paths with two calls each, and every refusal is logged as a tool that could not be run.
  EXPECT_EQ(not_run, 4);
}

// Follows a failed call from its message to a record of the locked file. The path is read from the
// text and joined to the root, and the holder is found by a real probe while the child keeps the
// file open.
TEST(HolderProbeAsync, ALockedFileFailureNamesTheFileAndItsHolders) {
  ::vossel::testing::TempDir dir;
  const fs::path root = dir / "work";
  fs::create_directories(root / "shots");
  const fs::path file = root / "shots" / "a.txt";
  write_text_file(file, "x");
  auto child = hold_open(file);
  ASSERT_EQ(child.read_char(), 'r');
  // Error 26 is "Text file busy" on Linux. The path in the text must be the file the child holds,
  // or the probe would find nobody.
  const std::string text = "Failed to sync file shots/a.txt: Text file busy (os error 26)";
  vcs::VcsError failure = vcs::vcs_errors::CommandFailed{70, text, std::make_shared<VosselCallFailure>(text, 70)};
  const vcs::VcsError classified = probe_to_end(probe_file_lock_holders(failure, root));
  const auto* failed = classified.get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 70);
  // The classification started as a VosselCallFailure, so the cast succeeds only if it was
  // replaced by a locked-file record. The exit code has to survive that change.
  const auto* record = dynamic_cast<const vcs::LockedWorkingFile*>(failed->classification.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->path, "shots/a.txt");
  EXPECT_EQ(record->absolute, file);
  EXPECT_EQ(record->kind, vcs::LockedFileKind::Unwritable);
  ASSERT_EQ(record->holders.size(), 1u);
  EXPECT_EQ(record->holders[0].pid, static_cast<std::uint32_t>(child.pid()));
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);

  // The same file and exit code with error 28, a full disk: only the reason differs, so this shows
  // that the reason decides whether a failure counts as a lock.
  const std::string other = "Failed to sync file shots/a.txt: No space left on device (os error 28)";
  vcs::VcsError plain = vcs::vcs_errors::CommandFailed{70, other, std::make_shared<VosselCallFailure>(other, 70)};
  const vcs::VcsError unchanged = probe_to_end(probe_file_lock_holders(plain, root));
  const auto* kept = unchanged.get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(dynamic_cast<const vcs::LockedWorkingFile*>(kept->classification.get()), nullptr) << "not a lock failure";
}

}  // namespace
}  // namespace tw2::vossel
