#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>

#include "support_log_records.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "tw2/vossel/file_lock.hpp"
#include "vossel/testing/child_process.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;
using support_test::SupportLogScope;

void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// `sh` holding `path` open on descriptor 3 until its stdin closes.
::vossel::testing::ChildProcess hold_open(const fs::path& path) {
  ::vossel::testing::ChildOptions options;
  options.exe = "/bin/sh";
  options.args = std::vector<std::string>{"-c", "exec 3<\"$1\"; echo r; read x; exit 0", "holder", path.string()};
  return ::vossel::testing::ChildProcess(options);
}

TEST(ParseLsofHolders, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<FileHolder> holders;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one process", "p12\ncbash\nn/tmp/a\n", {{"bash", 12}}},
      {"same name, two pids", "p12\ncvim\nn/a\np13\ncvim\nn/a\n", {{"vim", 12}, {"vim", 13}}},
      {"file sets between", "p7\ncsh\nf3\nn/a\nf4\nn/b\n", {{"sh", 7}}},
      {"no command", "p9\nn/a\n", {{"", 9}}},
      {"bad pid skipped with its command", "pxx\ncbad\np5\ncok\n", {{"ok", 5}}},
      {"carriage returns", "p3\r\ncrc\r\n", {{"rc", 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lsof_holders(c.output), c.holders) << c.name;
}

TEST(HolderProbe, NamesAnotherProcessHoldingTheFile) {
  ::vossel::testing::TempDir dir;
  const fs::path file = dir / "held.bin";
  write_text_file(file, "x");
  auto child = hold_open(file);
  ASSERT_EQ(child.read_char(), 'r');

  const auto holders = probe_lock_holders({file});
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(holders[0].name, "sh");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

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

TEST(HolderProbe, PathsAfterTheEndOfOptions) {
  ::vossel::testing::TempDir dir;
  const auto run = run_lsof_holder_probe({"-v"}, std::chrono::steady_clock::now() + kHolderProbeTimeLimit);
  EXPECT_TRUE(run.ran);
  EXPECT_TRUE(run.holders.empty());
}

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

  const auto holders = probe_lock_holders_with(script, {dir / "a"}, std::chrono::seconds(2));
  EXPECT_TRUE(holders.empty());

  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid) << "the stand-in never started";
  // A zombie still answers signal 0; a reaped child does not exist.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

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

TEST(HolderProbe, ToolThatCannotStartGivesNoHolders) {
  ::vossel::testing::TempDir dir;
  const auto run = run_holder_probe_program(dir / "no-such-tool", {"/tmp"},
                                            std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(run.ran);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.holders.empty());
}

}  // namespace
}  // namespace tw2::vossel
