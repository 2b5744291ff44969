/*
 * Checks that comparing two trees yields the addresses of just those files in the new tree that
 * differ from the base. The fixture keeps two states, `base` and `fresh`, over one store; a test
 * fills both and then runs the walk through `changed` or directly. One test covers the kinds of
 * difference and what is left out, the other damages a sibling chain and expects the walk to fail.
 */
#include "vossel/state/changed_files.hpp"

#include <gtest/gtest.h>

#include "fragment_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;
namespace nf = node_flags;

class ChangedFilesTest : public ::testing::Test {
 protected:
  // Declaration order matters: `local` opens its store inside `dir`, and `access` is built from
  // `local`. Destruction runs the other way, so the directory goes last.
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "store");
  std::shared_ptr<const StoreAccess> access = local_store_access(local, kRepository);
  SharedState base = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState fresh = std::make_shared<State>(StateHeader{}, Hash32{}, false);

  static NodeAddress address(std::uint8_t n, std::uint8_t identity = 0) {
    NodeAddress a{};
    a[0] = n;
    a[1] = 0xC0;
    a[47] = identity;
    return a;
  }
  NodeId add(State& s, const std::string& name, NodeId parent, bool file, NodeAddress a, std::uint16_t flags = 0) {
    // `value()` throws when the node can't be added, so a test stops instead of going on with a
    // bad id.
    return run_on_pool(test::add_node(s, *access, name, parent, file, flags, a)).value();
  }
  // Returns a set, so the order of the collected addresses and any repeats are not checked. A
  // failed walk is reported here and then gives an empty set.
  std::set<FragmentAddress> changed(NodeId base_folder = ROOT_NODE, NodeId new_folder = ROOT_NODE) {
    FragmentCollectionCounters counters;
    auto out = run_on_pool(collect_changed_file_addresses(*access, *base, *fresh, base_folder, new_folder,
                                                          FragmentCollectionMode::KeepAll, counters));
    EXPECT_TRUE(out) << out.error().debug();
    return out ? std::set<FragmentAddress>(out->begin(), out->end()) : std::set<FragmentAddress>{};
  }
  // Splits the 48 address bytes into a 32-byte hash and a 16-byte tail, the form in which the walk
  // reports them.
  static FragmentAddress as_fragment(const NodeAddress& a) {
    FragmentAddress out;
    std::copy_n(a.begin(), 32, out.hash.begin());
    std::copy_n(a.begin() + 32, 16, out.tail.begin());
    return out;
  }
};

TEST_F(ChangedFilesTest, OnlyChangedPathsAreCollected) {
  // Both sides: same/ (unchanged folder), kept.txt; then the differences.
  for (State* s : {base.get(), fresh.get()}) {
    const NodeId same = add(*s, "same", ROOT_NODE, false, address(1));
    add(*s, "inside.txt", same, true, address(2));
    add(*s, "kept.txt", ROOT_NODE, true, address(3));
  }
  // Exists only in the base, so it adds nothing itself; address 4 is expected because of the file
  // with the new name.
  add(*base, "old-name.txt", ROOT_NODE, true, address(4));
  add(*fresh, "new-name.txt", ROOT_NODE, true, address(4));  // renamed: another hash, collected
  add(*base, "edited.txt", ROOT_NODE, true, address(5));
  add(*fresh, "edited.txt", ROOT_NODE, true, address(6));
  add(*base, "identity.txt", ROOT_NODE, true, address(7, 1));
  add(*fresh, "identity.txt", ROOT_NODE, true, address(7, 2));  // same hash, another file identity
  // A folder missing from the base is walked to the bottom, but folders are not collected: of
  // addresses 8, 9 and 10 only the file's 10 is expected.
  const NodeId added = add(*fresh, "added", ROOT_NODE, false, address(8));
  const NodeId deeper = add(*fresh, "deeper", added, false, address(9));
  add(*fresh, "deep.txt", deeper, true, address(10));
  add(*fresh, "lib", ROOT_NODE, false, address(11), nf::Link);  // a changed link: nothing below it
  add(*fresh, "gone.txt", ROOT_NODE, true, address(12), nf::StagedDelete);

  const std::set<FragmentAddress> expected{as_fragment(address(4)), as_fragment(address(6)),
                                           as_fragment(address(7, 2)), as_fragment(address(10))};
  EXPECT_EQ(changed(), expected);
  // The same tree on both sides gives nothing.
  FragmentCollectionCounters counters;
  EXPECT_TRUE(run_on_pool(collect_changed_file_addresses(*access, *fresh, *fresh, ROOT_NODE, ROOT_NODE,
                                                         FragmentCollectionMode::KeepAll, counters))
                  .value()
                  .empty());
}

TEST_F(ChangedFilesTest, ABrokenNewFolderFailsTheWalk) {
  const NodeId folder = add(*fresh, "folder", ROOT_NODE, false, address(1));
  const NodeId file = add(*fresh, "file", folder, true, address(2));
  auto block = run_on_pool(get_state_node_block(*fresh, *access, 0)).value();
  {
    // The node is copied out, changed and written back under the block's lock. The inner scope
    // ends before the walk starts, so the lock is free again by then.
    std::unique_lock guard(block->lock);
    Node n = block->content.image.node(slot_of(file));
    n.sibling = file;  // a sibling chain that loops
    block->content.image.set_node(slot_of(file), n);
  }
  FragmentCollectionCounters counters;
  auto out = run_on_pool(collect_changed_file_addresses(*access, *base, *fresh, ROOT_NODE, ROOT_NODE,
                                                        FragmentCollectionMode::KeepAll, counters));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error_set::InvalidNodeHierarchy>()) << out.error().debug();
}

}  // namespace
}  // namespace vossel::state
