// The reset's file consumer and node reset on real stores and working trees:
// how far its permits grow, and what a working state it cannot read does.

#include "vossel/reset/file_consumer.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/reset/reset_walk.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::reset {
namespace {

namespace fs = std::filesystem;

// The wanted count is the backlog plus 101, capped at 10000: 9898 queued gives 9999, 9899 lands
// exactly on the cap, and 20000 stays there.
TEST(FileConsumer, PermitsFollowTheBacklogUpToTheLimit) {
  const std::vector<std::pair<std::size_t, std::uint32_t>> cases = {
      {0, 101}, {1, 102}, {9898, 9999}, {9899, 10000}, {20000, 10000}};
  for (const auto& [queued, wanted] : cases) EXPECT_EQ(wanted_file_permits(queued), wanted) << queued;
}

// Members initialize in declaration order and rely on it: the store opens inside dir, and the
// repository takes its access from the store. The working tree is only named here, not created, so
// a test that needs the folder on disk makes it first.
class ConsumerFixture : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<ResetRepository> repository = [this] {
    auto r = std::make_shared<ResetRepository>();
    r->access = state::local_store_access(store, state::test::kRepository);
    r->working_tree = (dir / "work").string();
    return r;
  }();

  // Each n gives its own name and id, so item(0) is f0 with id 1. The node's address stays at its
  // default; a test that wants particular content sets it on the returned item.
  FileWorkItem item(int n) {
    FileWorkItem out;
    out.name = "f" + std::to_string(n);
    out.repository = repository;
    out.path = path::vossel_path_value_from_str(out.name);
    out.node.flags = state::node_flags::File;
    out.node.size = 1;
    out.id = static_cast<state::NodeId>(n + 1);
    return out;
  }
};

TEST_F(ConsumerFixture, AClosedEmptyChannelEndsAtOnce) {
  auto [sender, receiver] = storage::make_bounded_channel<FileWorkItem>(kFileChannelCapacity);
  // Assigning an empty sender lets go of the only one, which closes the channel before the
  // consumer starts.
  sender = {};
  auto context = std::make_shared<ResetContext>();
  auto done = state::test::run_on_pool(
      reset_file_consumer(std::move(receiver), context, working_copy::FilesystemOperation::native(repository->working_tree)));
  EXPECT_TRUE(done);
  EXPECT_EQ(context->counts(), ResetCounts{});
  EXPECT_EQ(context->file_permit_limit.load(), kInitialFilePermits);
}

TEST_F(ConsumerFixture, ABacklogRaisesThePermitsToTheLimitAndNoFurther) {
  fs::create_directories(repository->working_tree);
  auto [sender, receiver] = storage::make_bounded_channel<FileWorkItem>(kFileChannelCapacity);
  // Well above the 9899 queued items at which the wanted permits reach their cap, so the limit can
  // still get there after the consumer has taken many off the queue.
  constexpr int kItems = 20000;
  // try_send gives a false value when the item is accepted. The whole backlog goes in before the
  // consumer runs, so the channel's capacity has to be at least kItems or this loop fails the
  // test.
  for (int i = 0; i < kItems; ++i) ASSERT_FALSE(sender.try_send(item(i)));
  sender = {};
  auto context = std::make_shared<ResetContext>();
  // A dry run: every file counts as written, nothing reaches the disk.
  auto operation = working_copy::FilesystemOperation::native(repository->working_tree, true);
  auto done = state::test::run_on_pool(reset_file_consumer(std::move(receiver), context, operation));
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_EQ(context->file_permit_limit.load(), kMaxFilePermits);
  EXPECT_EQ(context->files_reset.load(), static_cast<std::uint64_t>(kItems));
  // No file task may still be counted as running once the consumer has returned.
  EXPECT_EQ(context->file_tasks_running.load(), 0u);
}

TEST_F(ConsumerFixture, AFailedFileEndsTheRunWithThatFailure) {
  fs::create_directories(repository->working_tree);
  auto [sender, receiver] = storage::make_bounded_channel<FileWorkItem>(kFileChannelCapacity);
  auto missing = item(0);
  missing.node.address[0] = 0xAB;  // content the store never held
  ASSERT_FALSE(sender.try_send(std::move(missing)));
  sender = {};
  auto context = std::make_shared<ResetContext>();
  auto done = state::test::run_on_pool(
      reset_file_consumer(std::move(receiver), context, working_copy::FilesystemOperation::native(repository->working_tree)));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug().find("Unable to restore path to selected state"), std::string::npos);
  // The failed restore must not leave a file behind under the item's name.
  EXPECT_FALSE(fs::exists(fs::path(repository->working_tree) / "f0"));
}

TEST_F(ConsumerFixture, AnUnreadableWorkingBlockIsAnErrorNotAMissingNode) {
  state::StateHeader header;
  header.tree[0] = 0x77;  // a tree the store does not hold
  WalkInputs inputs;
  inputs.provider = working_copy::FilesystemOperation::native(repository->working_tree);
  inputs.repository = repository;
  // Only the working state gets the unreadable tree, and the node to reset is handed in directly,
  // so the expected error has to come from reading the working side.
  inputs.target = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  inputs.working = std::make_shared<state::State>(header, state::Hash32{}, false);
  inputs.working_block_count = 1;
  inputs.context = std::make_shared<ResetContext>();
  state::Node file;
  file.flags = state::node_flags::File;
  auto done = state::test::run_on_pool(reset_node_to_target(inputs, "f", path::vossel_path_value_from_str("f"), file, 1, {}));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug().find("Failed deserializing state node block"), std::string::npos) << done.error().debug();
}

TEST_F(ConsumerFixture, AChildUnderTheWrongParentNamesTheNodes) {
  auto target = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  const state::NodeId child = state::test::add_test_node(*target, *repository->access, "a", state::ROOT_NODE,
                                                         state::node_flags::File);
  // Changing the parent after attaching leaves the root's link to the child in place, so the walk
  // still reaches it and finds 77 where it expects the root.
  state::test::poke_test_node(*target, *repository->access, child, [](state::Node& n) { n.parent = 77; });
  // This is a copy, so it is read after the child is attached; an earlier one would lack the link
  // and give the walk no child to check.
  const state::Node root =
      state::test::run_on_pool(state::read_state_node(*target, *repository->access, state::ROOT_NODE)).value();
  WalkInputs inputs;
  inputs.provider = working_copy::FilesystemOperation::native(repository->working_tree);
  inputs.repository = repository;
  inputs.target = target;
  inputs.working = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  inputs.context = std::make_shared<ResetContext>();
  auto done = state::test::run_on_pool(
      reset_subtree_walk(inputs, path::vossel_path_value_from_str(""), root, state::ROOT_NODE, {}));
  ASSERT_FALSE(done);
  const std::string shown = "InvalidNodeHierarchy { node: " + std::to_string(child) +
                            ", expected_parent: " + std::to_string(state::ROOT_NODE) + ", actual_parent: 77 }";
  EXPECT_NE(done.error().debug().find(shown), std::string::npos) << done.error().debug();
}

}  // namespace
}  // namespace vossel::reset
