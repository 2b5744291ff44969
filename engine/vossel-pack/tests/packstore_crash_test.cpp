// A writer killed at random moments: every payload it reported as appended and
// synced reads back intact from a freshly loaded packstore, and the writer
// that takes over after each kill keeps appending without disturbing them.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pack_test_support.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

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
  testing::ChildOptions o;
  o.exe = testing::test_program(VOSSEL_PACK_CRASH_APPENDER);
  o.args = {folder.string(), std::to_string(first_seed), "20000"};
  testing::ChildProcess child(o);
  // The kill comes only once the writer is appending, however slow its start
  // (sanitizers, a loaded machine); a writer that died early ends the read.
  std::string out;
  child.read_until(out, "\n");
  std::this_thread::sleep_for(run_for);
  child.kill_and_wait();
  out += child.read_rest();
  // A line cut by the kill was never fully reported.
  out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  return out;
}

TEST(PackstoreCrash, ReportedPayloadsSurviveRandomKills) {
  TempDir tmp;
  std::mt19937 random(12345);
  std::vector<Reported> reported;
  unsigned next_seed = 1;
  const int rounds = vossel::testing::kill_rounds(50);
  for (int round = 0; round < rounds; ++round) {
    const auto run_for = std::chrono::milliseconds(random() % 40);
    std::istringstream lines(run_and_kill(tmp.path(), next_seed, run_for));
    for (Reported r; lines >> r.seed >> r.pack_file >> r.pack_offset >> r.size;) reported.push_back(r);
    if (!reported.empty()) next_seed = reported.back().seed + 1000;

    auto packstore = new_packstore(tmp.path(), nullptr, 20000);
    for (const Reported& r : reported) {
      auto bytes = run_await(read_packfile_payload(packstore, r.pack_file, r.pack_offset, static_cast<std::uint32_t>(r.size)));
      ASSERT_TRUE(bytes) << "round " << round << " seed " << r.seed << ": " << bytes.error().display();
      ASSERT_EQ(**bytes, expected_payload(r.seed)) << "round " << round << " seed " << r.seed;
    }
  }
  // The kills came while appends were running, and (given the rounds a CI
  // run takes, or more) they crossed packfiles.
  ASSERT_GT(reported.size(), static_cast<std::size_t>(rounds));
  if (rounds >= 50) {
    EXPECT_GT(reported.back().pack_file, 1u);
  }
}

}  // namespace
}  // namespace vossel::pack::test
