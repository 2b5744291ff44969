/*
 * Checks how a node id and its flags are compared with the base state that a derived state names
 * in its header. The test builds a base with a file, a folder and a freed slot, stores it, and
 * gives its address to an otherwise empty derived state. The check loads the base through a cache
 * and reports true for a node that is live there with the same kind, while the two variants settle
 * some cases from the flags alone.
 */
#include "vossel/state/node_changed.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

TEST(NodeChanged, ComparesWithTheBaseState) {
  vossel::testing::TempDir dir;
  auto access = local_store_access(test::open_store(dir / "store"), kRepository);
  auto base = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  const NodeId file = run_on_pool(test::add_node(*base, *access, "f", 0, true)).value();
  const NodeId folder = run_on_pool(test::add_node(*base, *access, "d", 0, false)).value();
  const NodeId freed = run_on_pool(test::add_node(*base, *access, "gone", 0, true)).value();
  // This node comes after the one to be freed, so the freed slot stays below the high-water mark
  // and is recognised by the free list, not by its range.
  run_on_pool(test::add_node(*base, *access, "last", 0, true)).value();
  {
    auto block = run_on_pool(get_state_node_block(*base, *access, 0)).value();
    std::unique_lock guard(block->lock);
    // The slot is freed before the base is stored, so the stored form already has it on the free
    // list. The scope releases the block lock before storing begins.
    free_node_slot_in_block(block->content, 0, slot_of(freed));
  }
  const Hash32 base_address = run_on_pool(store_state(*base, *access)).value();

  StateHeader header;
  header.base_state = base_address;
  State derived(header, Hash32{}, false);
  ReferenceStateCache cache;
  auto changed = [&](NodeId id, std::uint16_t flags) {
    return run_on_pool(check_node_changed(derived, *access, cache, id, flags)).value();
  };
  EXPECT_TRUE(changed(ROOT_NODE, 0));
  // The id lies far outside the base, so only the Staged flag can make this true.
  EXPECT_TRUE(changed(9'999, node_flags::Staged));
  EXPECT_TRUE(changed(file, node_flags::File));
  EXPECT_FALSE(changed(folder, node_flags::File));  // a folder in the reference
  EXPECT_TRUE(changed(folder, 0));
  EXPECT_FALSE(changed(freed, node_flags::File));  // on the free list
  EXPECT_FALSE(changed(40, node_flags::File));     // above the high-water mark
  EXPECT_FALSE(changed(512 * 3, node_flags::File));  // past the block count
  // The base must now be cached under its address, ready for the checks that follow.
  EXPECT_NE(cache.get(base_address), nullptr);

  // The variants answer from the flags first and ask the reference only
  // otherwise.
  struct VariantCase {
    const char* name;
    NodeId id;
    std::uint16_t flags;
    bool expected;
  };
  // The staged case passes a folder as a file, which the plain check above calls unchanged, so
  // true proves that the flag decided. Dirty alone is not enough: the freed node still gives
  // false.
  const VariantCase if_dirty[] = {
      {"staged", folder, node_flags::File | node_flags::Staged, true},
      {"not dirty", file, node_flags::File, false},
      {"dirty, live in the reference", file, node_flags::File | node_flags::Dirty, true},
      {"dirty, freed in the reference", freed, node_flags::File | node_flags::Dirty, false},
  };
  for (const auto& c : if_dirty) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_on_pool(node_changed_if_dirty(derived, *access, cache, c.id, c.flags)).value(), c.expected);
  }
  // With a file expected, a file gives false at once, although the plain check says true for it.
  // Another kind goes on to the base.
  const VariantCase unless_file[] = {
      {"a file, as expected", file, node_flags::File, false},
      {"a folder, live in the reference", folder, 0, true},
      {"a folder where the reference holds a file", file, 0, false},
  };
  for (const auto& c : unless_file) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_on_pool(node_changed_unless_kind(derived, *access, cache, c.id, c.flags, true)).value(), c.expected);
  }
  EXPECT_FALSE(run_on_pool(node_changed_unless_kind(derived, *access, cache, folder, 0, false)).value());
  EXPECT_TRUE(run_on_pool(node_changed_unless_kind(derived, *access, cache, file, node_flags::File, false)).value());
}

}  // namespace
}  // namespace vossel::state
