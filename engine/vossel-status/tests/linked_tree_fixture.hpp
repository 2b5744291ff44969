#pragma once
// An in-memory staged tree for status tests, with a linked repository whose
// states the opener builds afresh on every open: "inside" (a file) and
// "folder" below the linked root. `link_opens` counts the opens.

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "tree_builder.hpp"
#include "vossel/testing/temp_dir.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status::test {

struct LinkedStagedTree : ::testing::Test {
  vossel::testing::TempDir dir;
  state::test::CallContext call;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const state::StoreAccess> access = state::local_store_access(store, state::test::kRepository);
  state::SharedState tree;
  state::RepositoryId linked{0x4c, 0x4b};
  int link_opens = 0;

  void SetUp() override { tree = state::test::run_on_pool(state::open_state_header(*access, state::Hash32{})).value(); }
  state::NodeId add(const std::string& name, state::NodeId parent, std::uint16_t flags = 0, state::NodeAddress address = {}) {
    return state::test::add_test_node(*tree, *access, name, parent, flags, address);
  }
  // The address a link node to the linked repository carries.
  state::NodeAddress linked_address() const {
    state::NodeAddress to_linked{};
    to_linked[0] = 0x11;
    std::copy(linked.begin(), linked.end(), to_linked.begin() + 32);
    return to_linked;
  }
  state::LinkOpener opener() {
    return [this](const state::RepositoryId& id, const state::Hash32&) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
      ++link_opens;
      auto other = state::local_store_access(store, id);
      auto opened = co_await state::open_state_header(*other, state::Hash32{});
      if (!opened) co_return std::unexpected(std::move(opened).error());
      (void)co_await state::test::add_node(**opened, *other, "inside", state::ROOT_NODE, true);
      (void)co_await state::test::add_node(**opened, *other, "folder", state::ROOT_NODE, false);
      co_return state::OpenedLink{other, *opened};
    };
  }
};

}  // namespace vossel::status::test
