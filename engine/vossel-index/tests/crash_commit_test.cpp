// A committer process killed at random moments leaves a group that the next
// open reads: every batch it reported committed is there, every entry sits in
// the bucket of the level in force, and no pending level survives the open.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "index_test_support.hpp"
#include "vossel/index/level_files.hpp"

extern char** environ;

namespace vossel::index {
namespace {

using testing::run_await;
using namespace test;

constexpr std::uint8_t kGroup = 0x42;
constexpr std::uint32_t kBatch = 60;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_committer(const fs::path& store) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string store_text = store.native();
  const std::string batch = std::to_string(kBatch);
  const char* argv[] = {VOSSEL_INDEX_CRASH_COMMITTER, store_text.c_str(), "40", batch.c_str(), nullptr};
  Child c;
  const int rc = posix_spawn(&c.pid, VOSSEL_INDEX_CRASH_COMMITTER, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0);
  c.out = fds[0];
  return c;
}

// Reads the child's output into `text` until it holds a whole line that
// starts with `prefix`, or the output ends. False when none came.
bool read_until_line(int fd, std::string& text, const std::string& prefix) {
  char buf[4096];
  for (;;) {
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      if (text.compare(at, prefix.size(), prefix) == 0) return true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The serials [start, committed) that the child reported durable, from what
// was read already (`text`) and the rest of its output.
std::pair<std::uint64_t, std::uint64_t> reported(int fd, std::string text) {
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  std::uint64_t start = 0;
  std::uint64_t committed = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);  // a line cut by the kill has no newline
    if (line.starts_with("start ")) start = committed = std::stoull(line.substr(6));
    if (line.starts_with("committed ")) committed = std::stoull(line.substr(10));
  }
  return {start, committed};
}

TEST(CrashCommit, KilledCommitterKeepsEveryReportedBatch) {
  testing::TempDir tmp;
  const fs::path store = tmp.path() / "immutable";
  const fs::path dir = group_directory(store, kGroup);
  std::mt19937 rng(20261216);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> promised;
  std::uint64_t most = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Child child = start_committer(store);
    // The kill lands only after the committer reported its first batch, so a
    // slow or sanitized run still tests a committer that made progress.
    std::string text;
    const bool committed = read_until_line(child.out, text, "committed ");
    if (committed) ::usleep(std::uniform_int_distribution<int>(0, 400'000)(rng));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(committed) << "the committer reported no batch";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the committer stopped on its own: " << WEXITSTATUS(status);
    promised.push_back(reported(child.out, std::move(text)));
    most = std::max(most, promised.back().second);
    ::close(child.out);

    auto level = run_await(open_group_level(dir));
    ASSERT_TRUE(level.has_value()) << error_chain_text(level.error());
    EXPECT_FALSE(fs::exists(dir / "level.pending"));
    const std::uint64_t n = level->kind == GroupLevel::Kind::Marker ? level->bucket_count : 1;
    std::set<std::uint32_t> serials;
    for (std::uint32_t b = 0; b < n; ++b) {
      auto loaded = run_await(load_bucket(store, kGroup, b, {}));
      ASSERT_TRUE(loaded.has_value());
      Bucket bucket{std::move(loaded->table), true};
      for (const auto& e : entries_of(bucket)) {
        ASSERT_EQ(bucket_of(e.address.hash, n), b);
        std::uint32_t serial = 0;
        for (int i = 0; i < 4; ++i) serial |= static_cast<std::uint32_t>(e.address.hash[2 + i]) << (8 * i);
        serials.insert(serial);
      }
    }
    // Every batch the committer reported is there whole; of the batch it was
    // writing when killed, some buckets may be.
    for (const auto& [from, to] : promised)
      for (auto s = from; s < to; ++s) ASSERT_TRUE(serials.contains(static_cast<std::uint32_t>(s))) << s;
  }
  EXPECT_GT(most, 2u * kBatch);  // the rounds made progress
}

}  // namespace
}  // namespace vossel::index
