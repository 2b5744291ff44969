/*
 * Tests how a source change is reconciled with a target change to the same file, from combining
 * two changes to the full decision at one path. The fixture keeps one state with a folder and a
 * file, and its builders vary content hash, identity, mode and path around a common base version.
 * The synchronous functions are called directly; those that may read the state tree run on a pool.
 * The last test points changes at a store that lacks their blocks, to show that a load error is
 * passed on.
 */
#include "vossel/change/rebase_change.hpp"

#include <gtest/gtest.h>

#include <string>

#include "change_builder.hpp"
#include "tree_builder.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::change::rebase_test {
namespace {

using namespace vossel::state;
using Kind = ChangeDecision::Kind;

constexpr std::uint16_t kFile = node_flags::File;
constexpr std::uint16_t kLink = node_flags::Link;
// A folder is the absence of both flags above.
constexpr std::uint16_t kDir = 0;

// One state holding a folder "d" and a file "f"; changes name those nodes.
class RebaseChangeTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir_;
  // Initialised in declaration order: the store needs the directory, the repository the access,
  // and the nodes need both the tree and the access.
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir_ / "store"), test::kRepository);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  SharedState tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  NodeId folder = test::add_test_node(*tree, *access, "d", ROOT_NODE, 0, NodeAddress{});
  NodeId file = test::add_test_node(*tree, *access, "f", ROOT_NODE, kFile, NodeAddress{});

  // A side of `node`: node flags, content hash byte, identity byte, mode.
  NodeChangeState side(NodeId node, std::uint16_t flags, std::uint8_t hash, std::uint8_t identity,
                       std::uint16_t mode = 0, const char* path = "f") const {
    // The path defaults to f even when node is the folder or INVALID_NODE, so by default both
    // changes in a test sit at the same path.
    return test::make_test_side(repository, tree, path, node, flags, hash, identity, mode);
  }
  NodeChange change(std::uint16_t action, NodeChangeState from, NodeChangeState to,
                    std::uint16_t flags = change_flags::Modify) const {
    return test::make_test_change(action, std::move(from), std::move(to), flags);
  }
  // Common edits of the file "f" (hash 1, identity 9, mode 0 in the base).
  NodeChange flip_mode() const { return change(change_action::Keep, side(file, kFile, 1, 9), side(file, kFile, 1, 9, 1)); }
  // Only the content differs: mode 0 and identity 9 stay, so this is an edit of the same file and
  // not a replacement.
  NodeChange rewrite(std::uint8_t hash) const {
    return change(change_action::Keep, side(file, kFile, 1, 9), side(file, kFile, hash, 9));
  }
  // The to side has no node; what was deleted is known from the from side alone.
  NodeChange remove() const {
    return change(change_action::Delete, side(file, kFile, 1, 9), side(INVALID_NODE, 0, 0, 0));
  }

  // Waits for the result, so the references to both changes stay valid while the task runs.
  StateResult<ChangeDecision> decide(const NodeChange& source, const NodeChange& target, bool force) {
    return test::run_on_pool(decide_changes_at_same_path(source, target, force));
  }
};

TEST_F(RebaseChangeTest, CombineWithTargetChange) {
  struct Case {
    const char* what;
    NodeChange source, target;
    CombineOutcome outcome;
  };
  // Same content but a new identity, 9 to 8: the target put another file at this path. That alone
  // is enough for a conflict with a rewrite.
  NodeChange replaced = change(change_action::Keep, side(file, kFile, 1, 9), side(file, kFile, 1, 8));
  // A from identity of 0 gives nothing to compare with, so the step from 0 to 8 must not count as
  // a replacement.
  NodeChange unknown_identity = change(change_action::Keep, side(file, kFile, 1, 0), side(file, kFile, 1, 8));
  // A source that only flips the mode gives way to a delete, but one with new content must not be
  // lost, so it conflicts. Rewrites to 2 and 3 diverge; two rewrites to 2 agree.
  const Case cases[] = {
      {"mode-only source against a delete", flip_mode(), remove(), CombineOutcome::Drop},
      {"rewrite against a delete", rewrite(2), remove(), CombineOutcome::Conflict},
      {"rewrite against a replaced file", rewrite(2), replaced, CombineOutcome::Conflict},
      {"zero from identity is no replacement", rewrite(2), unknown_identity, CombineOutcome::Keep},
      {"diverging rewrites", rewrite(2), rewrite(3), CombineOutcome::Conflict},
      {"same rewrite", rewrite(2), rewrite(2), CombineOutcome::Keep},
  };
  for (const auto& c : cases) {
    ConflictList conflicts;
    // A copy, because combining may rewrite the source in place, as the next test shows.
    NodeChange source = c.source;
    EXPECT_EQ(combine_with_target_change(source, c.target, conflicts), c.outcome) << c.what;
    // Keep and Drop must leave the conflict list untouched, and there is no pair to look at.
    if (c.outcome != CombineOutcome::Conflict) {
      EXPECT_TRUE(conflicts.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(conflicts.size(), 1u) << c.what;
    // Compares the whole flags value: Conflict takes the place of the Modify flag the changes came
    // with and is not added to it.
    EXPECT_EQ(conflicts[0].source.flags, change_flags::Conflict) << c.what;
    EXPECT_EQ(conflicts[0].target.flags, change_flags::Conflict) << c.what;
    // The pair holds the source as it was, with its own content, rather than one already moved
    // onto the target.
    EXPECT_EQ(conflicts[0].source.to.address, c.source.to.address) << c.what;
    EXPECT_EQ(conflicts[0].target.action, c.target.action) << c.what;
  }
}

TEST_F(RebaseChangeTest, CombineRestatesSourceOnTarget) {
  // The source only flipped the mode; the target rewrote the content: the
  // source now starts and ends at the target's content with its own mode.
  ConflictList conflicts;
  NodeChange source = flip_mode();
  // The target ends at path g with hash 5 and mode 0, so each value read below can be traced to
  // one side.
  const NodeChange target = change(change_action::Keep, side(file, kFile, 1, 9), side(file, kFile, 5, 9, 0, "g"));
  ASSERT_EQ(combine_with_target_change(source, target, conflicts), CombineOutcome::Keep);
  EXPECT_EQ(source.from.address[0], 5);
  // Content and mode have different origins: hash 5 is the target's, and mode 1 is the source's
  // flip.
  EXPECT_EQ(source.to.address[0], 5);
  EXPECT_EQ(source.to.mode, 1);
  EXPECT_EQ(path::path_ref_as_str(source.from.mapping.path), "g");
  // Only the from side takes the target's path; the source's own destination stays f.
  EXPECT_EQ(path::path_ref_as_str(source.to.mapping.path), "f");
  EXPECT_EQ(source.flags, change_flags::Modify);
}

TEST_F(RebaseChangeTest, RebaseSourceChange) {
  struct Case {
    const char* what;
    NodeChange source, target;
    bool force;
    bool present;
    std::uint8_t to_hash;
  };
  // An empty result means the target already has everything the source wanted. Force keeps such a
  // change: source and target both end at hash 2, yet a change to 2 comes back. A mode flip onto
  // hash 4 takes over that content, as the source brought none of its own.
  const Case cases[] = {
      {"same rewrite, modes agree", rewrite(2), rewrite(2), false, false, 0},
      {"same rewrite, forced", rewrite(2), rewrite(2), true, true, 2},
      {"different rewrite keeps its own content", rewrite(2), rewrite(3), false, true, 2},
      {"mode flip already on target", flip_mode(), flip_mode(), false, false, 0},
      {"mode flip onto a rewrite", flip_mode(), rewrite(4), false, true, 4},
  };
  for (const auto& c : cases) {
    const auto rebased = rebase_source_change(c.source, c.target, c.force);
    ASSERT_EQ(rebased.has_value(), c.present) << c.what;
    // Without a value there is nothing more to compare.
    if (!rebased) continue;
    EXPECT_EQ(rebased->to.address[0], c.to_hash) << c.what;
    // The rebased change starts where the target ended. For rewrites to 2 and 3 it therefore runs
    // from 3 to 2.
    EXPECT_EQ(rebased->from.address, c.target.to.address) << c.what;
    EXPECT_EQ(rebased->action, c.source.action) << c.what;
  }
}

TEST_F(RebaseChangeTest, RebaseOntoWithoutTargetStateOnlyMovesThePath) {
  NodeChange source = rewrite(2);
  // Gives the source a mode unlike the target's 0, so that taking the target's mode would be
  // noticed.
  source.to.mode = 1;
  const NodeChange target = change(change_action::Move, side(file, kFile, 1, 9, 0, "f"), side(file, kFile, 3, 9, 0, "g"));
  // The source went from 1 to 2, and the target went from 1 to 3 while moving f to g. Afterwards
  // the source runs from 3 at g to 2 at h: its from side is the target's result, and its to side
  // changes only in path.
  rebase_change_onto(source, target, PathValue::from_display("h"), false, false, 0);
  EXPECT_EQ(source.to.address[0], 2);
  EXPECT_EQ(source.to.mode, 1);
  EXPECT_EQ(path::path_ref_as_str(source.to.mapping.path), "h");
  EXPECT_EQ(source.from.address[0], 3);
  EXPECT_EQ(path::path_ref_as_str(source.from.mapping.path), "g");
  EXPECT_EQ(source.from.mapping.state, tree);  // shared, not copied
}

TEST_F(RebaseChangeTest, DecideChangesAtSamePath) {
  const NodeChange new_folder = change(change_action::Add, side(INVALID_NODE, 0, 0, 0), side(folder, kDir, 0, 0));
  const NodeChange new_file = change(change_action::Add, side(INVALID_NODE, 0, 0, 0), side(file, kFile, 6, 7));
  // The kLink flags make both sides links even though the node is the tree's file.
  const NodeChange link_a = change(change_action::Keep, side(file, kLink, 1, 1), side(file, kLink, 2, 2));
  struct Case {
    const char* what;
    NodeChange source, target;
    bool force;
    Kind kind;
  };
  // Force turns an agreed result into Apply for deletions and files, but two links at the same
  // address stay Unchanged. A mode flip and a rewrite touch different things and combine in either
  // direction, while a folder against a file is a conflict whatever the contents.
  const Case cases[] = {
      {"two deletions", remove(), remove(), false, Kind::Unchanged},
      {"two deletions, forced", remove(), remove(), true, Kind::Apply},
      {"links at the same address, forced", link_a, link_a, true, Kind::Unchanged},
      {"directory against a file", new_folder, new_file, false, Kind::Conflict},
      {"two files, different content", rewrite(2), rewrite(3), false, Kind::Conflict},
      {"two files, same content", rewrite(2), rewrite(2), false, Kind::Unchanged},
      {"two files, same content, forced", rewrite(2), rewrite(2), true, Kind::Apply},
      {"mode flip on both sides", flip_mode(), flip_mode(), false, Kind::Unchanged},
      {"mode flip against a rewrite", flip_mode(), rewrite(4), false, Kind::Apply},
      {"rewrite against a mode flip", rewrite(4), flip_mode(), false, Kind::Apply},
  };
  for (const auto& c : cases) {
    auto decision = decide(c.source, c.target, c.force);
    // Has to stop here on an error, because the decision is read next.
    ASSERT_TRUE(decision) << c.what << ": " << decision.error().display();
    EXPECT_EQ(decision->kind, c.kind) << c.what;
  }

  // The mode flip lands on the target's content; the rewrite keeps its own
  // content and takes the flipped mode.
  auto flip = decide(flip_mode(), rewrite(4), false);
  ASSERT_TRUE(flip);
  // The flip itself had hash 1, so 4 can only come from the target.
  EXPECT_EQ(flip->change.to.address[0], 4);
  EXPECT_EQ(flip->change.to.mode, 1);
  auto kept = decide(rewrite(4), flip_mode(), false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->change.to.address[0], 4);
  // The rewrite had mode 0; the 1 was picked up from the target's flip.
  EXPECT_EQ(kept->change.to.mode, 1);
}

TEST_F(RebaseChangeTest, NodeDirectoryTestReadsTheStateTree) {
  const NodeChange added_folder = change(change_action::Add, side(INVALID_NODE, 0, 0, 0), side(folder, kDir, 0, 0));
  auto is_dir = test::run_on_pool(change_node_is_directory(added_folder));
  ASSERT_TRUE(is_dir);
  EXPECT_TRUE(*is_dir);
  // A delete has no node on its to side, yet the question must still be answered for the file on
  // its from side.
  auto deleted_file = test::run_on_pool(change_node_is_directory(remove()));
  ASSERT_TRUE(deleted_file);
  EXPECT_FALSE(*deleted_file);

  // A stored state read through a store that does not hold its blocks: the
  // load error comes back and no decision is made.
  auto stored = test::run_on_pool(store_state(*tree, *access));
  ASSERT_TRUE(stored) << stored.error().display();
  // Opening by header yields a state whose tree still has to be loaded through a store. The
  // fixture's own tree is already in memory and would not provoke the error.
  auto reopened = test::run_on_pool(open_state_header(*access, *stored));
  ASSERT_TRUE(reopened) << reopened.error().display();
  vossel::testing::TempDir empty_dir;
  auto empty = std::make_shared<ChangeRepository>(
      ChangeRepository{local_store_access(test::open_store(empty_dir / "store"), test::kRepository)});
  NodeChange source = rewrite(2);
  NodeChange target = rewrite(3);
  // Both sides of both changes are redirected, so no path through the decision can reach a
  // readable tree. The node ids stay as they were.
  for (NodeChange* c : {&source, &target}) {
    c->from.mapping.state = c->to.mapping.state = *reopened;
    c->from.mapping.repository = c->to.mapping.repository = empty;
  }
  auto unreadable = test::run_on_pool(change_node_is_directory(source));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<error_set::AddressNotFound>()) << unreadable.error().debug();
  // With a readable tree, rewrites to 2 and 3 give a Conflict. Here the failed load must surface
  // as an error and not be taken for an answer.
  auto undecided = decide(source, target, false);
  ASSERT_FALSE(undecided);
  EXPECT_TRUE(undecided.error().is<error_set::AddressNotFound>()) << undecided.error().debug();
}

}  // namespace
}  // namespace vossel::change::rebase_test
