/*
 * Runs whole diffs between two states and compares the records with an expected multiset, which is
 * either written out or computed from the same path maps by a reference diff. Trees are built into
 * states, turned into a request, narrowed where needed by a start path, filter, budget or link
 * access, and then run. Besides the records, the tests look at the events published on the way,
 * the task permits handed back and the errors that end a run. Staged and linked setups extend the
 * base fixture with states that are stored and opened again by address.
 */
#include <gtest/gtest.h>

#include "diff_test_support.hpp"
#include "vossel/diff/diff_budget.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::diff::test {
namespace {

// Members initialise in order: the directory, the store inside it, then the access that reads the
// store for one repository. Diffs run inside call, whose events() later shows what they announced.
class StateDiffTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const StoreAccess> access = local_store_access(store, kRepository);
  state::test::CallContext call;

  // Both sides read through the same access by default. Tests that need a different store, filter,
  // start path or budget change the returned request before running it.
  StateDiffRequest request(SharedState from, SharedState to) {
    StateDiffRequest r;
    r.from = {access, std::move(from)};
    r.to = {access, std::move(to)};
    return r;
  }
  DiffRun diff(StateDiffRequest r) { return call.run(run_diff(std::move(r))); }
};

TEST_F(StateDiffTest, RandomPairsMatchTheReferenceOfTheirPathMaps) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    TreeMaker maker(seed);
    Tree old_tree = maker.base();
    Tree new_tree = old_tree;
    // The number of edits varies with the seed between 2 and 18: seed 5 gives 2 + 0 * 4 = 2, seed
    // 4 gives 2 + 4 * 4 = 18.
    maker.mutate(new_tree, 2 + static_cast<int>(seed % 5) * 4);
    auto old_state = build_state(*access, old_tree);
    auto new_state = build_state(*access, new_tree);
    auto run = diff(request(old_state, new_state));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    const auto expected = reference_diff(old_tree, new_tree);
    // Guards against a hollow pass: if the edits cancelled out, two empty sets would compare equal
    // and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(records_of(run.records), expected) << "seed " << seed;
  }
}

TEST_F(StateDiffTest, AStateAgainstItselfReportsOnlyMarkedNodes) {
  TreeMaker maker(3);
  Tree tree = maker.base(2);
  auto state = build_state(*access, tree);
  auto clean = diff(request(state, state));
  ASSERT_TRUE(clean.outcome);
  EXPECT_TRUE(clean.records.empty());

  // Takes a file inside a folder on purpose. The mark also reaches the file's ancestors, yet one
  // record is expected below, so a folder marked only on behalf of its child must not be reported.
  const auto file = std::find_if(tree.begin(), tree.end(), [](const auto& kv) { return !kv.second.folder && kv.first.find('/') != std::string::npos; });
  ASSERT_NE(file, tree.end());
  MarkRequest mark{file->second.id, MarkPart{node_flags::StagedModify}, std::nullopt, std::nullopt};
  ASSERT_TRUE(state::test::run_on_pool(mark_node_and_ancestors(*state, *access, mark)));
  auto marked = diff(request(state, state));
  ASSERT_TRUE(marked.outcome);
  ASSERT_EQ(marked.records.size(), 1u);
  EXPECT_EQ(record_of(marked.records[0]), (Record{change_action::Keep, display_path(tree, file->first), false, ""}));
  EXPECT_EQ(marked.records[0].flags & change_flags::Staged, change_flags::Staged);
}

TEST_F(StateDiffTest, KindChangesAndCaseRenamesAreOneDeleteAddOrOneMove) {
  Tree old_tree;
  old_tree["a"] = Entry{"a", false, 1};
  old_tree["b"] = Entry{"b", true};
  old_tree["b/x"] = Entry{"x", false, 2};
  old_tree["readme"] = Entry{"readme", false, 3};
  Tree new_tree;
  new_tree["a"] = Entry{"a", true};
  new_tree["a/y"] = Entry{"y", false, 4};
  new_tree["b"] = Entry{"b", false, 5};
  new_tree["readme"] = Entry{"README", false, 3};
  auto run = diff(request(build_state(*access, old_tree), build_state(*access, new_tree)));
  ASSERT_TRUE(run.outcome);
  // "a" turns from file to folder, so it is deleted and added, and its new child is added too. "b"
  // goes the other way and its old child is deleted with it. "readme" differs in letter case alone
  // and becomes a single move that carries the old spelling.
  const std::multiset<Record> expected = {
      {change_action::Delete, "a", false, ""},   {change_action::Add, "a", false, ""},
      {change_action::Add, "a/y", false, ""},      {change_action::Delete, "b", false, ""},
      {change_action::Delete, "b/x", false, ""},   {change_action::Add, "b", false, ""},
      {change_action::Move, "README", false, "readme"}};
  EXPECT_EQ(records_of(run.records), expected);
}

TEST_F(StateDiffTest, BelowAPathOnlyThatSubtreeIsCompared) {
  for (unsigned seed = 20; seed < 26; ++seed) {
    TreeMaker maker(seed);
    Tree old_tree = maker.base();
    Tree new_tree = old_tree;
    maker.mutate(new_tree, 14);
    // A folder of both sides, under the same spelling.
    std::string folder;
    // Keys are lower case, so a folder whose case was changed by an edit still has the same key on
    // both sides; comparing the display paths rules it out. There is no break, so the last match
    // in the tree's order is used.
    for (const auto& [k, e] : old_tree) {
      auto n = new_tree.find(k);
      if (e.folder && n != new_tree.end() && n->second.folder && display_path(old_tree, k) == display_path(new_tree, k))
        folder = k;
    }
    // The edits may leave no such folder for a seed; that seed then has nothing to check.
    if (folder.empty()) continue;
    auto r = request(build_state(*access, old_tree), build_state(*access, new_tree));
    r.below = path::vossel_path_value_from_str(display_path(new_tree, folder));
    auto run = diff(std::move(r));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    std::multiset<Record> expected;
    // The expectation is the full reference cut down to the folder. The folder is a lower-case
    // key, so the record's path is lowered first. A move is placed by its new path.
    for (const auto& rec : reference_diff(old_tree, new_tree))
      if (inside(lower(rec.path), folder)) expected.insert(rec);
    EXPECT_EQ(records_of(run.records), expected) << "seed " << seed << " below " << folder;
  }
}

TEST_F(StateDiffTest, APathMissingOnOneSideReportsTheOtherSideWhole) {
  Tree old_tree;
  old_tree["gone"] = Entry{"gone", true};
  old_tree["gone/a"] = Entry{"a", false, 1};
  old_tree["gone/b"] = Entry{"b", true};
  old_tree["gone/b/c"] = Entry{"c", false, 2};
  Tree new_tree;
  new_tree["other"] = Entry{"other", false, 3};
  auto r = request(build_state(*access, old_tree), build_state(*access, new_tree));
  r.below = path::vossel_path_value_from_str("gone");
  auto run = diff(std::move(r));
  ASSERT_TRUE(run.outcome);
  // "gone" itself has no record: the start path is only the base of the comparison, and just what
  // lies below it is reported. "other" lies outside and does not appear either.
  const std::multiset<Record> expected = {{change_action::Delete, "gone/a", false, ""},
                                          {change_action::Delete, "gone/b", false, ""},
                                          {change_action::Delete, "gone/b/c", false, ""}};
  EXPECT_EQ(records_of(run.records), expected);
}

TEST_F(StateDiffTest, ASideThatCannotBeReadBelowAPathFailsInsteadOfCountingAsEmpty) {
  Tree old_tree;
  old_tree["kept"] = Entry{"kept", true};
  old_tree["kept/a"] = Entry{"a", false, 1};
  Tree new_tree = old_tree;
  // A freshly built state already has its blocks in memory. Storing it and opening it again by
  // address gives one whose blocks still have to be loaded through the request's access.
  auto stored = state::test::run_on_pool(store_state(*build_state(*access, old_tree), *access));
  ASSERT_TRUE(stored) << stored.error().display();
  auto reopened = state::test::run_on_pool(open_state_header(*access, *stored));
  ASSERT_TRUE(reopened) << reopened.error().display();
  // Read through a store that does not hold its blocks, none of them loads.
  auto r = request(*reopened, build_state(*access, new_tree));
  // Only the old side is pointed at the empty store; the new side stays readable.
  r.from.access = local_store_access(state::test::open_store(dir / "empty"), kRepository);
  r.below = path::vossel_path_value_from_str("kept");
  auto run = diff(std::move(r));
  // Both trees are the same, so nothing has changed. Treating the unreadable side as empty would
  // report "kept/a" as added, so the run has to fail with no record sent.
  EXPECT_FALSE(run.outcome);
  EXPECT_TRUE(run.records.empty()) << records_of(run.records).size();
}

TEST_F(StateDiffTest, AMarkedOldFileIsLeftOutAtTheStartOfADiffAsInItsFolder) {
  Tree old_tree;
  old_tree["f.txt"] = Entry{"f.txt", false, 1};
  Tree new_tree = old_tree;
  new_tree["f.txt"].content = 2;
  auto old_state = build_state(*access, old_tree);
  auto new_state = build_state(*access, new_tree);
  const NodeId f = old_tree.at("f.txt").id;
  auto block = state::test::run_on_pool(get_state_node_block(*old_state, *access, block_index_of(f)));
  ASSERT_TRUE(block);
  {
    // The block is shared with the state, so it is edited under its exclusive lock. The inner
    // scope releases the lock before any diff starts.
    std::unique_lock guard((*block)->lock);
    // This is a copy of the node; without the set_node call below, the changed flag would never
    // reach the block.
    Node n = (*block)->content.image.node(slot_of(f));
    n.ext_flags |= 0x2;
    (*block)->content.image.set_node(slot_of(f), n);
  }
  // An empty string leaves the start path unset, so the file is met among the root's children;
  // "f.txt" makes the file itself the start. Both ways must leave out the marked old file, which
  // turns the changed content into a plain add.
  for (const char* below : {"", "f.txt"}) {
    auto r = request(old_state, new_state);
    r.options = diff_option::CheckStoredNames;
    if (*below) r.below = path::vossel_path_value_from_str(below);
    auto run = diff(std::move(r));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    EXPECT_EQ(records_of(run.records), (std::multiset<Record>{{change_action::Add, "f.txt", false, ""}}))
        << "below '" << below << "'";
  }
}

// The ignore set holds back "*.tmp" and anything named "skip".
std::shared_ptr<const state::RepositoryFilter> tmp_and_skip_filter() {
  auto rules = std::make_shared<filter::RepositoryFilter>();
  auto parsed = filter::parse_path_filter("*.tmp\nskip\n", "test");
  EXPECT_TRUE(parsed);
  rules->ignore = std::move(*parsed);
  return make_state_filter(std::move(rules));
}
// Restates the two rules without the filter code, as an independent check. Each component is
// tested, so a path is held back as soon as one of its folders is: "Skip/a.txt" is lowered, its
// first part is "skip", and the answer is true.
bool held_back(const std::string& display) {
  const std::string key = lower(display);
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    const std::string part = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "skip" || (part.size() > 4 && part.ends_with(".tmp"))) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}
// The topmost held-back prefix of a held-back path.
std::string held_prefix(const std::string& display) {
  // Tries the prefixes from the shortest on. For "skip/d/a.txt" the first slash gives "skip",
  // which is returned; for "d/x.tmp" the only prefix, "d", passes, so the whole path comes back.
  for (std::size_t at = display.find('/'); at != std::string::npos; at = display.find('/', at + 1))
    if (held_back(display.substr(0, at))) return display.substr(0, at);
  return display;
}

TEST_F(StateDiffTest, FilteredPathsAreHeldBackAndAnnounced) {
  for (unsigned seed = 40; seed < 48; ++seed) {
    TreeMaker maker(seed);
    maker.extensions = {".txt", ".txt", ".tmp"};
    Tree old_tree = maker.base();
    Tree new_tree = old_tree;
    maker.mutate(new_tree, 12);
    // An added and a changed folder named "skip".
    new_tree["skip"] = Entry{"skip", true};
    // The reference now has records for "skip" and for the file in it. Both reduce to the one
    // announced path "skip".
    maker.add_file(new_tree, "skip");
    auto r = request(build_state(*access, old_tree), build_state(*access, new_tree));
    r.filter = tmp_and_skip_filter();
    r.filter_mode = state::filter_mode::Inclusion;
    // Takes out events left by earlier seeds, so those read after the run belong to this diff
    // alone.
    call.events();
    auto run = diff(std::move(r));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    std::multiset<Record> expected;
    std::set<std::string> announced;
    for (const auto& rec : reference_diff(old_tree, new_tree)) {
      // A held-back record is not expected as a change. It counts through its topmost held-back
      // folder instead, because the walk stops there and never announces what lies deeper.
      if (held_back(rec.path))
        announced.insert(lower(held_prefix(rec.path)));
      else
        expected.insert(rec);
    }
    EXPECT_EQ(records_of(run.records), expected) << "seed " << seed;
    std::set<std::string> events;
    for (const auto& [decision, path] : state::test::path_events(call.events())) {
      EXPECT_EQ(decision, 0);
      // Both sides are lowered and kept as sets, so the letter case of a path and repeated
      // announcements do not matter here.
      events.insert(lower(path));
    }
    EXPECT_EQ(events, announced) << "seed " << seed;
  }
}

// A tracked file replaced by a folder: a rule for folders alone holds back
// the folder but not the file's removal; a rule for both holds back both.
TEST_F(StateDiffTest, AFileReplacedByAHeldBackFolderIsStillReportedRemoved) {
  struct Case {
    const char* rules;
    std::size_t deletes;
  };
  for (const Case& c : {Case{"build/\n", 1}, Case{"build\n", 0}}) {
    Tree old_tree;
    old_tree["build"] = Entry{"build", false, 1};
    old_tree["keep"] = Entry{"keep", false, 2};
    Tree new_tree;
    new_tree["build"] = Entry{"build", true};
    new_tree["build/a.txt"] = Entry{"a.txt", false, 3};
    new_tree["keep"] = Entry{"keep", false, 2};
    auto rules = std::make_shared<filter::RepositoryFilter>();
    auto parsed = filter::parse_path_filter(c.rules, "test");
    ASSERT_TRUE(parsed);
    rules->ignore = std::move(*parsed);
    auto r = request(build_state(*access, old_tree), build_state(*access, new_tree));
    r.filter = make_state_filter(std::move(rules));
    r.filter_mode = state::filter_mode::Inclusion;
    call.events();
    auto run = diff(std::move(r));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    // The exact count also rules out an add for "build/a.txt" and any record for the unchanged
    // "keep".
    ASSERT_EQ(run.records.size(), c.deletes) << c.rules;
    for (const auto& rec : run.records) {
      EXPECT_EQ(record_of(rec), (Record{change_action::Delete, "build", false, ""}));
      // The path "build" names a file on one side and a folder on the other, so the path alone
      // would not show which of them was reported as deleted.
      EXPECT_NE(rec.from.flags & node_flags::File, 0) << "the old side is the file";
    }
    const auto events = state::test::path_events(call.events());
    // One announcement is expected under either rule, even where it holds back the old file as
    // well as the new folder.
    ASSERT_EQ(events.size(), 1u) << c.rules;
    EXPECT_EQ(events[0], (std::pair<int, std::string>{0, "build"}));
  }
}

TEST_F(StateDiffTest, SubtreeTasksStayWithinTheBudgetAndWorkInlineWithoutPermits) {
  TreeMaker maker(7);
  Tree old_tree = maker.base(4);
  Tree new_tree = old_tree;
  // Changing the content of every file leaves no folder that contains files without a difference,
  // so there is work for subtree tasks throughout the tree.
  for (auto& [k, e] : new_tree)
    if (!e.folder) e.content++;
  auto old_state = build_state(*access, old_tree);
  auto new_state = build_state(*access, new_tree);
  const auto expected = reference_diff(old_tree, new_tree);
  // The records must not depend on the number of permits. With 0 everything is compared inline;
  // with 2 or the full number at least one subtree task must run.
  for (std::size_t permits : {std::size_t{0}, std::size_t{2}, kDiffTaskPermits}) {
    // Each round has a budget of its own, so the permits counted at its end were not touched by
    // another round.
    auto budget = SubtreeTaskBudget::create(permits);
    auto r = request(old_state, new_state);
    r.budget = budget;
    auto [sender, receiver] = storage::make_unbounded_channel<NodeChange>();
    // Called directly rather than through diff() because the returned statistics are needed. The
    // channel is unbounded, so the diff can finish before its records are read below.
    auto stats = call.run(diff_states_below_path(std::move(r), std::move(sender)));
    ASSERT_TRUE(stats) << stats.error().display();
    ChangeList list;
    while (auto item = receiver.try_receive()) list.push_back(std::move(*item));
    EXPECT_EQ(records_of(list), expected) << permits;
    if (permits == 0)
      EXPECT_EQ(stats->subtree_tasks, 0u);
    else
      EXPECT_GT(stats->subtree_tasks, 0u);
    EXPECT_GT(stats->pair_diffs, 1u);
    EXPECT_EQ(budget->available(), permits) << "every permit comes back";
  }
  // The requests carried their own budgets, so the shared one must still be full.
  EXPECT_EQ(diff_task_budget()->available(), kDiffTaskPermits);
}

TEST_F(StateDiffTest, AConsumerThatStopsReadingEndsTheProducers) {
  Tree big;
  // 20 folders with 120 files each make 20 * 121 = 2420 adds, of which the consumer reads a single
  // one before it goes away.
  for (int f = 0; f < 20; ++f) {
    const std::string folder = "f" + std::to_string(f);
    big[folder] = Entry{folder, true};
    for (int i = 0; i < 120; ++i) {
      const std::string name = "x" + std::to_string(i);
      big[folder + "/" + name] = Entry{name, false, static_cast<std::uint8_t>(i)};
    }
  }
  Tree empty;
  auto r = request(build_state(*access, empty), build_state(*access, big));
  // The lambda captures nothing and takes the request by value, so the coroutine owns what it
  // works on across its suspensions.
  auto outcome = call.run([](StateDiffRequest r) -> asio::awaitable<StateResult<void>> {
    auto stream = co_await start_state_diff(std::move(r));
    auto first = co_await recv_state_diff_item(stream);
    EXPECT_TRUE(first.has_value());
    // Assigning an empty receiver drops the real one while the producers are still sending, so a
    // later send fails.
    stream.receiver = DiffReceiver{};
    // Joining waits for the diff task and hands on its result, which makes the dropped receiver
    // visible to the test as an error.
    co_return co_await join_state_diff_task(stream.task);
  }(std::move(r)));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().display().find("Diff receiver dropped"), std::string::npos) << outcome.error().display();
  // No budget was set on the request, so a permit kept by an abandoned task would be missing from
  // the shared budget here.
  EXPECT_EQ(diff_task_budget()->available(), kDiffTaskPermits);
}

// Staged states: the base stored, reopened, and edited as staging does.
class StagedDiffTest : public StateDiffTest {
 protected:
  // Stores the state and opens it again by its address. The result is a separate state object, and
  // node ids noted when the tree was built still lead to the same nodes.
  SharedState reopen(SharedState state) {
    auto address = state::test::run_on_pool(store_state(*state, *access));
    EXPECT_TRUE(address) << address.error().display();
    auto opened = state::test::run_on_pool(open_state_header(*access, *address));
    EXPECT_TRUE(opened) << opened.error().display();
    return *opened;
  }
  // ASSERT_TRUE returns from the function it stands in, so this helper has to return void; a
  // failed mark ends the helper but not the calling test.
  void mark(SharedState& s, NodeId id, std::uint16_t bits) {
    MarkRequest m{id, MarkPart{bits}, std::nullopt, std::nullopt};
    auto r = state::test::run_on_pool(mark_node_and_ancestors(*s, *access, m));
    ASSERT_TRUE(r) << r.error().display();
  }
};

TEST_F(StagedDiffTest, StagedEditsAreReportedAndMovesAreOneRecord) {
  for (unsigned seed = 60; seed < 66; ++seed) {
    TreeMaker maker(seed);
    Tree tree = maker.base(3);
    auto base = build_state(*access, tree);
    // Both states come from the same build but are opened separately, so edits to staged do not
    // show up in base.
    auto staged = reopen(base);
    base = reopen(base);
    std::vector<std::string> files, folders;
    // The conditional yields a reference to one of the two vectors, so push_back appends to the
    // real list.
    for (const auto& [k, e] : tree) (e.folder ? folders : files).push_back(k);
    // The edits below use the indices 0 to 5, each for one kind of edit: 0 and 1 content, 2
    // delete, 3 and 4 move, 5 rename. No file is edited twice, so each gives exactly one record.
    ASSERT_GE(files.size(), 8u);
    std::shuffle(files.begin(), files.end(), std::mt19937(seed));
    std::multiset<Record> expected;
    // Content changes.
    for (int i = 0; i < 2; ++i) {
      const Entry& e = tree.at(files[i]);
      // One more than the stored content always gives a different value, even where the cast wraps
      // 255 to 0.
      ContentRewrite c{0, 9, file_address(static_cast<std::uint8_t>(e.content + 1))};
      ASSERT_TRUE(state::test::run_on_pool(rewrite_node_content(*staged, *access, e.id, c)));
      mark(staged, e.id, node_flags::StagedModify);
      expected.insert({change_action::Keep, display_path(tree, files[i]), true, ""});
    }
    // Staged deletes keep their node.
    mark(staged, tree.at(files[2]).id, node_flags::StagedDelete);
    expected.insert({change_action::Delete, display_path(tree, files[2]), false, ""});
    // Moves to a fresh name in another folder.
    for (int i = 3; i < 5; ++i) {
      const Entry& e = tree.at(files[i]);
      const std::string to_folder = folders[maker.pick(folders.size())];
      // The index keeps the two moved files apart even when both land in the same folder.
      const std::string name = "moved" + std::to_string(i);
      auto moved = state::test::run_on_pool(
          relocate_node(*staged, *access, e.id, tree.at(to_folder).id, name, NodeFlagUpdate::none()));
      ASSERT_TRUE(moved) << moved.error().display();
      mark(staged, e.id, node_flags::StagedMove);
      // No folder is moved or renamed in this test, so the paths computed from the original tree
      // stay right for both the new and the old location.
      expected.insert({change_action::Move, display_path(tree, to_folder) + "/" + name, false,
                       display_path(tree, files[i])});
    }
    // A letter-case rename.
    {
      const Entry& e = tree.at(files[5]);
      std::string name = e.name;
      name[0] = static_cast<char>(std::toupper(name[0]));
      ASSERT_TRUE(state::test::run_on_pool(rename_node(*staged, *access, e.id, name)));
      mark(staged, e.id, node_flags::StagedMove);
      // A file at the top has an empty parent key; the name then stands alone, without a leading
      // slash.
      const std::string parent = parent_key(files[5]);
      expected.insert({change_action::Move, (parent.empty() ? "" : display_path(tree, parent) + "/") + name, false,
                       display_path(tree, files[5])});
    }
    // An added file.
    {
      const std::string folder = folders[maker.pick(folders.size())];
      Node record;
      record.flags = node_flags::File;
      // The hash has to be made from the same name that is passed on attaching, since children are
      // looked up by name hash.
      record.name_hash = hash_node_name("added.bin");
      record.address = file_address(77);
      auto id = state::test::run_on_pool(attach_child_node(*staged, *access, tree.at(folder).id, record, "added.bin"));
      ASSERT_TRUE(id) << id.error().display();
      mark(staged, *id, node_flags::StagedAdd);
      expected.insert({change_action::Add, display_path(tree, folder) + "/added.bin", false, ""});
    }
    auto run = diff(request(base, staged));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    EXPECT_EQ(records_of(run.records), expected) << "seed " << seed;
    // The changes exist only as staged edits, so every record must carry the Staged flag, whatever
    // its action.
    for (const auto& c : run.records) EXPECT_TRUE(c.flags & change_flags::Staged) << record_of(c);
  }
}

// Two repositories: the main one links the other at "lib".
class LinkedDiffTest : public StateDiffTest {
 protected:
  static constexpr RepositoryId kLinked{0x4c, 0x49, 0x4e, 0x4b};
  std::shared_ptr<const StoreAccess> linked_access = local_store_access(store, kLinked);
  static constexpr RepositoryId kRelinked{0x52, 0x45, 0x4c};
  std::shared_ptr<const StoreAccess> relinked_access = local_store_access(store, kRelinked);

  // The returned address serves as the pin of a link. The caller's tree also receives the node ids
  // from the build.
  Hash32 store_tree(const std::shared_ptr<const StoreAccess>& a, Tree& t) {
    auto s = build_state(*a, t);
    auto address = state::test::run_on_pool(store_state(*s, *a));
    EXPECT_TRUE(address) << address.error().display();
    return *address;
  }
  // Callers give "other" a different content on each side, so every diff of the main repository
  // has one ordinary change besides the link.
  SharedState main_with_link(const Hash32& pin, std::uint8_t other_content, const RepositoryId& linked = kLinked) {
    Tree t;
    t["other"] = Entry{"other", false, other_content};
    auto s = build_state(*access, t);
    NodeAddress address{};
    // The link's address starts with the pin; the linked repository's id follows at byte 32.
    // Reading either from the wrong place would open another state or repository.
    std::copy(pin.begin(), pin.end(), address.begin());
    std::copy(linked.begin(), linked.end(), address.begin() + 32);
    auto id = state::test::run_on_pool(state::test::add_node(*s, *access, "lib", ROOT_NODE, false, node_flags::Link,
                                                             address, ROOT_NODE));
    EXPECT_TRUE(id);
    return s;
  }
  LinkOpener opener() {
    return [this](const RepositoryId& repo, const Hash32& pin) -> asio::awaitable<StateResult<OpenedLink>> {
      // The access is chosen by repository id, and any id other than the two linked ones falls
      // back to the main repository.
      auto a = repo == kLinked ? linked_access : repo == kRelinked ? relinked_access : access;
      auto s = co_await open_state_header(*a, pin);
      if (!s) co_return std::unexpected(std::move(s).error());
      co_return OpenedLink{a, *s};
    };
  }
};

TEST_F(LinkedDiffTest, AuthorisedLinksAreEnteredAndRefusedOnesReportedAsOneNode) {
  Tree v1;
  v1["src"] = Entry{"src", true};
  v1["src/a.c"] = Entry{"a.c", false, 1};
  v1["src/b.c"] = Entry{"b.c", false, 2};
  Tree v2 = v1;
  v2["src/a.c"].content = 9;
  v2.erase("src/b.c");
  v2["new.h"] = Entry{"new.h", false, 3};
  const Hash32 pin1 = store_tree(linked_access, v1);
  const Hash32 pin2 = store_tree(linked_access, v2);
  auto old_main = main_with_link(pin1, 1);
  auto new_main = main_with_link(pin2, 2);

  struct Case {
    bool authorised;
    std::uint8_t options;
    std::multiset<Record> expected;
  };
  // Once the link is entered, its contents are reported under "lib/" and the link has no record of
  // its own. If it is not entered, the changed pin shows as one modified node, "lib".
  const std::multiset<Record> inside = {{change_action::Keep, "other", true, ""},
                                        {change_action::Keep, "lib/src/a.c", true, ""},
                                        {change_action::Delete, "lib/src/b.c", false, ""},
                                        {change_action::Add, "lib/new.h", false, ""}};
  const std::multiset<Record> one_node = {{change_action::Keep, "other", true, ""},
                                          {change_action::Keep, "lib", true, ""}};
  // The third case is authorised and still yields one node: with PinsToLinkRegistry the link is
  // not entered, whatever the access check says.
  for (const Case& c : {Case{true, 0, inside}, Case{false, 0, one_node},
                        Case{true, diff_option::PinsToLinkRegistry, one_node}}) {
    auto r = request(old_main, new_main);
    r.open_link = opener();
    r.options = c.options;
    r.authorize = [&](const RepositoryId& repo) { return c.authorised && repo == kLinked; };
    auto run = diff(std::move(r));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    EXPECT_EQ(records_of(run.records), c.expected) << c.authorised << " " << int(c.options);
  }

  // Below a path inside the link: only an authorised link is crossed.
  for (bool authorised : {true, false}) {
    auto r = request(old_main, new_main);
    r.open_link = opener();
    r.authorize = [&](const RepositoryId&) { return authorised; };
    r.below = path::vossel_path_value_from_str("lib/src");
    auto run = diff(std::move(r));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    // "lib/new.h" was added too but lies beside "src", so it does not appear. When access is
    // refused the run still succeeds and simply has no records.
    const std::multiset<Record> expected =
        authorised ? std::multiset<Record>{{change_action::Keep, "lib/src/a.c", true, ""},
                                           {change_action::Delete, "lib/src/b.c", false, ""}}
                   : std::multiset<Record>{};
    EXPECT_EQ(records_of(run.records), expected) << authorised;
  }
}

TEST_F(LinkedDiffTest, ALinkMovedToAnotherRepositoryIsEnteredOnlyWithAccessToBoth) {
  Tree was;
  was["old.c"] = Entry{"old.c", false, 1};
  Tree now;
  now["new.c"] = Entry{"new.c", false, 2};
  // Each tree is stored under the repository its link names, since the opener looks up the pin
  // through that repository's access.
  auto old_main = main_with_link(store_tree(relinked_access, was), 1, kRelinked);
  auto new_main = main_with_link(store_tree(linked_access, now), 2);

  const std::multiset<Record> inside = {{change_action::Keep, "other", true, ""},
                                        {change_action::Delete, "lib/old.c", false, ""},
                                        {change_action::Add, "lib/new.c", false, ""}};
  const std::multiset<Record> one_node = {{change_action::Keep, "other", true, ""},
                                          {change_action::Keep, "lib", true, ""}};
  for (const bool old_repository_readable : {true, false}) {
    auto r = request(old_main, new_main);
    r.open_link = opener();
    // The new repository is always readable, so only the old side's access varies. Without it,
    // showing "lib/new.c" as an add would be half a comparison, and the link stays one changed
    // node.
    r.authorize = [&](const RepositoryId& repo) { return repo == kLinked || old_repository_readable; };
    auto run = diff(std::move(r));
    ASSERT_TRUE(run.outcome) << run.outcome.error().display();
    EXPECT_EQ(records_of(run.records), old_repository_readable ? inside : one_node) << old_repository_readable;
  }
}

TEST_F(StateDiffTest, AStoredNameThatIsNoPathComponentIsSkippedAndAnnounced) {
  Tree old_tree;
  old_tree["dir"] = Entry{"dir", true};
  old_tree["dir/ok"] = Entry{"ok", false, 1};
  Tree new_tree = old_tree;
  new_tree["dir/ok"].content = 2;
  // The name is still valid while the state is built; it is damaged only afterwards, in the block
  // held in memory.
  new_tree["dir/bad_x"] = Entry{"bad_x", false, 3};
  auto old_state = build_state(*access, old_tree);
  auto new_state = build_state(*access, new_tree);
  // Damage the stored name in place: "bad_x" becomes "bad/x".
  const NodeId bad = new_tree.at("dir/bad_x").id;
  {
    auto block = state::test::run_on_pool(get_state_node_block_with_names(*new_state, *access, block_index_of(bad)));
    ASSERT_TRUE(block);
    // The lock covers the edit of the shared block and ends with the inner scope, before the diff
    // starts.
    std::unique_lock guard((*block)->lock);
    const Node n = (*block)->content.image.node(slot_of(bad));
    auto& names = (*block)->content.names;
    ASSERT_LE(n.name_offset + n.name_length, names.size());
    // In "bad_x" the underscore is at index 3. One byte replaces another, so the stored length and
    // the names after it stay as they were.
    names[n.name_offset + 3] = '/';
  }
  call.events();
  auto run = diff(request(old_state, new_state));
  ASSERT_TRUE(run.outcome) << run.outcome.error().display();
  // The damaged entry gives no add, and it does not end the run: its sibling "ok" is still
  // reported as changed.
  EXPECT_EQ(records_of(run.records), (std::multiset<Record>{{change_action::Keep, "dir/ok", true, ""}}));
  std::vector<std::string> ignored;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<storage::InvalidPathIgnoredEvent>()) ignored.emplace_back(p->path.view());
  // The event carries the folder's path joined with the raw stored name, so the slash inside the
  // name looks like one more level.
  EXPECT_EQ(ignored, std::vector<std::string>{"dir/bad/x"});
  // The block itself stays readable.
  auto block = state::test::run_on_pool(get_state_node_block_with_names(*new_state, *access, block_index_of(bad)));
  ASSERT_TRUE(block);
  // Reading the stored name directly returns it unchanged, so the skipping is done by the diff and
  // not by the block lookup.
  EXPECT_EQ(lookup_stored_node_name_in_block(**block, slot_of(bad)).value(), "bad/x");
}

}  // namespace
}  // namespace vossel::diff::test
