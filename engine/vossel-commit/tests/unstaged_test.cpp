#include "vossel/commit/unstaged.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "edit_fixture.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

using namespace state;
using namespace state::node_flags;
using state::test::EditFixture;

// A base tree is stored, then the same state object is edited as a working
// copy scan and staging would, and the separation runs against the base.
class UnstagedTest : public EditFixture {
 protected:
  NodeId home = 0, away = 0, file = 0, keep = 0;
  Hash32 base{};
  void SetUp() override {
    home = add(ROOT_NODE, "home", false);
    away = add(ROOT_NODE, "away", false);
    file = add(home, "f.txt", true, 0, identity(1));
    keep = add(ROOT_NODE, "keep.txt", true, 0, identity(2));
    base = store();
  }
  // Sets marks the way staging and the dirty scan do: up to the root.
  void mark(NodeId id, std::uint16_t staged_bits, std::uint16_t dirty_bits) {
    std::optional<MarkPart> s, d;
    if (staged_bits) s = MarkPart{staged_bits, true};
    if (dirty_bits) d = MarkPart{dirty_bits, true};
    auto r = run(mark_node_and_ancestors(*state, *access, MarkRequest{id, s, d, std::nullopt}));
    ASSERT_TRUE(r) << r.error().display();
  }
  void move(NodeId id, NodeId to) {
    ASSERT_TRUE(run(relocate_node(*state, *access, id, to, std::nullopt, NodeFlagUpdate::none())));
  }
  std::expected<std::vector<UnstagedMove>, error_set::CommitError> separate() {
    return run(separate_unstaged_changes(*state, *access, base));
  }
  void separated() {
    auto r = separate();
    ASSERT_TRUE(r) << r.error().display();
  }
  bool has_child(NodeId dir, NodeId child) {
    auto c = children(dir);
    return std::find(c.begin(), c.end(), child) != c.end();
  }
  static std::string text(const UnstagedMove& m) { return std::string(path_ref_as_str(*m.record)); }
};

TEST_F(UnstagedTest, ACleanTreeIsLeftAsItIs) {
  auto r = separate();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->empty());
  auto top = children(ROOT_NODE);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<NodeId>{home, away, keep}));
  EXPECT_EQ(node(home).flags, 0);
}

TEST_F(UnstagedTest, UnstagedAdditionsLeaveAndOtherDirtyMarksClear) {
  const NodeId loose = add(ROOT_NODE, "new.txt", true, 0, identity(3));
  mark(loose, 0, DirtyAdd);
  const NodeId dir = add(away, "fresh", false);
  const NodeId inner = add(dir, "inner.txt", true, 0, identity(4));
  mark(dir, 0, DirtyAdd);
  mark(inner, 0, DirtyAdd);
  mark(keep, 0, DirtyModify);
  poke(keep, [](Node& n) { n.ext_flags = 7; });
  separated();
  EXPECT_FALSE(has_child(ROOT_NODE, loose));
  EXPECT_FALSE(has_child(away, dir));
  EXPECT_EQ(node(keep).flags, File);  // modified in the working copy only: stays, unmarked
  EXPECT_EQ(node(keep).ext_flags, 0u);
  EXPECT_EQ(node(away).flags, 0);
}

TEST_F(UnstagedTest, AnEmptyDirtyFolderStaysOnlyWhenTheBaseHasIt) {
  const NodeId hollow = add(away, "hollow", false);
  base = store();
  const NodeId fresh = add(away, "fresh", false);
  mark(hollow, 0, Dirty);
  mark(fresh, 0, Dirty);
  separated();
  EXPECT_TRUE(has_child(away, hollow));
  EXPECT_EQ(node(hollow).flags, 0);
  EXPECT_FALSE(has_child(away, fresh));
  EXPECT_EQ(node(away).flags, 0);
}

TEST_F(UnstagedTest, AnUnstagedMoveIsReturnedAndHandedBack) {
  move(file, away);
  mark(file, 0, DirtyMove);
  auto r = separate();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(node(file).parent, home);
  EXPECT_EQ(node(file).flags, File);
  EXPECT_EQ(node(away).flags, 0);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].node, file);
  EXPECT_EQ((*r)[0].kind, UnstagedNodeKind::File);
  EXPECT_EQ(text((*r)[0]), "away/f.txt");
}

TEST_F(UnstagedTest, DirectoriesOnTheWayToStagedChangesAreStaged) {
  struct Case {
    const char* name;
    bool staged_move;  // else a staged addition below a dirty folder
  } cases[] = {{"dirty folder holding a staged file", false}, {"folder a staged move left", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    SetUp();
    NodeId sub = add(away, "sub", false);
    if (c.staged_move) {
      // Staged files travel without marking their old folder; the walk
      // finds the folder it left through the base.
      move(file, sub);
      poke(file, [](Node& n) { n.flags |= StagedMove; });
      mark(sub, 0, Dirty);
    } else {
      add(sub, "s.txt", true, StagedAdd, identity(5));
      poke(sub, [](Node& n) { n.flags |= Dirty; });
      poke(away, [](Node& n) { n.flags |= Dirty; });
    }
    separated();
    EXPECT_EQ(node(sub).flags, Staged);
    EXPECT_EQ(node(away).flags, Staged);
    EXPECT_EQ(node(ROOT_NODE).flags, 0);  // the root takes no marks
    EXPECT_EQ(node(home).flags, c.staged_move ? Staged : 0);
  }
}

// Folders made in the working copy around a staged file are committed with
// it: staging the inner one stages the outer one too, which must then not be
// taken for an unstaged addition.
TEST_F(UnstagedTest, UnstagedFoldersAroundAStagedFileAreStagedNotDropped) {
  const NodeId outer = add(away, "outer", false);
  const NodeId inner = add(outer, "inner", false);
  const NodeId staged = add(inner, "s.txt", true, StagedAdd, identity(5));
  mark(inner, 0, DirtyAdd);
  mark(outer, 0, DirtyAdd);
  separated();
  EXPECT_TRUE(has_child(away, outer));
  EXPECT_TRUE(has_child(outer, inner));
  EXPECT_TRUE(has_child(inner, staged));
  EXPECT_EQ(node(staged).flags, File | StagedAdd);
  EXPECT_EQ(node(outer).flags & (Staged | Dirty), Staged);
  EXPECT_EQ(node(inner).flags & (Staged | Dirty), Staged);
  EXPECT_EQ(node(away).flags & (Staged | Dirty), Staged);
}

TEST_F(UnstagedTest, AFolderAStagedMoveLeftIsSkippedWhenDiscarded) {
  move(file, away);
  poke(file, [](Node& n) { n.flags |= StagedMove; });
  mark(away, 0, Dirty);
  poke(home, [](Node& n) { n.flags |= Discarded; });
  separated();
  EXPECT_EQ(node(home).flags, Discarded);
  EXPECT_EQ(node(away).flags, Staged);
}

// Names swapped in the working copy: the first return has to wait under a
// temporary name until the other node gives its name back, and no node may
// be left under that name for the commit to refuse.
TEST_F(UnstagedTest, UnstagedRenamesInACycleAreAllReturned) {
  const NodeId b = add(home, "b.txt", true, 0, identity(7));
  const NodeId c = add(home, "c.txt", true, 0, identity(8));
  base = store();
  struct Case {
    const char* name;
    std::vector<std::pair<NodeId, const char*>> renames;  // in order, through a free name
  } cases[] = {
      {"two names swapped", {{file, "t"}, {b, "f.txt"}, {file, "b.txt"}}},
      {"three names rotated", {{file, "t"}, {c, "f.txt"}, {b, "c.txt"}, {file, "b.txt"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    state = run(open_state_header(*access, base)).value();
    std::vector<NodeId> moved;
    for (const auto& [id, to] : k.renames) {
      ASSERT_TRUE(run(relocate_node(*state, *access, id, home, std::string_view(to), NodeFlagUpdate::none())));
      if (std::find(moved.begin(), moved.end(), id) == moved.end()) moved.push_back(id);
    }
    std::vector<std::pair<NodeId, std::string>> renamed;
    for (NodeId id : moved) {
      mark(id, 0, DirtyMove);
      renamed.emplace_back(id, path(id));
    }
    std::sort(renamed.begin(), renamed.end());
    auto r = separate();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(path(file), "home/f.txt");
    EXPECT_EQ(path(b), "home/b.txt");
    EXPECT_EQ(path(c), "home/c.txt");
    EXPECT_TRUE(run(find_parked_nodes(*state, *access)).value().empty());
    // Each move is handed back once, with the path the working copy has.
    std::vector<std::pair<NodeId, std::string>> handed;
    for (const auto& m : *r) handed.emplace_back(m.node, text(m));
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, renamed);
  }
}

TEST_F(UnstagedTest, AMoveBlockedByAStagedNodeIsDroppedWhenNothingElseMoves) {
  move(file, away);
  mark(file, 0, DirtyMove);
  const NodeId taken = add(home, "f.txt", true, 0, identity(6));
  mark(taken, StagedAdd, 0);
  auto r = separate();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(children(home), (std::vector<NodeId>{taken}));
  EXPECT_FALSE(has_child(away, file));
  EXPECT_EQ(node(home).flags, Staged);
}

// A file moved into a folder made in the working copy. Only a move that
// cannot go back is left inside the folder when the folder leaves; any other
// is returned, or parked at its old folder, before that.
TEST_F(UnstagedTest, AFileMovedIntoANewFolderGoesBackUnlessAStagedNodeTookItsName) {
  enum Holder { None, NewFile, NewFolder, Staged };
  struct Case {
    const char* name;
    bool new_in_home;  // else the new folder is made in away
    Holder holder;     // what stands at the old name
    bool folder_holds_more;
  } cases[] = {
      {"name free, folder beside it", true, None, false},
      {"name free, folder elsewhere holding more", false, None, true},
      {"new file at the name", true, NewFile, false},
      {"new file at the name, folder elsewhere holding more", false, NewFile, true},
      {"new folder at the name", true, NewFolder, false},
      {"staged file at the name", true, Staged, false},
      {"staged file at the name, folder elsewhere holding more", false, Staged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = run(open_state_header(*access, base)).value();
    const NodeId dir = c.new_in_home ? home : away;
    const NodeId fresh = add(dir, "new", false);
    move(file, fresh);
    mark(file, 0, DirtyMove);
    mark(fresh, 0, DirtyAdd);
    if (c.folder_holds_more) mark(add(fresh, "g.txt", true, 0, identity(9)), 0, DirtyAdd);
    NodeId holder = INVALID_NODE;
    if (c.holder != None) holder = add(home, "f.txt", c.holder != NewFolder, 0, identity(6));
    if (c.holder == Staged) mark(holder, StagedAdd, 0);
    else if (holder != INVALID_NODE) mark(holder, 0, DirtyAdd);
    mark(keep, StagedModify, 0);
    auto r = separate();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(has_child(dir, fresh));
    EXPECT_TRUE(run(find_parked_nodes(*state, *access)).value().empty());
    if (c.holder == Staged) {
      // What the user staged takes the name, as for a move out of a folder
      // the base has.
      EXPECT_TRUE(r->empty());
      EXPECT_EQ(children(home), (std::vector<NodeId>{holder}));
      continue;
    }
    EXPECT_EQ(path(file), "home/f.txt");
    EXPECT_EQ(node(file).flags, File);
    if (holder != INVALID_NODE) {
      EXPECT_FALSE(has_child(home, holder));
    }
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].node, file);
    EXPECT_EQ(text((*r)[0]), std::string(c.new_in_home ? "home" : "away") + "/new/f.txt");
  }
}

TEST_F(UnstagedTest, AMoveIntoItsOwnSubtreeFailsTheCommit) {
  // home moved into a folder it holds, with marks that do not show it.
  const NodeId deep = add(home, "deep", false);
  base = store();
  move(deep, ROOT_NODE);
  move(home, deep);
  poke(deep, [](Node& n) { n.flags |= DirtyMove; });
  auto r = separate();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Failed returning an unstaged move"), std::string::npos) << r.error().display();
}

// The dirty scan stores a working state of a linked repository and re-pins
// the link to it; the commit takes the link's committed pin back unless the
// link is staged.
TEST_F(UnstagedTest, ADirtyLinkGetsItsCommittedPinBack) {
  const RepositoryId linked_id{0x4C, 0x49, 0x42};
  const std::array<std::uint8_t, 16> branch{0xB1};
  const auto linked_access = local_store_access(access->store, linked_id);
  StateHeader first;
  first.revision_number = 1;
  auto revision = std::make_shared<State>(first, Hash32{}, false);
  revision->mark_dirty();
  const Hash32 committed = run(store_state(*revision, *linked_access)).value();
  auto working = run(open_state_header(*linked_access, committed)).value();
  base_state_on_reference(*working, committed);
  const Hash32 dirty = run(store_state(*working, *linked_access)).value();
  ASSERT_NE(dirty, committed);
  Hash32 absent{};
  absent.fill(0x5A);

  NodeAddress address{};
  std::copy(committed.begin(), committed.end(), address.begin());
  std::copy(linked_id.begin(), linked_id.end(), address.begin() + 32);
  const NodeId lib = add(ROOT_NODE, "lib", false, Link, address);
  ASSERT_TRUE(run(add_state_link(*state, *access, StateLink{linked_id, branch, committed, lib, 0, 0})));
  base = store();

  struct Case {
    const char* name;
    Hash32 pin;          // what the link is re-pinned to
    std::uint16_t bits;  // and marked with
    Hash32 expected;     // its pin after the separation
    const char* error;   // a context of the failure, or none
  } cases[] = {
      {"dirty working state", dirty, Dirty, committed, nullptr},
      {"dirty, pinned at the revision", committed, Dirty, committed, nullptr},
      {"staged and dirty", dirty, StagedModify | Dirty, dirty, nullptr},
      {"unreadable working state", absent, Dirty, {}, "Failed to deserialize dirty linked state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = run(open_state_header(*access, base)).value();
    const PendingLink link{linked_id, branch, lib, nullptr};
    if (c.bits & StagedBits) {
      ASSERT_TRUE(run(update_link_pin(*state, *access, link, c.pin, static_cast<std::uint16_t>(c.bits & StagedBits))));
    }
    ASSERT_TRUE(run(update_link_pin(*state, *access, link, c.pin, Dirty)));
    auto r = separate();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(vossel::testing::has_context(r.error(), c.error)) << r.error().debug();
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    const Node after = node(lib);
    EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), after.address.begin()));
    EXPECT_TRUE(std::equal(linked_id.begin(), linked_id.end(), after.address.begin() + 32));
    EXPECT_EQ(after.flags & Dirty, 0);
    auto entry = run(find_state_link(*state, *access, linked_id, lib));
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ(entry->signature, c.expected);
    EXPECT_EQ(entry->branch, branch);
  }
}

}  // namespace
}  // namespace vossel::commit
