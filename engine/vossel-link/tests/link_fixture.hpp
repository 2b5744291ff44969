#pragma once
// Repositories with links for the link tests: every repository keeps its
// states in a partition of one local store (as linked repositories do), and
// states are built node by node with the state tree's test helpers.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tree_builder.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link::test {

using state::test::add_test_node;
using state::test::run_on_pool;

inline state::RepositoryId repo_id(std::uint8_t n) {
  state::RepositoryId id{};
  id[0] = 0xA0;
  id[1] = n;
  return id;
}

class LinkFixture : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  LinkOpener opener = state::local_store_link_opener(store);

  std::shared_ptr<const state::StoreAccess> access_of(std::uint8_t repository) {
    return state::local_store_access(store, repo_id(repository));
  }
  state::SharedState fresh() { return std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false); }

  // Adds a link node `name` under `parent` mounting node `source` of
  // `pinned` (a stored state of repository `linked`), with its list entry.
  NodeId add_link(state::State& holder, const state::StoreAccess& access, const std::string& name, NodeId parent,
                  std::uint8_t linked, const state::Hash32& pinned, NodeId source = 0,
                  const std::array<std::uint8_t, 16>& branch = {}) {
    state::NodeAddress address{};
    std::copy(pinned.begin(), pinned.end(), address.begin());
    const auto id = repo_id(linked);
    std::copy(id.begin(), id.end(), address.begin() + 32);
    const NodeId node = add_test_node(holder, access, name, parent, state::node_flags::Link, address, source);
    LinkListEntry entry;
    entry.link_id = id;
    entry.signature = pinned;
    entry.branch = branch;
    entry.local_node = node;
    EXPECT_TRUE(run_on_pool(state::add_state_link(holder, access, entry)));
    return node;
  }

  state::Hash32 store_of(state::State& built, const state::StoreAccess& access) {
    return run_on_pool(state::store_state(built, access)).value();
  }
  state::SharedState reopen(const state::StoreAccess& access, const state::Hash32& address) {
    return run_on_pool(state::open_state_header(access, address)).value();
  }
};

}  // namespace vossel::link::test
