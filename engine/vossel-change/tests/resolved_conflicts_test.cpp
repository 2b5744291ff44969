/*
 * Checks whether a change on one branch has already been merged into another, by walking stored
 * revisions and file histories back to the branch point. The fixture's store() writes a whole
 * revision, with its files, changed-node list, history entries and branch, and returns its hash,
 * which later revisions use as parent or history step. change() then names a file in such a
 * revision. Because some outcomes look alike from outside, many tests also capture the trace log
 * to see which way a search went. The rest cover damaged or unopenable records and reading a
 * revision's branch.
 */
#include "vossel/change/resolved_conflicts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "revision_records.hpp"
#include "tree_builder.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::change {
namespace {

using namespace vossel::state;

constexpr BranchId kMain{0x4D};
constexpr BranchId kSource{0x53};
constexpr BranchId kTarget{0x54};
constexpr BranchId kOther{0x58};

// Every revision holds these files, added in this order, so a file keeps
// its node id along every line.
const std::vector<std::string> kFiles = {"a", "b", "c"};

// An entry of a revision's changed-node list. It may name a file the revision no longer holds, as
// a delete does.
struct Changed {
  std::string name;
  std::uint16_t action = change_action::Keep;
  std::uint16_t flags = change_flags::Modify;
};

// A file's history entry: the revision it continues with, the merged other
// parent (zero when none), and the step's action and flags.
struct History {
  std::string name;
  Hash32 step{};
  Hash32 other{};
  std::uint16_t action = change_action::Keep;
  std::uint16_t flags = change_flags::Modify;
};

// Filled by position throughout the tests: number, parent, branch, file count, changed files,
// histories. Adding a field anywhere but at the end would shift every initialiser.
struct Revision {
  std::uint64_t number = 0;
  // Zero for the first revision of main, which has no parent.
  Hash32 parent{};
  BranchId branch{};
  std::size_t files = 2;  // the first this many of kFiles
  std::vector<Changed> changed;
  std::vector<History> history;
};

class ResolvedConflictsTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir_;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir_ / "store"), test::kRepository);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  // Node ids by file name, filled by store(). A file must have been stored once before a changed
  // entry, a history entry or a present change can name it.
  std::map<std::string, NodeId> ids;

  // Parents have to be stored before their children, since a child needs the parent's hash.
  Hash32 store(const Revision& r) {
    auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    for (std::size_t i = 0; i < r.files; ++i) {
      const NodeId id = test::add_test_node(*state, *access, kFiles[i], ROOT_NODE, node_flags::File);
      // The first id seen for a name stays in the map; a later revision that gave the file another
      // id would fail the check below, and history entries would then point at the wrong node.
      auto [at, fresh] = ids.emplace(kFiles[i], id);
      EXPECT_EQ(at->second, id) << kFiles[i];
    }
    test::set_revision_branch(*state, *access, r.branch);
    state->update_header([&](StateHeader& h) {
      h.revision_number = r.number;
      h.base_state = r.parent;
    });
    std::vector<test::DeltaEntry> delta;
    // Looks ids up in the map and not in this state, so a revision can list a deletion of a file
    // it does not hold.
    for (const auto& c : r.changed) delta.push_back({ids.at(c.name), c.action, c.flags});
    test::set_delta_entries(*state, *access, delta);
    for (const auto& h : r.history)
      test::set_history_entry(*state, *access, ids.at(h.name), h.step, h.other, h.action, h.flags);
    state->mark_dirty();
    auto stored = test::run_on_pool(store_state(*state, *access));
    EXPECT_TRUE(stored) << stored.error().display();
    return *stored;
  }

  // Opens a new state object from its header at every call; a failure here ends the test, as the
  // result is unwrapped unchecked.
  SharedState open(const Hash32& id) { return test::run_on_pool(open_state_header(*access, id)).value(); }

  // A change whose to side is `name` in revision `to` (absent from it when
  // `present` is false: a delete whose from side is in `to`).
  NodeChange change(const Hash32& to, const std::string& name, bool present = true) {
    NodeChange c;
    // The path is set even without a node, and the id is looked up only for a present file, so an
    // absent name need not ever have been stored.
    NodeMapping mapping{repository, open(to), path::VosselPath::from_display(name), present ? ids.at(name) : INVALID_NODE};
    c.to.mapping = mapping;
    c.from.mapping = mapping;
    c.action = present ? change_action::Keep : change_action::Delete;
    c.flags = change_flags::Modify;
    return c;
  }
};

// Two branches off revision 1 of main. The source modifies "a" in 2; the
// target modifies "a" in 2, merges source 2 in 3 and modifies "b" in 4.
struct Lines {
  // Letter and number give the line and the revision number: s for the source, t for the target, x
  // for a third branch. t3x is a second revision 3 on top of t2 that merges x2 where t3 merges s2.
  Hash32 base, s2, s3, s4, t2, t3, t4, t5, x2, t3x;
};

TEST_F(ResolvedConflictsTest, AnswersFollowRevisionAndFileHistory) {
  Lines l;
  l.base = store({1, {}, kMain, 2, {}, {}});
  l.s2 = store({2, l.base, kSource, 2, {{"a"}}, {{"a", l.base}}});
  l.s3 = store({3, l.s2, kSource, 2, {{"b"}}, {{"a", l.s2}}});
  l.s4 = store({4, l.s3, kSource, 2, {{"a"}}, {{"a", l.s3}}});
  l.t2 = store({2, l.base, kTarget, 2, {{"a"}}, {{"a", l.base}}});
  l.t3 = store({3, l.t2, kTarget, 2, {{"a", change_action::Keep, change_flags::Merge | change_flags::Modify}},
                {{"a", l.t2, l.s2, change_action::Keep, change_flags::Merge}}});
  l.t4 = store({4, l.t3, kTarget, 2, {{"b"}}, {{"a", l.t3}}});
  // The history of a steps to t3 although the parent is t4: a file's history skips revisions that
  // did not touch the file.
  l.t5 = store({5, l.t4, kTarget, 3, {{"c", change_action::Add, change_flags::None}}, {{"a", l.t3}}});
  l.x2 = store({2, l.base, kOther, 2, {{"a"}}, {{"a", l.base}}});
  // Its changed-node list names only b; the merge shows in the history of a alone, with an other
  // parent that belongs to kOther.
  l.t3x = store({3, l.t2, kTarget, 2, {{"b"}}, {{"a", l.t2, l.x2, change_action::Keep, change_flags::Merge}}});
  const SharedState base = open(l.base);

  struct Case {
    const char* what;
    NodeChange source, target;
    bool merged;
    const char* logged;
    const char* not_logged = "Failed to deserialize";
  };
  // In the first row the walk from t4 follows a to t3, whose other parent is source revision 2,
  // and the source last changed a in 2: merged, as 2 is not newer than 2. With s4 the source last
  // changed a in 4, newer than the merged 2, so the answer flips.
  const Case cases[] = {
      {"source change merged into the target (equal revisions count)", change(l.s3, "a"), change(l.t4, "a"), true,
       "Final change check for a is MERGED - last source merged revision 2, last source modified revision 2"},
      {"source modified again after the merge", change(l.s4, "a"), change(l.t4, "a"), false,
       "is UNMERGED - last source merged revision 2, last source modified revision 4"},
      {"target change never merged into the source", change(l.t4, "a"), change(l.s3, "a"), false,
       "UNMERGED - no merged revision found"},
      {"node added on the target without a merge", change(l.s3, "c", false), change(l.t5, "c"), false,
       "UNMERGED - no merged revision found", "is not a merge"},
      {"other parent from another branch", change(l.s3, "a"), change(l.t3x, "a"), false,
       "is NOT a merge from branch"},
  };
  for (const auto& c : cases) {
    // Recognises the third row by its address, so it must stay third or this index must follow it.
    // Only there does the change come from the target line, and the branch arguments swap with it.
    const bool source_is_target_line = &c == &cases[2];
    const BranchId source = source_is_target_line ? kTarget : kSource;
    const BranchId target = source_is_target_line ? kSource : kTarget;
    // One capture per row, opened before the check, so lines of an earlier row cannot satisfy this
    // one.
    vossel::testing::LogCapture log(base::kLogTrace, kRevisionLogTarget);
    auto answer = test::run_on_pool(check_source_change_merged(source, target, base, c.source, c.target));
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().display();
    EXPECT_EQ(*answer, c.merged) << c.what;
    EXPECT_TRUE(log.contains(c.logged)) << c.what;
    EXPECT_FALSE(log.contains(c.not_logged)) << c.what;
  }

  // The task checks both ways and returns the second answer first.
  auto both = test::run_on_pool(
      check_conflict_merged_both_ways(kTarget, kSource, base, 7, change(l.t4, "a"), change(l.s3, "a")));
  ASSERT_TRUE(both) << both.error().display();
  // The 7 is the number passed in, handed back unchanged. The change in t4 was never merged into
  // the source, the first answer, false; the one in s3 was merged into the target, the second,
  // true. The result lists them as true, false.
  EXPECT_EQ(*both, (ConflictMergeAnswers{7, true, false}));
  // A first answer of "merged" does not spare the second check.
  auto reversed = test::run_on_pool(
      check_conflict_merged_both_ways(kSource, kTarget, base, 3, change(l.s3, "a"), change(l.t4, "a")));
  ASSERT_TRUE(reversed) << reversed.error().display();
  EXPECT_EQ(*reversed, (ConflictMergeAnswers{3, false, true}));
}

TEST_F(ResolvedConflictsTest, LastModifiedRevisionTable) {
  const Hash32 base_id = store({1, {}, kMain, 2, {}, {}});
  const Hash32 s2 = store({2, base_id, kSource, 2, {{"a"}}, {{"a", base_id}}});
  const Hash32 s3 = store({3, s2, kSource, 2, {{"b"}}, {{"a", s2}}});
  // Holds only a, while its changed-node list still records that b was deleted.
  const Hash32 gone = store({4, s3, kSource, 1, {{"b", change_action::Delete, 0}}, {}});
  const SharedState base = open(base_id);

  struct Case {
    const char* what;
    NodeChange source;
    RevisionRef expected;
    bool reads_history;
  };
  // s3 changed only b, so for a the search has to follow the file history to s2. A deleted or
  // absent path has no node and thus no history: b is settled by the list in gone, and c, found
  // nowhere, falls back to the branch point, revision 1.
  const Case cases[] = {
      {"changed in the head", change(s2, "a"), {s2, 2}, false},
      {"found through the file history", change(s3, "a"), {s2, 2}, true},
      {"deleted path: the revision it disappeared in", change(gone, "b", false), {gone, 4}, false},
      {"never existed above the branch point", change(s3, "c", false), {base_id, 1}, false},
  };
  for (const auto& c : cases) {
    vossel::testing::LogCapture log(base::kLogTrace, kRevisionLogTarget);
    auto last = test::run_on_pool(find_last_modified_source_revision(c.source, base));
    ASSERT_TRUE(last) << c.what << ": " << last.error().display();
    EXPECT_EQ(*last, c.expected) << c.what;
    // The result alone would not tell whether the short way was taken, so the log shows if a file
    // history was read.
    EXPECT_EQ(log.contains("node history"), c.reads_history) << c.what;
  }
}

TEST_F(ResolvedConflictsTest, MergedRevisionWalkStopsAtTheBranchPoint) {
  const Hash32 base_id = store({1, {}, kMain, 2, {}, {}});
  const Hash32 t2 = store({2, base_id, kTarget, 2, {{"a"}}, {{"a", base_id}}});
  const Hash32 t3 = store({3, t2, kTarget, 2, {{"b"}}, {{"a", t2}}});
  const SharedState base = open(base_id);

  vossel::testing::LogCapture log(base::kLogTrace, kRevisionLogTarget);
  auto merged = test::run_on_pool(find_last_merged_source_revision(change(t3, "a"), kSource, kTarget, base));
  ASSERT_TRUE(merged) << merged.error().display();
  // No value is a regular answer, distinct from an error: the walk ended without meeting a merge.
  EXPECT_FALSE(merged->has_value());
  EXPECT_TRUE(log.contains(" step to revision 1 -> "));  // equal to the branch point: stepped into, not read
  EXPECT_EQ(log.find(" revision 1 node history"), -1);

  // A history step below the branch point logs the stop line instead.
  const Hash32 t4 = store({4, t3, kTarget, 2, {{"b"}}, {{"a", base_id}}});
  // t2 now serves as the branch point. The history of a jumps from revision 4 to 1, below 2, so
  // the walk stops there.
  auto later = test::run_on_pool(find_last_merged_source_revision(change(t4, "a"), kSource, kTarget, open(t2)));
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->has_value());
  EXPECT_TRUE(log.contains("stop iterating revisions, reached revision 1 < branch point modified revision 2"));
}

TEST_F(ResolvedConflictsTest, UnopenableFirstParentIsAnError) {
  const Hash32 base_id = store({1, {}, kMain, 2, {}, {}});
  Hash32 missing{};
  // A hash under which nothing was stored.
  missing.fill(0xEE);
  // The change below names c, which this revision lacks. Without a node there is no file history
  // to follow, so the search must go through the unopenable parent.
  const Hash32 orphan = store({5, missing, kSource, 2, {{"b"}}, {}});
  const SharedState base = open(base_id);
  auto answer = test::run_on_pool(
      check_conflict_merged_both_ways(kSource, kTarget, base, 0, change(orphan, "c", false), change(base_id, "a")));
  EXPECT_FALSE(answer);
}

// Only an unopenable first parent and an unreadable changed-node list at the
// start of the merged-revision walk end a search with an error; an unopenable
// other parent is logged and the walk goes on, and an unreadable changed-node
// list of the head only sends the last-modified search to the file history.
TEST_F(ResolvedConflictsTest, WhichFailuresEndTheSearch) {
  const Hash32 base_id = store({1, {}, kMain, 2, {}, {}});
  Hash32 missing{};
  missing.fill(0xEE);
  const SharedState base = open(base_id);

  // The same kind of orphan as above, here on the target line and given directly to the
  // merged-revision walk.
  const Hash32 orphan = store({5, missing, kTarget, 2, {{"b"}}, {}});
  EXPECT_FALSE(test::run_on_pool(find_last_merged_source_revision(change(orphan, "c", false), kSource, kTarget, base)));

  const Hash32 t2 =
      store({2, base_id, kTarget, 2, {{"b"}}, {{"a", base_id, missing, change_action::Keep, change_flags::Merge}}});
  {
    // The inner block ends this capture before the one further down begins.
    vossel::testing::LogCapture log(base::kLogTrace, kRevisionLogTarget);
    auto merged = test::run_on_pool(find_last_merged_source_revision(change(t2, "a"), kSource, kTarget, base));
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_FALSE(merged->has_value());
    EXPECT_TRUE(log.contains("Failed to deserialize other parent state " + hex_lower(missing)));
    // Proof that the walk went on after the failed other parent: it still took the next step, to
    // revision 1.
    EXPECT_TRUE(log.contains("a step to revision 1 -> "));
  }

  // The same revision with its changed-node list pointing at nothing.
  auto damaged = open(t2);
  // The state was opened by header only, so its tree header is loaded before the list's address is
  // replaced.
  ASSERT_TRUE(test::run_on_pool(load_state_tree_header(*damaged, *access)));
  ASSERT_TRUE(test::run_on_pool(commit::set_state_delta_block(*damaged, *access, missing, 1)));
  damaged->mark_dirty();
  // Stored as a revision of its own; t2 remains intact.
  const Hash32 broken = test::run_on_pool(store_state(*damaged, *access)).value();
  EXPECT_FALSE(test::run_on_pool(find_last_merged_source_revision(change(broken, "a"), kSource, kTarget, base)));

  vossel::testing::LogCapture log(base::kLogTrace, kRevisionLogTarget);
  auto last = test::run_on_pool(find_last_modified_source_revision(change(broken, "a"), base));
  ASSERT_TRUE(last) << last.error().display();
  // The unreadable list is passed over, and the history of a leads from here straight to the
  // branch point, which becomes the answer.
  EXPECT_EQ(*last, (RevisionRef{base_id, 1}));
  EXPECT_TRUE(log.contains("a not modified in HEAD, walk file history"));
  EXPECT_FALSE(log.contains("Failed to deserialize"));
}

TEST_F(ResolvedConflictsTest, BranchOfARevisionIsReadFromItsMetadata) {
  const Hash32 id = store({1, {}, kOther, 2, {}, {}});
  // Opened afresh from the store, so the branch must have been written with the revision.
  auto branch = test::run_on_pool(load_state_branch_id(*open(id), *access));
  ASSERT_TRUE(branch) << branch.error().display();
  EXPECT_EQ(*branch, kOther);
}

// A metadata record whose header is not metadata's is unreadable, never
// searched for a branch.
TEST_F(ResolvedConflictsTest, ABranchIsReadOnlyFromACheckedMetadataBlob) {
  const Hash32 id = store({1, {}, kOther, 2, {}, {}});
  auto state = open(id);
  std::vector<std::uint8_t> blob;
  // The entry is well formed and names kOther, so a reader that skipped the header check would
  // find a branch.
  ASSERT_TRUE(store_handles::append_metadata_entry(blob, "branch", kOther, store_handles::MetadataValueType::Id));
  // Flips one bit in the header and leaves the entry itself as it was.
  blob[3] ^= 0x01;
  // The altered blob is stored under its own address, so it loads without trouble and the failure
  // can come only from checking its contents.
  const Hash32 address = test::run_on_pool(store_state_record(*access, blob)).value();
  // Only the state in memory is redirected to the altered record; the stored revision keeps its
  // good one.
  state->update_header([&](StateHeader& h) { h.revision_metadata = address; });
  auto branch = test::run_on_pool(load_state_branch_id(*state, *access));
  ASSERT_FALSE(branch);
  EXPECT_NE(branch.error().display().find("Failed to deserialize metadata"), std::string::npos) << branch.error().display();
}

}  // namespace
}  // namespace vossel::change
