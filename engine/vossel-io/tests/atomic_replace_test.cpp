// A writer process killed at a random moment leaves the old or the new
// content of the file it was replacing, never a mix or a partial file.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "io_test_support.hpp"

extern char** environ;

namespace vossel::io::test {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_writer(const std::string& mode, const fs::path& target, std::size_t size) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string size_text = std::to_string(size);
  std::string target_text = target.native();
  const char* argv[] = {VOSSEL_IO_CRASH_WRITER, mode.c_str(), target_text.c_str(), size_text.c_str(), nullptr};
  Child c;
  int rc = posix_spawn(&c.pid, VOSSEL_IO_CRASH_WRITER, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0);
  c.out = fds[0];
  return c;
}

// The file holds `size` bytes of one letter of `allowed`.
::testing::AssertionResult whole_version(const fs::path& p, std::size_t size, const std::string& allowed) {
  auto content = read_file(p);
  if (content.size() != size) return ::testing::AssertionFailure() << "size " << content.size();
  if (allowed.find(content[0]) == std::string::npos)
    return ::testing::AssertionFailure() << "unexpected letter " << content[0];
  if (content.find_first_not_of(content[0]) != std::string::npos)
    return ::testing::AssertionFailure() << "mixed content";
  return ::testing::AssertionSuccess();
}

class AtomicReplace : public ::testing::TestWithParam<const char*> {};

TEST_P(AtomicReplace, KilledWriterLeavesOldOrNewFile) {
  TempDir dir;
  const std::size_t size = 4 * 1024 * 1024;
  const fs::path target = dir / "target";
  write_file(target, std::string(size, 'O'));
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    Child child = start_writer(GetParam(), target, size);
    char buf[6] = {};
    ASSERT_EQ(::read(child.out, buf, sizeof buf), 6) << "writer did not start";
    ::usleep(std::uniform_int_distribution<int>(0, 60'000)(rng));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(whole_version(target, size, "OAB")) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, AtomicReplace, ::testing::Values("whole", "buffers"));

}  // namespace
}  // namespace vossel::io::test
