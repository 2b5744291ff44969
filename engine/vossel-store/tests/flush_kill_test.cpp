// A writer that kills itself right after a flush it has recorded: every put
// the flush covered reads back after the kill, whether or not background
// commits were writing the same groups when the flush ran. Each round reads
// its own batch and a sample of the earlier ones; the last reads them all.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "store_ops_support.hpp"
#include "store_test_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBatch = 20;
constexpr const char* kTuningVariable = "VOSSEL_STORE_TEST_TUNING";
constexpr TuningRecord kCrashTuning{0, 70, 70, 8, 1, 16};  // background commits start at once

storage::Address kill_address(std::uint32_t serial) {
  return test::address_of(static_cast<std::uint8_t>(serial % 5), static_cast<std::uint8_t>(serial * 37), serial);
}
std::size_t kill_size(std::uint32_t serial) { return 1 + serial * 211 % 9000; }

// Child: one batch after the recorded serial, a flush, the record, the kill.
const bool kFlushThenKill = test::run_child_role("flush-then-kill", [] {
  const fs::path root(std::getenv(test::kRootVariable));
  const bool crash = std::string(std::getenv(kTuningVariable)) == "crash";
  auto store = test::open_store(root, crash ? kCrashTuning : kDefaultTuning);
  if (!store) return 2;
  const std::uint32_t first = std::stoul(testing::read_file(root / "progress")) + 1;
  for (std::uint32_t s = first; s < first + kBatch; ++s) {
    auto put = testing::run_await(store->put_fragment({}, kill_address(s), test::plain_header(kill_size(s)),
                                                test::payload_of(s, kill_size(s)), false));
    if (!put) return 3;
  }
  if (!testing::run_await(store->flush_store(0, 0))) return 4;
  testing::write_file(root / "progress.tmp", std::to_string(first + kBatch - 1));
  fs::rename(root / "progress.tmp", root / "progress");
  ::raise(SIGKILL);
  return 5;
});

class FlushKillTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FlushKillTest, EveryPutAFlushCoveredSurvivesAnImmediateKill) {
  testing::TempDir dir;
  testing::write_file(dir / "progress", "0");
  const bool crash = std::string(GetParam()) == "crash";
  const int rounds = test::kill_rounds(crash ? 40 : 10);
  std::mt19937 random(4711);
  for (int round = 0; round < rounds; ++round) {
    {
      testing::ChildOptions o;
      o.role_variable = test::kRoleVariable;
      o.role = "flush-then-kill";
      o.env = {std::string(test::kRootVariable) + "=" + dir.path().string(),
               std::string(kTuningVariable) + "=" + GetParam()};
      o.pipes = false;
      testing::ChildProcess writer(o);
      ASSERT_EQ(writer.wait(), -1) << "round " << round << ": the writer failed before its kill";
    }
    const std::uint32_t recorded = std::stoul(testing::read_file(dir / "progress"));
    ASSERT_EQ(recorded, static_cast<std::uint32_t>(round + 1) * kBatch);
    auto store = test::open_store(dir.path(), crash ? kCrashTuning : kDefaultTuning);
    ASSERT_TRUE(store);
    for (const std::uint32_t s : test::serials_to_read(recorded - kBatch, recorded, round + 1 == rounds, random)) {
      auto got = testing::run_await(store->get_fragment({}, kill_address(s)));
      ASSERT_TRUE(got.has_value()) << "round " << round << " serial " << s << ": " << got.error().display();
      ASSERT_EQ(got->payload, test::payload_of(s, kill_size(s))) << "round " << round << " serial " << s;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tunings, FlushKillTest, ::testing::Values("crash", "default"));

}  // namespace
}  // namespace vossel::store
