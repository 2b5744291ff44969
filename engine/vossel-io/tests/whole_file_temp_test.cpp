// The temporary files of whole-file writes: a file a killed writer left
// never stands in a later writer's way, even one that got the same pid, and
// what writers that are gone left beside their target is cleared away.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "io_test_support.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::io::test {
namespace {

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

pid_t finished_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void make_old(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(WholeFileTemp, LeftoversUnderThisProcessesPidDoNotBlockTheWrite) {
  TempDir dir;
  const fs::path target = dir / "record";
  // What writers named "<target>.<pid>.<counter>.tmp" would have left had
  // one with this pid been killed.
  for (int i = 0; i < 100; ++i) write_file(fs::path(target.string() + "." + std::to_string(::getpid()) + "." +
                                                    std::to_string(i) + ".tmp"),
                                           "left");
  PsyncBackend backend;
  for (int round = 0; round < 3; ++round) {
    auto written = backend.write_whole_file(target.string(), *bytes_of("new content"), false);
    ASSERT_TRUE(written) << written.error().display();
  }
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(names_in(dir.path()).size(), 101u) << "no temporary file of this process's own writes stays";
}

TEST(WholeFileTemp, OnlyOldFilesOfGoneWritersBesideTheirTargetAreRemoved) {
  TempDir dir;
  const std::string gone = std::to_string(finished_process());
  const fs::path target = dir / "record";
  write_file(target, "old");
  write_file(dir / "unrelated", "kept");
  const std::string of_gone = "record." + gone + ".00ab12cd34ef5678.tmp";
  const std::string of_gone_counter = "record." + gone + ".7.tmp";
  const std::string of_running = "record.1.00ab12cd34ef5678.tmp";          // pid 1 always runs
  const std::string without_target = "absent." + gone + ".00ab12cd34ef5678.tmp";  // no "absent" here
  const std::string not_a_temp = "record." + gone + ".notes.tmp";          // not our token
  const std::string of_self = "record." + std::to_string(::getpid()) + ".00ab.tmp";
  for (const auto& name : {of_gone, of_gone_counter, of_running, without_target, not_a_temp, of_self}) {
    write_file(dir / name, "left");
    make_old(dir / name);
  }
  PsyncBackend backend;
  auto written = backend.write_whole_file(target.string(), *bytes_of("new"), false);
  ASSERT_TRUE(written) << written.error().display();
  const auto left = names_in(dir.path());
  EXPECT_FALSE(left.contains(of_gone));
  EXPECT_FALSE(left.contains(of_gone_counter));
  for (const auto& name : {of_running, without_target, not_a_temp, of_self, std::string("unrelated"),
                           std::string("record")})
    EXPECT_TRUE(left.contains(name)) << name;
  EXPECT_EQ(left.size(), 6u);
}

}  // namespace
}  // namespace vossel::io::test
