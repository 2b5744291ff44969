// A writer killed at random moments: every fragment it reported flushed reads
// back exactly after each kill, and no entry names bytes that are not there.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "store_ops_support.hpp"
#include "store_test_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

constexpr TuningRecord kStoreCrashTuning{0, 70, 70, 8, 1, 16};  // commits run at once, fan-outs come early
constexpr std::uint32_t kFlushEvery = 20;

storage::Address crash_address(std::uint32_t serial) {
  return test::address_of(static_cast<std::uint8_t>(serial % 7), static_cast<std::uint8_t>(serial * 29), serial);
}
std::size_t crash_size(std::uint32_t serial) { return 1 + serial * 131 % 20000; }

// Child: puts fragments from the serial in the progress file on, flushing
// every few puts and then recording how far the flushed run reached.
const bool kCrashWriter = test::run_child_role("put-until-killed", [] {
  const fs::path root(std::getenv(test::kRootVariable));
  auto store = test::open_store(root, kStoreCrashTuning);
  if (!store) return 2;
  std::uint32_t serial = std::stoul(testing::read_file(root / "progress")) + 1;
  const std::uint32_t first_flush = (serial + kFlushEvery - 1) / kFlushEvery;
  for (;; ++serial) {
    const storage::Partition p{};
    auto put = testing::run_await(store->put_fragment(p, crash_address(serial), test::plain_header(crash_size(serial)),
                                                test::payload_of(serial, crash_size(serial)), false));
    if (!put) return 3;
    if (serial % kFlushEvery != 0) continue;
    if (!testing::run_await(store->flush_store(0, 0))) return 4;
    testing::write_file(root / "progress.tmp", std::to_string(serial));
    fs::rename(root / "progress.tmp", root / "progress");
    if (serial / kFlushEvery == first_flush) testing::tell_parent('f');
  }
});

TEST(StoreCrashTest, KilledWriterLosesNothingItReportedFlushed) {
  testing::TempDir dir;
  testing::write_file(dir / "progress", "0");
  std::mt19937 random(12345);
  std::uint32_t verified_through = 0;
  const int rounds = test::kill_rounds(12);
  for (int round = 0; round < rounds; ++round) {
    {
      testing::ChildOptions o;
      o.role_variable = test::kRoleVariable;
      o.role = "put-until-killed";
      o.env = {std::string(test::kRootVariable) + "=" + dir.path().string()};
      testing::ChildProcess writer(o);
      // The kill lands only after the writer has reported its first flush, so
      // a slow or sanitized run still tests a writer that made progress.
      ASSERT_EQ(writer.read_char(), 'f') << "round " << round << ": the writer reported no flush";
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
    }  // killed here
    const std::uint32_t reported = std::stoul(testing::read_file(dir / "progress"));
    auto store = test::open_store(dir.path(), kStoreCrashTuning);
    ASSERT_TRUE(store);
    for (const std::uint32_t s : test::serials_to_read(verified_through, reported, round + 1 == rounds, random)) {
      auto got = run_await(store->get_fragment({}, crash_address(s)));
      ASSERT_TRUE(got.has_value()) << "round " << round << " serial " << s << ": " << got.error().display();
      ASSERT_EQ(got->payload, test::payload_of(s, crash_size(s))) << s;
    }
    // Unreported puts may or may not have survived, but never with wrong bytes.
    for (std::uint32_t s = reported + 1; s <= reported + kFlushEvery; ++s) {
      auto got = run_await(store->get_fragment({}, crash_address(s)));
      if (got) {
        EXPECT_EQ(got->payload, test::payload_of(s, crash_size(s))) << s;
      } else {
        const auto kind = got.error().kind();
        EXPECT_TRUE(kind == error_set::KindId::AddressNotFound || kind == error_set::KindId::PayloadNotFound)
            << got.error().display();
      }
    }
    verified_through = reported;
  }
  EXPECT_GT(verified_through, 0u);
}

}  // namespace
}  // namespace vossel::store
