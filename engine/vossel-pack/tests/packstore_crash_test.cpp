// A writer killed at random moments: every payload it reported as appended and
// synced reads back intact from a freshly loaded packstore, and the writer
// that takes over after each kill keeps appending without disturbing them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pack_test_support.hpp"
#include "vossel/pack/packfile_read.hpp"

extern char** environ;

namespace vossel::pack::test {
namespace {

struct Reported {
  unsigned seed = 0;
  std::uint32_t pack_file = 0, pack_offset = 0;
  std::size_t size = 0;
};

// The appender's payload for `seed` (testing/crash_appender.cpp).
io::Bytes expected_payload(unsigned seed) {
  const std::size_t size = 1 + (seed * 7919u) % 3000u;
  io::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed * 17) & 0xFF);
  return out;
}

// Starts the appender, lets it run for `run_for`, kills it and returns the
// complete lines it printed.
std::string run_and_kill(const fs::path& folder, unsigned first_seed, std::chrono::milliseconds run_for) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string folder_text = folder.string();
  const std::string seed_text = std::to_string(first_seed);
  const char* argv[] = {VOSSEL_PACK_CRASH_APPENDER, folder_text.c_str(), seed_text.c_str(), "20000", nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, VOSSEL_PACK_CRASH_APPENDER, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0);
  std::string out;
  char buffer[4096];
  // The kill comes only once the writer is appending, however slow its start
  // (sanitizers, a loaded machine); a writer that died early ends the read.
  if (ssize_t n = ::read(fds[0], buffer, sizeof buffer); n > 0) out.append(buffer, static_cast<std::size_t>(n));
  std::this_thread::sleep_for(run_for);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // A line cut by the kill was never fully reported.
  out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  return out;
}

TEST(PackstoreCrash, ReportedPayloadsSurviveRandomKills) {
  TempDir tmp;
  std::mt19937 random(12345);
  std::vector<Reported> reported;
  unsigned next_seed = 1;
  for (int round = 0; round < 50; ++round) {
    const auto run_for = std::chrono::milliseconds(random() % 40);
    std::istringstream lines(run_and_kill(tmp.path(), next_seed, run_for));
    for (Reported r; lines >> r.seed >> r.pack_file >> r.pack_offset >> r.size;) reported.push_back(r);
    if (!reported.empty()) next_seed = reported.back().seed + 1000;

    auto packstore = new_packstore(tmp.path(), nullptr, 20000);
    for (const Reported& r : reported) {
      auto bytes = run(read_packfile_payload(packstore, r.pack_file, r.pack_offset, static_cast<std::uint32_t>(r.size)));
      ASSERT_TRUE(bytes) << "round " << round << " seed " << r.seed << ": " << bytes.error().display();
      ASSERT_EQ(**bytes, expected_payload(r.seed)) << "round " << round << " seed " << r.seed;
    }
  }
  // The kills came while appends were running, and they crossed packfiles.
  ASSERT_GT(reported.size(), 50u);
  EXPECT_GT(reported.back().pack_file, 1u);
}

}  // namespace
}  // namespace vossel::pack::test
