// Realizing all conflicting paths of a merge: folders staged first, entries
// in parallel into a real working folder, progress at the end; and changes
// of a linked repository brought to the working copy's paths.

#include "vossel/realize/merged_paths.hpp"

#include <gtest/gtest.h>

#include "merge_fixture.hpp"
#include "vossel/testing/forwarding_storage.hpp"

namespace vossel::realize {
namespace {

using namespace state;
using working_copy::test::tree_listing;
using test::Version;
using vossel::testing::read_file;
using vossel::testing::write_file;
namespace fs = std::filesystem;

// An empty from repeats to, so at("a/b/x") names the same path on both sides. A deleted side is
// written the other way round: at("", "u/v", Delete) leaves to empty and keeps the path in from.
// Nodes and states stay unset.
NodeChange at(const std::string& to, const std::string& from = "", std::uint16_t act = change_action::Keep) {
  NodeChange c;
  c.action = act;
  c.to.mapping.path = PathValue::from_display(to);
  c.from.mapping.path = PathValue::from_display(from.empty() ? to : from);
  return c;
}

std::vector<std::string> texts(const std::vector<PathValue>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(path::path_ref_as_str(p));
  return out;
}

TEST(MergeDirectories, FoldersComeGreatestFirstWithTheirAncestorsAndNoneTwiceInARow) {
  const struct {
    const char* name;
    MergeEntryList entries;
    std::vector<std::string> expected;
  } cases[] = {
      {"siblings", {{at("a/b/x"), at("a/b/x")}, {at("a/c/y"), at("a/c/y")}}, {"a", "a/c", "a/b"}},
      {"one path on both sides", {{at("p/q/f"), at("p/q/f")}}, {"p", "p/q"}},
      {"top level", {{at("f"), at("f")}}, {}},
      {"sides apart", {{at("m/n"), at("k/l")}}, {"m", "k"}},
      {"a deleted local side counts by its from path", {{at("u/v"), at("", "u/v", change_action::Delete)}}, {"u"}},
      {"deep then shallow", {{at("a/b/c/d"), at("a/b/c/d")}, {at("a/x"), at("a/x")}}, {"a", "a/b", "a/b/c"}},
  };
  // The lists are compared in order, so a parent has to precede its child. In "siblings" the
  // shared parent a comes once, then a/c before a/b; in "sides apart" the folders of both sides, m
  // and k, are wanted although one entry holds them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(merge_directories_to_stage(c.entries)), c.expected);
  }
}

class MergedPathsTest : public test::MergeFixture {
 protected:
  RealizeResult<void> realize_all(MergeEntryList list) {
    // The list goes in as a shared pointer to const, so the entry tasks can read one list that
    // none of them changes.
    auto entries = std::make_shared<const MergeEntryList>(std::move(list));
    return call.run(realize_merged_paths(options, entries));
  }

  // The last event 180 sent.
  std::optional<storage::RealizeProgressEvent> last_progress() {
    // Each progress event overwrites the one before it, so the newest wins; the result is empty if
    // none was sent.
    std::optional<storage::RealizeProgressEvent> out;
    for (const auto& e : call.events())
      if (auto p = e.payload_as<storage::RealizeProgressEvent>()) out = *p;
    return out;
  }

  // A text conflict at `path` whose local version is also on disk.
  MergeEntry text_entry(const std::string& path, const std::string& base, const std::string& theirs,
                        const std::string& mine) {
    // The parent folders must exist before the write. The bytes on disk equal the local side of
    // the entry built below.
    fs::create_directories((work() / path).parent_path());
    write_file(work() / path, mine);
    const std::string name = fs::path(path).filename().string();
    // Each of the three states gets the file under its bare name, a/b/x.txt as x.txt; the full
    // path is passed to entry() alone.
    return entry(path, file(base_state, name, base), file(incoming_state, name, theirs), file(local_state, name, mine));
  }
};

TEST_F(MergedPathsTest, StagesTheFoldersThenRealizesEveryEntryAndReportsTheCountsAtTheEnd) {
  MergeEntryList list{text_entry("a/b/x.txt", "1\n2\n3\n", "1\n2\nthree\n", "one\n2\n3\n"),
                      text_entry("a/c/y.txt", "same\n", "theirs\n", "mine\n")};
  auto done = realize_all(std::move(list));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(work() / "a/b/x.txt"), "one\n2\nthree\n");
  // The resolved x.txt leaves one file, while the conflicting y.txt keeps its own name and gains
  // one side file per version.
  EXPECT_EQ(tree_listing(work()), (std::vector<std::string>{"a", "a/b", "a/b/x.txt", "a/c", "a/c/y.txt",
                                                            "a/c/y.txt~base", "a/c/y.txt~mine", "a/c/y.txt~theirs"}));
  for (const char* folder : {"a", "a/b", "a/c"}) {
    const Node n = staged(folder);
    EXPECT_TRUE(n.is_directory()) << folder;
    // Comparing with the whole mask demands every bit of it; a test for non-zero would pass on a
    // part.
    EXPECT_EQ(n.flags & node_flags::StagedMerge, node_flags::StagedMerge) << folder;
  }
  // Masking with StagedMergeBits leaves just the merge outcome, so equality also rules out a file
  // marked both resolved and in conflict.
  EXPECT_EQ(staged("a/b/x.txt").flags & node_flags::StagedMergeBits, node_flags::StagedMergeResolved);
  EXPECT_EQ(staged("a/c/y.txt").flags & node_flags::StagedMergeBits, node_flags::StagedMergeConflict);
  auto last = last_progress();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->merges_resolved, 1u);
  EXPECT_EQ(last->merges_conflicted, 1u);
}

TEST_F(MergedPathsTest, WithoutAStageTargetTheEntriesAreRealizedAndNothingIsStaged) {
  options.stage_target = nullptr;
  auto done = realize_all({text_entry("n/x.txt", "1\n2\n3\n", "1\n2\nthree\n", "one\n2\n3\n")});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(work() / "n/x.txt"), "one\n2\nthree\n");
  // With a stage target the folder n would be staged ahead of its entry, so looking it up shows
  // whether any folder staging took place.
  EXPECT_FALSE(run(find_node_by_path(*state, *access, "n", LinkOpener{})));
  EXPECT_EQ(progress->merges_resolved.load(), 1u);
}

TEST_F(MergedPathsTest, AnEmptyListSucceedsAndStillReportsOnce) {
  auto done = realize_all({});
  ASSERT_TRUE(done) << done.error().display();
  auto last = last_progress();
  ASSERT_TRUE(last);
  // Equality with a default event means no count moved, and the check before it proves that an
  // event was sent at all.
  EXPECT_EQ(*last, storage::RealizeProgressEvent{});
}

TEST_F(MergedPathsTest, AFailingEntryIsReturnedAndTheUsersFileKept) {
  fs::create_directories(work() / "k");
  // All three versions of z.txt differ in their only line, so the merge conflicts and wants this
  // name for its side file, which is already taken.
  write_file(work() / "k/z.txt~theirs", "kept by the user\n");
  auto done = realize_all({text_entry("k/z.txt", "b\n", "t\n", "m\n")});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<error_set::LocalModifications>()) << done.error().display();
  EXPECT_EQ(read_file(work() / "k/z.txt~theirs"), "kept by the user\n");
  EXPECT_EQ(read_file(work() / "k/z.txt"), "m\n");
}

// A store whose content reads throw, as a task that panics midway does.
class ThrowingReads final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // Both ways of reading content throw, so it does not matter which one the merge uses; other
  // calls go through to the wrapped store.
  F<store::StoredFragment> get_fragment(storage::Partition, storage::Address) override {
    throw std::runtime_error("store gone");
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition, storage::Address, std::span<std::uint8_t>) override {
    throw std::runtime_error("store gone");
  }
};

TEST_F(MergedPathsTest, AnEntryTaskThatEndsAbnormallyFailsTheRunWithHowItEnded) {
  MergeEntry broken = text_entry("t/x.txt", "b\n", "t\n", "m\n");
  // The access is copied before its store is replaced. Only the incoming side reads through the
  // throwing store; base and local still read from the fixture's.
  auto throwing = std::make_shared<StoreAccess>(*access);
  throwing->store = std::make_shared<ThrowingReads>(access->store);
  broken.incoming.to.mapping.repository = std::make_shared<ChangeRepository>(ChangeRepository{throwing});
  auto done = realize_all({std::move(broken)});
  ASSERT_FALSE(done);
  // The exception comes back as an error value that carries its text, instead of escaping from the
  // run.
  EXPECT_EQ(done.error().display(), "Recursion task failed: task panicked: store gone");
}

// A linked repository's state: sub/x/y and other/z.
class MapThroughLinkTest : public test::MergeFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because attach() works with the fixture's access. Parents are
    // attached before children, since a child needs its parent's id.
    MergeFixture::SetUp();
    sub = attach(ROOT_NODE, "sub", false);
    x = attach(sub, "x", false);
    y = attach(x, "y", true);
    other = attach(ROOT_NODE, "other", false);
    z = attach(other, "z", true);
  }

  NodeId attach(NodeId parent, const std::string& name, bool is_file) {
    Node record;
    record.flags = is_file ? node_flags::File : 0;
    record.name_hash = hash_node_name(name);
    return run(attach_child_node(*linked, *access, parent, record, name)).value_or(INVALID_NODE);
  }

  // A side with INVALID_NODE still has a repository, state and path, so the node alone tells that
  // the side is absent. Mode 7 is a marker to find again after mapping.
  NodeChangeState side_at(NodeId id, const std::string& path) {
    NodeChangeState s;
    s.mapping.repository = repository;
    s.mapping.state = linked;
    s.mapping.node = id;
    s.mapping.path = PathValue::from_display(path);
    s.mode = 7;
    return s;
  }

  std::optional<NodeChange> map(const NodeChange& c) {
    // The exposed folder's own name is replaced by the link's path: sub/x/y becomes libs/ext/x/y.
    return run(map_change_through_link(c, PathValue::from_display("sub"), PathValue::from_display("libs/ext")));
  }

  SharedState linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  NodeId sub = 0, x = 0, y = 0, other = 0, z = 0;
};

TEST_F(MapThroughLinkTest, PathsBelowTheExposedFolderAreJoinedOntoTheLinkAndOthersLeftOut) {
  const struct {
    const char* name;
    std::uint16_t action;
    NodeId from, to;
    std::optional<std::string> to_path, from_path;  // none: the change is left out
  } cases[] = {
      {"added inside", change_action::Add, INVALID_NODE, y, "libs/ext/x/y", "libs/ext/x/y"},
      {"deleted inside", change_action::Delete, y, INVALID_NODE, "libs/ext/x/y", "libs/ext/x/y"},
      {"the exposed folder itself", change_action::Keep, x, x, "libs/ext/x", "libs/ext/x"},
      {"outside", change_action::Add, INVALID_NODE, z, std::nullopt, std::nullopt},
      {"moved in from outside", change_action::Move, z, y, "libs/ext/x/y", ""},
      {"moved out", change_action::Move, y, z, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeChange change;
    change.action = c.action;
    // These paths match no node, so the expected results can only come from the node's place in
    // the linked state.
    change.from = side_at(c.from, "linked/from");
    change.to = side_at(c.to, "linked/to");
    auto mapped = map(change);
    // The to side decides where it has a node: a move into sub is kept with an empty from path, a
    // move out is dropped. A side without a node takes the other's path, as the added and deleted
    // rows show.
    ASSERT_EQ(mapped.has_value(), c.to_path.has_value());
    if (!mapped) continue;
    EXPECT_EQ(path::path_ref_as_str(mapped->to.mapping.path), *c.to_path);
    EXPECT_EQ(path::path_ref_as_str(mapped->from.mapping.path), *c.from_path);
    // Only the paths change.
    EXPECT_EQ(mapped->action, c.action);
    EXPECT_EQ(mapped->from.mapping.node, c.from);
    EXPECT_EQ(mapped->to.mapping.node, c.to);
    EXPECT_EQ(mapped->to.mode, 7);
    EXPECT_EQ(mapped->to.mapping.state, linked);
  }
}

}  // namespace
}  // namespace vossel::realize
