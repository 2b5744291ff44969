// A writer process killed at a random moment leaves the old or the new
// content of the file it was replacing, never a mix or a partial file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "io_test_support.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::io::test {
namespace {

testing::ChildProcess start_writer(const std::string& mode, const fs::path& target, std::size_t size) {
  testing::ChildOptions o;
  o.exe = testing::test_program(VOSSEL_IO_CRASH_WRITER);
  o.args = {mode, target.native(), std::to_string(size)};
  return testing::ChildProcess(o);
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
  const int rounds = vossel::testing::kill_rounds(6);
  for (int round = 0; round < rounds; ++round) {
    auto child = start_writer(GetParam(), target, size);
    std::string said;
    ASSERT_TRUE(child.read_until(said, "ready\n")) << "writer did not start";
    ::usleep(std::uniform_int_distribution<int>(0, 60'000)(rng));
    EXPECT_TRUE(WIFSIGNALED(child.kill_and_wait()));
    EXPECT_TRUE(whole_version(target, size, "OAB")) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, AtomicReplace, ::testing::Values("whole", "buffers", "replace"));

}  // namespace
}  // namespace vossel::io::test
