#include <gtest/gtest.h>

#include "call_context.hpp"
#include "tree_builder.hpp"
#include "vossel/clone/clone_walk.hpp"
#include "vossel/revision/fs/filesystem_provider.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;

// A state holding the folder "libs" with the link "libs/engine" to another
// repository, walked into `target`.
struct CloneLinks : ::testing::Test {
  vossel::testing::TempDir dir;
  fs::path target = dir / "target";
  state::test::CallContext call;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(store, state::test::kRepository);
  state::SharedState tree;
  const state::RepositoryId linked{0x4c, 0x49, 0x4e, 0x4b};

  void SetUp() override {
    fs::create_directories(target);
    tree = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value();
    const auto libs = state::test::add_test_node(*tree, *access, "libs", state::ROOT_NODE, 0);
    state::NodeAddress address{};
    address[0] = 0xAB;
    std::copy(linked.begin(), linked.end(), address.begin() + 32);
    state::test::add_test_node(*tree, *access, "engine", libs, state::node_flags::Link, address);
  }

  CloneResult<void> walk(state::LinkOpener open_link) {
    return call.run([&]() -> asio::awaitable<CloneResult<void>> {
      revision::OsFilesystemProvider provider(target.string());
      auto operation = co_await provider.start_filesystem_operation();
      if (!operation) co_return std::unexpected(CloneError(std::move(operation).error()));
      auto shared = std::make_shared<CloneWalkShared>();
      shared->operation = *operation;
      shared->progress = std::make_shared<CloneProgress>();
      shared->open_link = std::move(open_link);
      CloneWalk top{shared, tree, access, state::ROOT_NODE, ""};
      CloneResult<void> out = co_await clone_directory_recursive(std::move(top));
      (void)co_await revision::finish_filesystem_operation(*operation);
      co_return out;
    }());
  }

  state::LinkOpener reachable() {
    return [this](const state::RepositoryId& id, const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
      auto other = state::local_store_access(store, id);
      auto opened = co_await state::open_state_header(*other, state::Hash32{});
      if (!opened) co_return std::unexpected(std::move(opened).error());
      co_return state::OpenedLink{other, *opened};
    };
  }
};

TEST_F(CloneLinks, AReachableLinkGetsItsFolder) {
  auto out = walk(reachable());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(fs::is_directory(target / "libs" / "engine"));
}

TEST_F(CloneLinks, AnUnreachableLinkedRepositoryFailsTheWalk) {
  auto out = walk([](const state::RepositoryId&, const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    co_return std::unexpected(state::StateErrorSet(error_set::TransportError::make(error_set::Disconnected{})));
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(vossel::testing::has_context(out.error(), "Failed to load linked repository 4c494e4b000000000000000000000000 for link libs/engine"))
      << out.error().display();
  EXPECT_FALSE(fs::exists(target / "libs" / "engine"));
}

TEST_F(CloneLinks, ADryRunMakesNoLinkFolder) {
  call.context->dry_run = true;
  auto out = walk(reachable());
  call.context->dry_run = false;
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace vossel::clone
