// A committer process killed at random moments leaves a group that the next
// open reads: every batch it reported committed is there, every entry sits in
// the bucket of the level in force, and no pending level survives the open.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "index_test_support.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"


namespace vossel::index {
namespace {

using testing::run_await;
using namespace test;

constexpr std::uint8_t kGroup = 0x42;
constexpr std::uint32_t kBatch = 60;

testing::ChildProcess start_committer(const fs::path& store) {
  testing::ChildOptions o;
  o.exe = testing::test_program(VOSSEL_INDEX_CRASH_COMMITTER);
  o.args = {store.native(), "40", std::to_string(kBatch)};
  return testing::ChildProcess(o);
}

// The serials [start, committed) that the child reported durable.
std::pair<std::uint64_t, std::uint64_t> reported(const std::string& text) {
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
  const int rounds = vossel::testing::kill_rounds(50);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto child = start_committer(store);
    // The kill lands only after the committer reported its first batch, so a
    // slow or sanitized run still tests a committer that made progress. Its
    // output starts with a "start" line, so this finds a whole line's start.
    std::string text;
    const bool committed = child.read_until(text, "\ncommitted ");
    if (committed) ::usleep(std::uniform_int_distribution<int>(0, 400'000)(rng));
    const int status = child.kill_and_wait();
    text += child.read_rest();
    ASSERT_TRUE(committed) << "the committer reported no batch";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the committer stopped on its own: " << WEXITSTATUS(status);
    promised.push_back(reported(text));
    most = std::max(most, promised.back().second);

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
