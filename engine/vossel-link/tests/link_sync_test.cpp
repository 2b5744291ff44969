/*
 * Runs the link folder sync and the undo of a staged link against a store and a working copy in a
 * temporary directory. Trees written as path and content pairs are built and stored, and their
 * hashes become the old and new pins of a LinkStatePair. A test seeds the disk as needed, runs the
 * call, and compares the files that remain with a literal map. The undo fixture adds a parent
 * repository on the same store, whose in-memory staged state holds the link; the undo must change
 * both that state and the disk.
 */
#include "vossel/link/link_sync.hpp"
#include "vossel/link/link_discard.hpp"
#include "vossel/link/link_repin.hpp"
#include "vossel/link/move_checks.hpp"
#include "vossel/state/link_list.hpp"

#include <gtest/gtest.h>

#include "realize_test_trees.hpp"
#include "tree_builder.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::link {
namespace {

namespace rt = realize::test;
namespace fs = std::filesystem;
using state::test::run_on_pool;

// Turns path and content pairs into a tree. A trailing slash marks a folder and is cut from the
// key, so "src/sub/" is stored under "src/sub" with the name "sub". Parent folders are not added
// here, so callers list them. A repeated path replaces the earlier entry.
rt::Tree tree(std::initializer_list<std::pair<std::string, std::string>> entries) {
  rt::Tree t;
  for (const auto& [path, content] : entries) {
    rt::TreeEntry e;
    const bool folder = path.ends_with("/");
    const std::string key = folder ? path.substr(0, path.size() - 1) : path;
    // For "src/a.txt" the last slash is at 3, so the name starts at 4. A key without a slash is
    // the name itself.
    e.name = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
    e.folder = folder;
    e.content = content;
    t[key] = e;
  }
  return t;
}

class LinkSyncTest : public ::testing::Test {
 protected:
  // The order of these members matters: `store` and `root` are initialised from `dir`, and
  // `builder` from `store`. Destruction runs the other way, so the fixture lets go of the store
  // before `dir` is destroyed.
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  rt::StateBuilder builder{store, rt::kTreeRepository};
  fs::path root = dir / "wc";

  struct Stored {
    state::Hash32 id;
    state::SharedState state;
  };
  // Stores the built tree and opens it again by its hash, so tests look up nodes in the state as
  // read from the store and not in the builder's copy.
  Stored stored(const rt::Tree& t) {
    auto built = run_on_pool(builder.build(t)).value();
    const auto id = run_on_pool(state::store_state(*built, *builder.access())).value();
    return {id, run_on_pool(state::open_state_header(*builder.access(), id)).value()};
  }
  // Node ids belong to one state, so `s` must be the state whose pin goes with the node. A missing
  // path makes value() throw, which fails the test.
  NodeId node_at(const Stored& s, const std::string& path) {
    return run_on_pool(state::find_node_by_path(*s.state, *builder.access(), path, LinkOpener{})).value().node;
  }
  LinkWorkingCopy working_copy() {
    LinkWorkingCopy w;
    w.realization = rt::realization_into(root, builder);
    return w;
  }
  // An output stream does not create directories, so the parents are made first. Binary mode keeps
  // the content byte for byte where text mode would translate line ends.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  // Maps each path below `rel` to its content, with "/" for a directory. A directory left behind
  // empty therefore shows up as an entry and breaks an exact comparison. A missing folder gives
  // the same empty map as an empty one. The names use forward slashes on every platform.
  std::map<std::string, std::string> disk_below(const std::string& rel) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root / rel)) return out;
    for (auto& e : fs::recursive_directory_iterator(root / rel)) {
      const std::string name = fs::relative(e.path(), root / rel).generic_string();
      out[name] = e.is_directory() ? "/" : rt::read_whole(e.path());
    }
    return out;
  }
  // The mount path is fixed here, so a test that calls this helper must seed and inspect
  // "vendor/b".
  RealizeResult<void> sync(const LinkStatePair& pair) {
    return run_on_pool(sync_link_working_copy(pair, path::VosselPath::from_display("vendor/b"), working_copy(), true));
  }

  const rt::Tree old_tree = tree({{"src/", ""}, {"src/a.txt", "one"}, {"src/sub/", ""}, {"src/sub/b.txt", "bee"},
                                  {"docs/", ""}, {"docs/d.txt", "dee"}});
};

TEST_F(LinkSyncTest, APinMoveBringsTheFolderToTheNewSubtreeAndHandsBackEmptiedDirectories) {
  const Stored before = stored(old_tree);
  const Stored after = stored(tree({{"src/", ""}, {"src/a.txt", "two"}, {"src/c.txt", "see"}, {"docs/", ""}}));
  put("vendor/b/a.txt", "one");
  put("vendor/b/sub/b.txt", "bee");
  // Without a new mount node the link keeps its path "src" and only the pin moves. a.txt is
  // rewritten, c.txt appears, and sub/b.txt goes along with its directory, since an entry for
  // "sub" would break the comparison below. "docs" lies outside the mount and must not appear.
  LinkStatePair pair{std::nullopt, builder.access(), before.id, after.id, node_at(before, "src")};
  auto r = sync(pair);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("vendor/b"), (std::map<std::string, std::string>{{"a.txt", "two"}, {"c.txt", "see"}}));
}

TEST_F(LinkSyncTest, AMountMovedToAnotherSubtreeReplacesTheFolder) {
  const Stored both = stored(old_tree);
  put("vendor/b/a.txt", "one");
  put("vendor/b/sub/b.txt", "bee");
  // The first field is the new mount and the last is the old one. Both pins are equal, so the
  // whole difference comes from the mount: a.txt and sub/b.txt go and d.txt arrives.
  LinkStatePair pair{node_at(both, "docs"), builder.access(), both.id, both.id, node_at(both, "src")};
  auto r = sync(pair);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("vendor/b"), (std::map<std::string, std::string>{{"d.txt", "dee"}}));
}

TEST_F(LinkSyncTest, ARootMountFromTheEmptyStateWritesTheWholeState) {
  const Stored after = stored(tree({{"x.txt", "ex"}, {"f/", ""}, {"f/y.txt", "why"}}));
  fs::create_directories(root / "vendor/b");
  LinkStatePair pair{std::nullopt, builder.access(), state::Hash32{}, after.id, 0};
  auto resolved = run_on_pool(resolve_link_node_state(pair));
  ASSERT_TRUE(resolved) << resolved.error().display();
  // The mount is given as node 0, and the resolved source must be the root of the new state.
  EXPECT_EQ(resolved->new_source, state::ROOT_NODE);
  auto r = sync(pair);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(disk_below("vendor/b"),
            (std::map<std::string, std::string>{{"x.txt", "ex"}, {"f", "/"}, {"f/y.txt", "why"}}));
}

TEST_F(LinkSyncTest, AMountPathMissingFromTheNewStateFailsWithThePath) {
  const Stored before = stored(old_tree);
  const Stored after = stored(tree({{"docs/", ""}, {"docs/d.txt", "dee"}}));
  // The mount is a node of the old state, so it has to be found again in the new state by its
  // path. "src/sub" is gone there, and the error must name that path for the user to act on.
  LinkStatePair pair{std::nullopt, builder.access(), before.id, after.id, node_at(before, "src/sub")};
  auto resolved = run_on_pool(resolve_link_node_state(pair));
  ASSERT_FALSE(resolved);
  EXPECT_NE(resolved.error().display().find("src/sub"), std::string::npos) << resolved.error().display();
}

TEST_F(LinkSyncTest, AnUnknownPinFailsToOpen) {
  state::Hash32 absent{};
  // Nothing is stored under this hash, so opening the pinned state must fail before any mount is
  // looked up.
  absent.fill(0x42);
  LinkStatePair pair{std::nullopt, builder.access(), absent, absent, 0};
  auto resolved = run_on_pool(resolve_link_node_state(pair));
  ASSERT_FALSE(resolved);
  // Checks the context of the last recorded trace location, which tells which step failed.
  EXPECT_EQ(*resolved.error().trace().locations.back().context, "Failed deserializing state");
}

TEST_F(LinkSyncTest, AnUnchangedSubtreeGivesAnEmptyChangeList) {
  const Stored both = stored(old_tree);
  LinkStatePair pair{std::nullopt, builder.access(), both.id, both.id, node_at(both, "src")};
  // Equal pins and an equal mount still resolve without an error. That there is nothing to do
  // shows only in the empty change list.
  auto resolved = run_on_pool(resolve_link_node_state(pair)).value();
  auto changes = run_on_pool(compute_link_target_changes(resolved, path::VosselPath::from_display("vendor/b")));
  ASSERT_TRUE(changes) << changes.error().display();
  EXPECT_TRUE((*changes)->empty());
}

TEST(LinkStagedDecision, ViewSetForceAndPathDecide) {
  filter::RepositoryFilter none;
  auto with_view = filter::add_builtin_exclusions({}, "/nonexistent-view-file").value();
  const auto lib = path::VosselPath::from_display("vendor/b");
  // Without a filter only the force flag stages the link, hence false and then true. A filter
  // without exclusions does not stage it either.
  EXPECT_FALSE(link_is_staged(nullptr, lib, false));
  EXPECT_TRUE(link_is_staged(nullptr, lib, true));
  EXPECT_FALSE(link_is_staged(&none, lib, false));
  EXPECT_FALSE(link_is_staged(&with_view, path::VosselPath::from_display(""), false));
}


// Adds a parent repository that shares the store with the linked tree but has its own id and
// access. The linked side still goes through `builder`.
class AddedLinkUndoTest : public LinkSyncTest {
 protected:
  const RepositoryId parent_id{0x70, 0x61, 0x72};
  // Initialised from `parent_id`, which must therefore stay declared above it.
  std::shared_ptr<const state::StoreAccess> parent_access = state::local_store_access(store, parent_id);

  // A staged state with `at` linking the linked tree's `mount` (0: its root).
  struct Staged {
    state::SharedState staged;
    NodeId link = state::INVALID_NODE;
    state::Node record;
  };
  // Builds the parent side of a staged link add: the folders above the link, the link node, and
  // the link list entry that names the node. The entry needs the node's id, so the node is added
  // first.
  Staged staged_with_link(const state::Hash32& pin, const std::string& at, NodeId mount = state::ROOT_NODE) {
    Staged out;
    out.staged = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    NodeId parent = 0;
    std::string rest = at;
    // Each round adds one folder below the previous one and cuts it from `rest`. For "a/b/lib" it
    // adds "a" below the root and "b" below "a", which leaves "lib" as the link's own name. A path
    // without a slash skips the loop and puts the link below the root.
    for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
      parent = state::test::add_test_node(*out.staged, *parent_access, rest.substr(0, slash), parent, state::node_flags::NoFlags);
      rest = rest.substr(slash + 1);
    }
    state::NodeAddress address{};
    // The address holds the pin first and the linked repository's id from byte 32. The list entry
    // below repeats both and must agree with it.
    std::copy(pin.begin(), pin.end(), address.begin());
    std::copy(rt::kTreeRepository.begin(), rt::kTreeRepository.end(), address.begin() + 32);
    out.link = state::test::add_test_node(*out.staged, *parent_access, rest, parent,
                                          state::node_flags::Link | state::node_flags::StagedAdd, address, mount);
    LinkListEntry entry;
    entry.link_id = rt::kTreeRepository;
    entry.signature = pin;
    entry.local_node = out.link;
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns
    // one. EXPECT records the failure and goes on.
    EXPECT_TRUE(run_on_pool(state::add_state_link(*out.staged, *parent_access, entry)));
    // Read last, so the record is the node as it stands once the entry exists.
    out.record = run_on_pool(state::read_state_node(*out.staged, *parent_access, out.link)).value();
    return out;
  }
  // `current` is the state the undo goes back to: what it holds at the path decides what is left
  // on disk. `at` must be the path that staged_with_link was given, since the link node and the
  // path are passed separately.
  AddedLinkUndo undo_of(const Staged& s, state::SharedState current, const std::string& at) {
    AddedLinkUndo u;
    u.access = parent_access;
    u.staged = s.staged;
    u.current = std::move(current);
    u.node = s.link;
    u.record = s.record;
    u.path = path::VosselPath::from_display(at);
    // Ignores the id, because the builder's repository is the only linked one in these tests.
    u.open_linked_access = [this](const RepositoryId&)
        -> asio::awaitable<StateResult<std::shared_ptr<const state::StoreAccess>>> { co_return builder.access(); };
    u.working_copy = working_copy();
    u.skip_verification = true;
    return u;
  }
  // Looks in the staged state itself. The undo shares that state through its pointer, so an entry
  // it removes is gone here as well.
  bool has_entry(const Staged& s) {
    return run_on_pool(state::find_state_link(*s.staged, *parent_access, rt::kTreeRepository, s.link)).has_value();
  }
};

TEST_F(AddedLinkUndoTest, ANewPathLosesItsFilesFolderAndEmptiedParents) {
  const Stored linked = stored(tree({{"x.txt", "ex"}}));
  const Staged s = staged_with_link(linked.id, "a/b/lib");
  put("a/b/lib/x.txt", "ex");
  put("a/keep.txt", "kept");
  // Has no nodes, so no folder on the way to the link exists in the state being restored. "a/b"
  // goes once it is empty, while "a" stays because keep.txt is still in it.
  auto current = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  auto r = run_on_pool(undo_added_link(undo_of(s, current, "a/b/lib")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_TRUE(fs::exists(root / "a/keep.txt"));
  EXPECT_FALSE(has_entry(s));
}

// The empty state has no folder of the mount's name: the whole mounted
// subtree goes, whichever folder of the linked tree the link shows.
TEST_F(AddedLinkUndoTest, EveryMountLosesItsFilesFromTheWorkingCopy) {
  const Stored linked = stored(tree({{"src/", ""}, {"src/x.txt", "ex"}, {"src/sub/", ""}, {"src/sub/y.txt", "why"},
                                     {"top.txt", "top"}}));
  const struct {
    const char* name;
    NodeId mount;
    // Paths are relative to the mount: with "src" mounted, src/sub/y.txt of the linked tree lies
    // at a/lib/sub/y.txt.
    std::vector<std::pair<std::string, std::string>> files;  // below a/lib
  } cases[] = {
      {"the root", state::ROOT_NODE, {{"top.txt", "top"}, {"src/x.txt", "ex"}, {"src/sub/y.txt", "why"}}},
      {"a folder", node_at(linked, "src"), {{"x.txt", "ex"}, {"sub/y.txt", "why"}}},
      {"a nested folder", node_at(linked, "src/sub"), {{"y.txt", "why"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files of the previous case, so that a leftover cannot decide the result of this
    // one.
    fs::remove_all(root);
    const Staged s = staged_with_link(linked.id, "a/lib", c.mount);
    for (const auto& [rel, content] : c.files) put("a/lib/" + rel, content);
    put("a/keep.txt", "kept");
    auto current = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    auto r = run_on_pool(undo_added_link(undo_of(s, current, "a/lib")));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(fs::exists(root / "a/lib"));
    EXPECT_EQ(rt::read_whole(root / "a/keep.txt"), "kept");
    EXPECT_FALSE(has_entry(s));
  }
}

TEST_F(AddedLinkUndoTest, APathTheRevisionHoldsGetsItsDirectoryBack) {
  const Stored linked = stored(tree({{"x.txt", "ex"}}));
  const Staged s = staged_with_link(linked.id, "lib");
  put("lib/x.txt", "ex");
  auto current = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  // The restored state holds an ordinary folder at the link's path, so the directory must exist
  // afterwards, but without the link's files.
  state::test::add_test_node(*current, *parent_access, "lib", 0, state::node_flags::NoFlags);
  auto r = run_on_pool(undo_added_link(undo_of(s, current, "lib")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(fs::is_directory(root / "lib"));
  EXPECT_FALSE(fs::exists(root / "lib/x.txt"));
  EXPECT_FALSE(has_entry(s));
}

TEST_F(AddedLinkUndoTest, WithoutRemoteWritesOnlyTheStatesChange) {
  const Stored linked = stored(tree({{"x.txt", "ex"}}));
  const Staged s = staged_with_link(linked.id, "a/lib");
  put("a/lib/x.txt", "ex");
  auto current = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  AddedLinkUndo u = undo_of(s, current, "a/lib");
  // The staged state still loses its entry, while the file below the link keeps its content.
  u.no_remote_writes = true;
  auto r = run_on_pool(undo_added_link(u));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rt::read_whole(root / "a/lib/x.txt"), "ex");
  EXPECT_FALSE(has_entry(s));
}


// Repository A links repository B at "vendor/b", pinned to B's revision 2:
// the link's folder holds B's files byte for byte, a move into it is refused,
// and re-pinning to revision 3 brings the folder to revision 3.
TEST_F(AddedLinkUndoTest, ALinkedRepositoryFollowsItsPinInTheWorkingCopy) {
  const Stored rev1 = stored(tree({{"readme.md", "one"}}));
  const Stored rev2 = stored(tree({{"readme.md", "two"}, {"lib/", ""}, {"lib/core.c", "int main;"}}));
  const Stored rev3 = stored(tree({{"readme.md", "three"}, {"lib/", ""}, {"lib/core.c", "int main(void);"}}));
  (void)rev1;
  const Staged a = staged_with_link(rev2.id, "vendor/b");
  state::test::add_test_node(*a.staged, *parent_access, "src.txt", 0, state::node_flags::File);

  // Nothing has been written to disk yet, so this sync also has to create the link's folder.
  LinkStatePair realize_pin{std::nullopt, builder.access(), state::Hash32{}, rev2.id, 0};
  auto synced = run_on_pool(sync_link_working_copy(realize_pin, path::VosselPath::from_display("vendor/b"), working_copy(), true));
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(disk_below("vendor/b"),
            (std::map<std::string, std::string>{{"readme.md", "two"}, {"lib", "/"}, {"lib/core.c", "int main;"}}));

  LinkOpener opener = state::local_store_link_opener(store);
  // The destination does not exist in the linked repository. It is refused all the same, because
  // the path leads through the link.
  auto refused = run_on_pool(find_move_destination_node(opener, *a.staged, *parent_access, "vendor/b/src.txt"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Moving or copying a path into, out of or within a link"))
      << refused.error().display();

  ASSERT_TRUE(run_on_pool(restage_link_pin(*a.staged, *parent_access, a.link, rt::kTreeRepository, rev3.id, {},
                                           state::node_flags::StagedModify)));
  const auto node = run_on_pool(state::read_state_node(*a.staged, *parent_access, a.link)).value();
  EXPECT_EQ(link_node_pin(node), rev3.id);
  // The new pin is read from the restaged node, so the folder follows what the state recorded. The
  // old pin must still be revision 2, because that is what the disk holds and what the changes are
  // computed against.
  LinkStatePair repin{std::nullopt, builder.access(), rev2.id, link_node_pin(node), 0};
  auto moved = run_on_pool(sync_link_working_copy(repin, path::VosselPath::from_display("vendor/b"), working_copy(), true));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(disk_below("vendor/b"), (std::map<std::string, std::string>{
                                        {"readme.md", "three"}, {"lib", "/"}, {"lib/core.c", "int main(void);"}}));
}

TEST(SkipLinkVerification, EitherFlagSkips) {
  EXPECT_TRUE(skip_link_verification(true, false));
  EXPECT_TRUE(skip_link_verification(false, true));
  EXPECT_FALSE(skip_link_verification(false, false));
}

}  // namespace
}  // namespace vossel::link
