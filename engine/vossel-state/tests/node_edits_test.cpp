/*
 * Runs the node edits (attach, rename, relocate), the ancestor check and the lookup by name hash
 * against the fixture's state, then reads the tree back. Most tests build a small tree with add(),
 * which links a new child at the head of its parent's chain, so chains read newest first. Where a
 * test needs a damaged or discarded node it writes the record directly with poke(), past the edit
 * functions. Refusals are checked by their error and, in several tests, by paths or links that
 * must be unchanged. Tests that touch a block or the table directly take its lock, and release it
 * before the next edit runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "edit_fixture.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::EditFixture;
using namespace node_flags;

class NodeEditsTest : public EditFixture {};

TEST_F(NodeEditsTest, AttachLinksAtTheHeadOfTheChain) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  // Read after dir itself was added, so only the two attaches below it count. Each new child
  // raises the parent's generation by one, which gives before + 2.
  const std::uint32_t before = block(0)->generation(slot_of(dir));
  const NodeId a = add(dir, "a");
  const NodeId b = add(dir, "b");
  EXPECT_EQ(children(dir), (std::vector<NodeId>{b, a}));
  EXPECT_EQ(block(0)->generation(slot_of(dir)), before + 2);
  EXPECT_EQ(node(a).parent, dir);
  EXPECT_FALSE(node(a).is_discarded());
  EXPECT_EQ(path(a), "dir/a");
}

TEST_F(NodeEditsTest, AttachUnderADiscardedParentFreesTheSlot) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  // Only the flag is set: dir stays linked below the root and its slot is not released. That is
  // why the later attach is expected at dir + 1, the slot the refused child had, and not at dir
  // itself.
  poke(dir, [](Node& n) { n.flags |= Discarded; });
  Node record;
  record.name_hash = hash_node_name("x");
  auto id = run(attach_child_node(*state, *access, dir, record, "x"));
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().display().find("cannot add a child to a discarded node"), std::string::npos);
  // A child link of 0 means no children, so the refused attach left nothing linked below dir.
  EXPECT_EQ(node(dir).child, 0u);
  // The next attach gets the slot back.
  EXPECT_EQ(add(ROOT_NODE, "y"), dir + 1);
}

// Attaching into a reused slot must wipe what an earlier node left in that slot's metadata entry
// beyond its first 32 bytes. The round with stale data expects the block to be marked dirty and
// queued; the round without it expects neither, so an attach that changes no byte causes no write
// of the block.
TEST_F(NodeEditsTest, AttachClearsTheSlotsStaleFileMetadata) {
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale);
    // A fresh state for each round, so that slots are handed out from the start again and the list
    // of dirty metadata blocks begins empty.
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    const NodeId dir = add(ROOT_NODE, "dir", false);
    // The next slot's entry in a file-metadata block the state holds, as a
    // node that had the slot before left it.
    const std::uint32_t next_slot = slot_of(dir) + 1;
    // Byte offset of the entry the next node will get: the block header, then one fixed-size entry
    // for each lower slot. Offset 0 of the entry lies in the kept part and offset 40 in the part
    // that is cleared.
    const std::size_t entry = kFileMetadataBlockHeaderSize + std::size_t{next_slot} * kNodeFileMetadataSize;
    auto metadata = std::make_shared<FileMetadataBlock>();
    metadata->image.bytes[entry] = 7;
    if (stale) metadata->image.bytes[entry + 40] = 9;
    {
      // The scope ends this exclusive lock before add() runs, because the attach has to reach the
      // same table to find the metadata block and to list it as dirty.
      std::unique_lock table(state->table_lock);
      state->table.metadata_blocks.assign(1, metadata);
    }
    const NodeId x = add(dir, "x");
    // The metadata was planted for a predicted slot. If the node landed elsewhere, the checks
    // below would look at an entry the attach had no reason to touch.
    ASSERT_EQ(x, make_node_id(0, next_slot));
    EXPECT_EQ(children(dir), (std::vector<NodeId>{x}));
    EXPECT_EQ(path(x), "dir/x");
    std::shared_lock guard(metadata->lock);
    EXPECT_EQ(metadata->image.bytes[entry], 7);  // the first 32 bytes are kept
    EXPECT_EQ(metadata->image.bytes[entry + 40], 0);
    EXPECT_EQ(metadata->dirty, stale);
    EXPECT_EQ(metadata->queued.load(), stale);
    std::shared_lock table(state->table_lock);
    EXPECT_EQ(state->table.dirty_metadata.size(), stale ? 1u : 0u);
  }
}

// With the chain c, b, a, moving c rewrites the child link of the parent, while moving a rewrites
// the sibling link of b in front of it. The result of a move is the parent the node had before.
// Arrivals go to the head of the new chain, so after c and then a the target reads a, c.
TEST_F(NodeEditsTest, MovesUnlinkFirstAndMiddleChildren) {
  const NodeId from = add(ROOT_NODE, "from", false);
  const NodeId to = add(ROOT_NODE, "to", false);
  const NodeId a = add(from, "a");
  const NodeId b = add(from, "b");
  const NodeId c = add(from, "c");  // chain: c, b, a
  auto moved = run(relocate_node(*state, *access, c, to, std::nullopt, NodeFlagUpdate::none()));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, from);
  EXPECT_EQ(children(from), (std::vector<NodeId>{b, a}));
  moved = run(relocate_node(*state, *access, a, to, std::string_view("renamed"), NodeFlagUpdate::none()));
  ASSERT_TRUE(moved);
  EXPECT_EQ(children(from), (std::vector<NodeId>{b}));
  EXPECT_EQ(children(to), (std::vector<NodeId>{a, c}));
  EXPECT_EQ(path(a), "to/renamed");
  EXPECT_EQ(node(a).name_hash, hash_node_name("renamed"));
  // Into the root, and within one folder as a rename.
  ASSERT_TRUE(run(relocate_node(*state, *access, b, ROOT_NODE, std::nullopt, NodeFlagUpdate::none())));
  EXPECT_EQ(path(b), "b");
  // With the parent unchanged this is a plain rename, and the reported old parent equals the new
  // one.
  moved = run(relocate_node(*state, *access, b, ROOT_NODE, std::string_view("bee"), NodeFlagUpdate::none()));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, ROOT_NODE);
  EXPECT_EQ(path(b), "bee");
}

TEST_F(NodeEditsTest, RefusedArguments) {
  const NodeId a = add(ROOT_NODE, "a");
  const NodeId d = add(ROOT_NODE, "d", false);
  const NodeId e = add(d, "e", false);
  // Builds d/e/f, so that a move below itself is tried with the node as its own parent, with a
  // grandchild as parent and with a direct child as parent.
  const NodeId f = add(e, "f", false);
  struct Case {
    NodeId node, parent;
    std::optional<std::string_view> name;
    const char* text;
  } cases[] = {
      {ROOT_NODE, a, std::nullopt, "node id does not name a movable node"},
      {INVALID_NODE, ROOT_NODE, std::nullopt, "node id does not name a movable node"},
      {a, INVALID_NODE, std::nullopt, "new parent id does not name a node"},
      {a, ROOT_NODE, std::string_view("x/y"), "new name is not storable"},
      {d, d, std::nullopt, "a node cannot be moved below itself"},
      {d, f, std::nullopt, "a node cannot be moved below itself"},
      {e, f, std::string_view("g"), "a node cannot be moved below itself"},
      // A name that can never be stored is refused before any walk or read.
      {d, f, std::string_view("x/y"), "new name is not storable"},
      {a, make_node_id(40, 3), std::string_view("x/y"), "new name is not storable"},
  };
  for (const auto& c : cases) {
    auto r = run(relocate_node(*state, *access, c.node, c.parent, c.name, NodeFlagUpdate::none()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_set::InvalidArguments>());
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(path(f), "d/e/f");
  auto r = run(rename_node(*state, *access, ROOT_NODE, std::string_view("x")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("node id does not name a renamable node"), std::string::npos);
  // Without a new name there is nothing to change, so the call succeeds even for the root, which
  // is refused when a name is given.
  EXPECT_TRUE(run(rename_node(*state, *access, ROOT_NODE, std::nullopt)));
}

// Every reader refuses a stored name that is not UTF-8, so no edit may store one.
TEST_F(NodeEditsTest, NamesThatAreNotUtf8AreNotStored) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId a = add(dir, "a");
  // Each entry breaks UTF-8 in its own way: a byte that cannot occur, a lead byte with nothing
  // after it, an encoded surrogate and an overlong form.
  const std::string bad[] = {"\xff", "ok\xc3", std::string("\xed\xa0\x80", 3), "\xc0\xaf"};
  for (const std::string& name : bad) {
    Node record;
    record.flags = File;
    record.name_hash = hash_node_name(name);
    auto attached = run(attach_child_node(*state, *access, dir, record, name));
    ASSERT_FALSE(attached);
    EXPECT_NE(attached.error().display().find("node name is not valid UTF-8"), std::string::npos)
        << attached.error().display();
    auto renamed = run(rename_node(*state, *access, a, std::string_view(name)));
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().is<error_set::InvalidArguments>());
    auto moved = run(relocate_node(*state, *access, a, ROOT_NODE, std::string_view(name), NodeFlagUpdate::none()));
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().is<error_set::InvalidArguments>());
  }
  EXPECT_EQ(children(dir), (std::vector<NodeId>{a}));
  EXPECT_EQ(path(a), "dir/a");
  // Valid multi-byte names are still stored, so the check is for well-formed UTF-8 and not for
  // ASCII.
  EXPECT_EQ(path(add(dir, "\xc3\xa9t\xc3\xa9")), "dir/\xc3\xa9t\xc3\xa9");
}

// "Name" and "NAME" have the same name hash, so a rename between them leaves the parent's
// generation alone and is counted in the parent's change log instead. The rename to "other"
// changes the hash: the generation rises by kChildRemovedGeneration and the count stays at 1.
TEST_F(NodeEditsTest, SameHashRenameKeepsTheGenerationAndIsCounted) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId a = add(dir, "Name");
  {
    // The count is kept in a change log, so one is planted for dir's slot first. The lock ends
    // with this scope, before the renames need the block.
    auto b = block(0);
    std::unique_lock guard(b->lock);
    ChildChangeLog log;
    log.slot = static_cast<std::uint16_t>(slot_of(dir));
    log.ring.resize(8);
    b->content.change_logs.push_back(std::move(log));
  }
  const std::uint32_t before = block(0)->generation(slot_of(dir));
  ASSERT_TRUE(run(rename_node(*state, *access, a, std::string_view("NAME"))));
  EXPECT_EQ(block(0)->generation(slot_of(dir)), before);
  ASSERT_TRUE(run(rename_node(*state, *access, a, std::string_view("other"))));
  EXPECT_EQ(block(0)->generation(slot_of(dir)), before + kChildRemovedGeneration);
  std::shared_lock guard(block(0)->lock);
  EXPECT_EQ(block(0)->content.find_change_log(slot_of(dir))->same_hash_renames, 1);
  guard.unlock();
  EXPECT_EQ(path(a), "dir/other");
}

// "in" fits over "inner" and keeps its offset. "last" ends the name store, so "ls" is appended
// instead, even though it is shorter: it starts at the old end of the store, which grows by 2
// bytes.
TEST_F(NodeEditsTest, AShorterNameGoesInPlaceUnlessTheOldOneEndsTheStore) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId inner = add(dir, "inner");
  const NodeId last = add(dir, "last");
  const auto store_size = [&] {
    std::shared_lock guard(block(0)->lock);
    return block(0)->content.names.size();
  };
  const std::uint32_t inner_at = node(inner).name_offset;
  ASSERT_TRUE(run(rename_node(*state, *access, inner, std::string_view("in"))));
  EXPECT_EQ(node(inner).name_offset, inner_at);
  const std::size_t before = store_size();
  // Precondition for the second half: the name of last must be the final bytes of the store, or
  // the rename would go in place. It also shows that shortening inner did not grow the store.
  ASSERT_EQ(std::uint64_t{node(last).name_offset} + node(last).name_length, before);
  ASSERT_TRUE(run(rename_node(*state, *access, last, std::string_view("ls"))));
  EXPECT_EQ(node(last).name_offset, before);
  EXPECT_EQ(store_size(), before + 2);
  EXPECT_EQ(path(inner), "dir/in");
  EXPECT_EQ(path(last), "dir/ls");
}

TEST_F(NodeEditsTest, ANodeMissingFromItsParentsChainIsReportedWithTheChain) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId a = add(dir, "a");
  const NodeId b = add(dir, "b");  // chain: b, a
  // A sibling of 0 ends the chain, so the walk from dir sees b and stops before a. The error
  // therefore lists b as the only node observed, while a still names dir as its parent.
  poke(b, [](Node& n) { n.sibling = 0; });
  auto r = run(relocate_node(*state, *access, a, ROOT_NODE, std::nullopt, NodeFlagUpdate::none()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Move hierarchy broken: node " + std::to_string(a) +
                                     " not in the child chain of its parent " + std::to_string(dir) +
                                     " (observed: " + std::to_string(b) + ")"),
            std::string::npos)
      << r.error().display();
  EXPECT_EQ(node(a).parent, dir);
}

TEST_F(NodeEditsTest, ALoopingChainIsAHierarchyError) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId a = add(dir, "a");
  const NodeId b = add(dir, "b");
  const NodeId c = add(dir, "c");  // chain: c, b, a
  // The chain now runs c, b, a, b and so on without an end.
  poke(a, [&](Node& n) { n.sibling = b; });
  const NodeId stray = add(ROOT_NODE, "stray");
  // The moved node has to claim dir as its parent without being in the chain. A real member such
  // as a would be found before the walk came round the loop.
  poke(stray, [&](Node& n) { n.parent = dir; });
  auto r = run(relocate_node(*state, *access, stray, ROOT_NODE, std::nullopt, NodeFlagUpdate::none()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::InvalidNodeHierarchy>()) << r.error().display();
  (void)c;
  // The same for the way up: a and b become each other's parent, so a climb from a does not arrive
  // at the root and has to end with an error instead of running on.
  poke(a, [&](Node& n) { n.parent = b; });
  poke(b, [&](Node& n) { n.parent = a; });
  auto up = run(is_ancestor_or_self(*state, *access, a, ROOT_NODE));
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is<error_set::InvalidNodeHierarchy>());
}

TEST_F(NodeEditsTest, AncestorOrSelf) {
  const NodeId d = add(ROOT_NODE, "d", false);
  const NodeId e = add(d, "e", false);
  const NodeId f = add(e, "f");
  EXPECT_TRUE(run(is_ancestor_or_self(*state, *access, f, d)).value());
  EXPECT_TRUE(run(is_ancestor_or_self(*state, *access, f, f)).value());
  EXPECT_FALSE(run(is_ancestor_or_self(*state, *access, d, f)).value());
  // The root is not reported as an ancestor, although f lies below it.
  EXPECT_FALSE(run(is_ancestor_or_self(*state, *access, f, ROOT_NODE)).value());
}

// Applies one update to a bare record, so no state or store is needed. A new action replaces the
// old one: DirtyMove over DirtyAdd leaves DirtyMove. A bare Dirty carries no action, so over
// StagedAdd both remain. In the ext row the flags are already Dirty, yet the value still goes from
// 3 to 9.
TEST(NodeFlagUpdateTest, Table) {
  struct Case {
    NodeFlagUpdate u;
    std::uint16_t flags;
    std::uint32_t ext;
    std::uint16_t want_flags;
    std::uint32_t want_ext;
  } cases[] = {
      {NodeFlagUpdate::none(), DirtyAdd | File, 7, DirtyAdd | File, 7},
      // A staged move replaces the action, keeps Dirty and the kind.
      {{NodeFlagUpdate::NoDirty, 0, 0, false, StagedMove, NodeFlagUpdate::ApplyWhenMissing}, DirtyAdd | File, 0,
       static_cast<std::uint16_t>(File | Dirty | StagedMove), 0},
      // Merge bits: only merge and conflict stay.
      {{NodeFlagUpdate::NoDirty, 0, 0, false, StagedMergeMine, NodeFlagUpdate::ForceStaged}, StagedMergeResolved, 0,
       0x2C10, 0},
      // A bare Dirty on a clean node keeps the action bits.
      {{NodeFlagUpdate::ApplyDirty, 0, Dirty, false, 0, NodeFlagUpdate::NoStaged}, StagedAdd, 0,
       static_cast<std::uint16_t>(StagedAdd | Dirty), 0},
      {{NodeFlagUpdate::ApplyDirty, 0, DirtyMove, false, 0, NodeFlagUpdate::NoStaged}, DirtyAdd, 0, DirtyMove, 0},
      // The ext value forces the dirty part when it differs.
      {{NodeFlagUpdate::ApplyDirtyWithExt, 9, Dirty, false, 0, NodeFlagUpdate::NoStaged}, Dirty, 3, Dirty, 9},
      // A discarded node takes no dirty marks.
      {{NodeFlagUpdate::ApplyDirty, 0, DirtyAdd, true, 0, NodeFlagUpdate::NoStaged}, Discarded, 0, Discarded, 0},
  };
  for (const auto& c : cases) {
    Node n;
    n.flags = c.flags;
    n.ext_flags = c.ext;
    apply_node_flag_update(c.u, n);
    EXPECT_EQ(n.flags, c.want_flags) << std::hex << c.flags;
    EXPECT_EQ(n.ext_flags, c.want_ext);
  }
}

// Lookups by name in a folder large enough to be indexed keep answering as
// the chain does after every kind of chain edit between them.
TEST_F(NodeEditsTest, LookupsInALargeFolderFollowEveryChainEdit) {
  const NodeId folder = add(ROOT_NODE, "big", false);
  const NodeId other = add(ROOT_NODE, "other", false);
  // The expected content of the folder, name to id. Every edit below updates it together with the
  // tree, and the lookups are compared with it.
  std::map<std::string, NodeId> live;
  for (int i = 0; i < 200; ++i) live["f" + std::to_string(i)] = add(folder, "f" + std::to_string(i));
  auto find = [&](NodeId in, const std::string& name) {
    return run(find_child_by_name_hash(*state, *access, in, hash_node_name(name)));
  };
  // A failed ASSERT_TRUE leaves only this lambda, not the test, so the later edits still run; the
  // step name tells which edit a failure followed.
  auto check_all = [&](const char* step) {
    for (const auto& [name, id] : live) {
      auto found = find(folder, name);
      ASSERT_TRUE(found) << step << " " << name << ": " << found.error().display();
      EXPECT_EQ(*found, id) << step << " " << name;
    }
  };
  check_all("attached");
  // Twice: the second pass answers from what the first left behind.
  check_all("again");

  struct Edit {
    const char* name;
    std::function<void()> apply;
    std::vector<std::string> gone;
  };
  // The edits run in this order and build on each other: the last one adds "f30" again and relies
  // on the discard before it. They read live when applied, not when the list is built.
  const std::vector<Edit> edits = {
      {"rename",
       [&] {
         ASSERT_TRUE(run(rename_node(*state, *access, live["f10"], std::string_view("renamed"))));
         // A rename keeps the node id, so the entry only moves to the new key.
         live["renamed"] = live["f10"];
         live.erase("f10");
       },
       {"f10"}},
      {"move out",
       [&] {
         ASSERT_TRUE(run(relocate_node(*state, *access, live["f20"], other, std::nullopt, NodeFlagUpdate::none())));
         // The id also survives the move. A failed lookup turns into INVALID_NODE and shows up as
         // a mismatch.
         EXPECT_EQ(find(other, "f20").value_or(INVALID_NODE), live["f20"]);
         live.erase("f20");
       },
       {"f20"}},
      {"discard",
       [&] {
         ASSERT_TRUE(run(discard_state_node(*state, *access, live["f30"], DiscardOptions{})));
         live.erase("f30");
       },
       {"f30"}},
      {"add", [&] { live["new"] = add(folder, "new"); }, {}},
      {"add back a discarded name", [&] { live["f30"] = add(folder, "f30"); }, {}},
  };
  for (const Edit& edit : edits) {
    edit.apply();
    check_all(edit.name);
    // Names are checked as gone right after their own edit only, so "f30" may come back later. An
    // index that still held the old entry would answer here with an id instead of NodeNotFound.
    for (const std::string& name : edit.gone) {
      auto found = find(folder, name);
      ASSERT_FALSE(found) << edit.name << " " << name;
      EXPECT_TRUE(found.error().is<error_set::NodeNotFound>()) << edit.name;
    }
  }
}

}  // namespace
}  // namespace vossel::state
