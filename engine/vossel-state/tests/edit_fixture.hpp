#pragma once
// A fresh state over a real local store, with short synchronous helpers for
// the node edit tests.

#include <gtest/gtest.h>

#include <string>

#include "state_test_support.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::state::test {

class EditFixture : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);

  // One pool for the fixture: the helpers below run many short steps.
  asio::thread_pool pool{3};
  ~EditFixture() override { pool.join(); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    auto out = std::make_shared<vossel::testing::await_detail::Slot<T>>();
    run_spawned(vossel::testing::await_detail::fill_slot(std::move(aw), out));
    if constexpr (!std::is_void_v<T>) return std::move(**out);
  }
  // The spawn without the awaited type (one per file, not one per type).
  void run_spawned(asio::awaitable<void> body) {
    auto future = asio::co_spawn(pool, std::move(body), asio::use_future);
    if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish";
      vossel::testing::print_thread_stacks();
      std::abort();
    }
    future.get();
  }

  static NodeAddress identity(std::uint8_t tag) {
    NodeAddress a{};
    a[0] = tag;
    if (tag != 0) a[40] = tag;
    return a;
  }

  // Attaches a node and fails the test on error.
  NodeId add(NodeId parent, const std::string& name, bool file = true, std::uint16_t flags = 0,
             NodeAddress address = {}) {
    Node record;
    record.flags = static_cast<std::uint16_t>((file ? node_flags::File : 0) | flags);
    record.name_hash = hash_node_name(name);
    record.address = address;
    auto id = run(attach_child_node(*state, *access, parent, record, name));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(INVALID_NODE);
  }
  Node node(NodeId id) {
    auto n = run(read_state_node(*state, *access, id));
    EXPECT_TRUE(n) << n.error().display();
    return n.value_or(Node{});
  }
  std::string path(NodeId id) { return run(get_state_node_path(*state, *access, id)).value_or("<error>"); }
  SharedNodeBlock block(std::uint32_t index) { return run(get_state_node_block(*state, *access, index)).value(); }
  // Rewrites a record directly, as damaged data or a racing task would.
  void poke(NodeId id, const std::function<void(Node&)>& change) {
    auto b = block(block_index_of(id));
    std::unique_lock guard(b->lock);
    Node n = b->content.image.node(slot_of(id));
    change(n);
    b->content.image.set_node(slot_of(id), n);
  }
  std::vector<NodeId> children(NodeId folder) {
    std::vector<NodeId> out;
    for (NodeId c = node(folder).child; !is_no_node(c) && out.size() < 10'000; c = node(c).sibling) out.push_back(c);
    return out;
  }
  Hash32 store() {
    auto stored = run(store_state(*state, *access));
    EXPECT_TRUE(stored) << stored.error().display();
    return stored.value_or(Hash32{});
  }
  bool block_dirty(std::uint32_t index) {
    auto b = block(index);
    std::shared_lock guard(b->lock);
    return b->content.dirty;
  }
};

}  // namespace vossel::state::test
