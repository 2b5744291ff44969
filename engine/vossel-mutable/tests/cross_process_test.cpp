/*
 * Runs real child processes against a store that this process also has open, to check that writes
 * pass between them through the store's files and lock. Each test drops its own hold before
 * starting children, waits for them to exit, then reads the counter and expects reload_count to
 * have grown. The two tests differ in whether this process used the group before the children
 * wrote to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutable_test_support.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/testing/child_process.hpp"

namespace vossel::mutable_store {
namespace {

using testing::run_await;

// A child process running the compare-and-swap helper; killed if not reaped.
class CasChild : public testing::ChildProcess {
 public:
  CasChild(const std::string& root, int increments, bool retain) : ChildProcess(options(root, increments, retain)) {}

 private:
  // Static because it runs while the base class is still waiting for its arguments, before there
  // is an object to call it on.
  static testing::ChildOptions options(const std::string& root, int increments, bool retain) {
    testing::ChildOptions o;
    o.exe = testing::test_program(VOSSEL_MUTABLE_CAS_CHILD);
    o.args = {root, std::to_string(increments), retain ? "1" : "0"};
    o.pipes = false;
    return o;
  }
};

TEST(MutableCrossProcessTest, CompareAndSwapLosesNoIncrementAndChangesAreReloaded) {
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 25;
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    testing::TempDir dir;
    MutableStoreOptions options;
    options.root = dir.path();
    options.retain = retain;
    options.write_back_delay_seconds = 0;
    auto opened = run_await(open_local_mutable_store(options));
    ASSERT_TRUE(opened.has_value());
    auto store = opened->store;
    // The open returns with the store still claimed, and the hold is given up here so that the
    // children can take their turns.
    opened->hold.reset();
    Key32 key{};
    key[0] = 0x5a;
    key[1] = 0x77;
    key[2] = 1;
    // This get also makes the store use the group while it is still empty, so the value read later
    // has to come from a reload.
    ASSERT_FALSE(run_await(store->get(Partition16{}, key, 1)).has_value());
    const auto reloads_before = store->reload_count();
    {
      // All children are started before the first wait, so that their increments compete with each
      // other.
      std::vector<std::unique_ptr<CasChild>> children;
      for (int i = 0; i < kProcesses; ++i)
        children.push_back(std::make_unique<CasChild>(dir.path().string(), kIncrements, retain));
      // A child exits with 2 for wrong arguments, 3 for a failed open, 4 for a failed
      // compare-and-swap and 5 for a failed flush.
      for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    }
    auto value = run_await(store->get(Partition16{}, key, 1));
    ASSERT_TRUE(value.has_value()) << index::error_chain_text(value.error());
    // 4 processes with 25 increments each must give exactly 100; one lost update would leave the
    // number lower.
    EXPECT_EQ(test::value_number(*value), std::uint64_t{kProcesses * kIncrements});
    EXPECT_GT(store->reload_count(), reloads_before);
  }
}

TEST(MutableCrossProcessTest, AGroupFirstUsedAfterAnotherProcessWroteItReadsTheWrites) {
  constexpr int kIncrements = 5;
  testing::TempDir dir;
  MutableStoreOptions options;
  options.root = dir.path();
  options.write_back_delay_seconds = 0;
  auto opened = run_await(open_local_mutable_store(options));
  ASSERT_TRUE(opened.has_value());
  auto store = opened->store;
  opened->hold.reset();
  Key32 key{};
  key[0] = 0x5a;
  key[1] = 0x77;
  key[2] = 1;
  // Group 5a is not used before the other process writes it: it is built after the reload.
  const auto reloads_before = store->reload_count();
  {
    CasChild child(dir.path().string(), kIncrements, false);
    EXPECT_EQ(child.wait(), 0);
  }
  // The first use of the group in this process, so nothing held in memory can hide the child's
  // five increments.
  auto value = run_await(store->get(Partition16{}, key, 1));
  ASSERT_TRUE(value.has_value()) << index::error_chain_text(value.error());
  EXPECT_EQ(test::value_number(*value), std::uint64_t{kIncrements});
  EXPECT_GT(store->reload_count(), reloads_before);
}

}  // namespace
}  // namespace vossel::mutable_store
