// Staging single directory entries of a real working tree against the nodes
// of a real stored state: what the node becomes, the tally and the events.

#include "vossel/stage/stage_entry.hpp"

#include <gtest/gtest.h>

#include "staging_disk_fixture.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/stage/node_edit.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/link_list.hpp"

namespace vossel::stage {
namespace {

namespace nf = state::node_flags;
using scan::test::put;
namespace fs = std::filesystem;

// Changes files in a working tree, stages one directory entry at a time and checks what the
// matching node becomes. The stage helper finds the parent node by path, fills a request and runs
// it; the tests then compare the node's action bits, the tally as a short text and the events.
// State, tally and touched set are shared by the calls of a test, so one that needs figures for a
// single step installs a new tally and reads the pending events away first. The filter bypass sits
// on the shared call context and holds until it is cleared.
class StageEntryTest : public test::StagingDiskFixture {
 protected:
  state::SharedState staged;

  void SetUp() override {
    // A trailing slash makes a directory, and a third value of true makes the file executable.
    build_tree({{"d/"}, {"d/a.txt", "alpha"}, {"d/tool", "run", true}, {"d/sub/"}, {"d/sub/x", "x"}, {"keep", "k"}});
    // Opened after the tree is built, so the staged state starts out with these entries as its
    // nodes.
    staged = open_base();
  }

  StageResult<StagedNodeRef> stage(const std::string& parent, const std::string& name, StageOptions options = {}) {
    EntryStageRequest r;
    r.repository = repository();
    r.state = staged;
    auto found = state::test::run_on_pool(state::find_node_by_path(*staged, *access, parent, {}));
    EXPECT_TRUE(found) << parent;
    // EXPECT does not end the helper, so a missing parent is reported and the request goes out
    // with INVALID_NODE rather than through a failed result.
    r.parent = found ? found->node : state::INVALID_NODE;
    r.parent_path = state::PathValue::from_display(parent);
    r.name = name;
    // An empty parent means the root; joining it with a slash would turn keep into the absolute
    // path /keep.
    r.disk = disk(parent.empty() ? name : parent + "/" + name);
    r.options = options;
    r.operation = operation;
    r.tally = tally;
    r.touched = touched;
    return call.run(stage_node_against_filesystem(std::move(r)));
  }
};

// One change on disk and everything it must leave behind; an action of 0 means the node stays
// unmarked.
struct EntryCase {
  const char* label;
  std::function<void(const fs::path&)> change;
  const char* name;  // below d
  std::uint16_t action;
  // Kind, change and number: f, d or l for file, directory or link, then A, M, D or R for added,
  // modified, deleted or renamed. "dD1 fA1" is one directory deleted and one file added; nothing
  // counted gives an empty text.
  const char* counts;
  // Change number and path: 0 is a modify, 1 an add, 2 a delete and 3 a move, which is written as
  // from>to.
  std::set<std::string> events;
};

// Each case starts from the same small tree and makes one change. A new directory gets its add
// marks but neither a count nor an event from this call; new_directory in the result reports it
// instead.
TEST_F(StageEntryTest, ChangesOnDiskBecomeStagedMarks) {
  const EntryCase cases[] = {
      {"new file", [](const fs::path& w) { put(w / "d/new.txt", "fresh", true); }, "new.txt",
       nf::StagedAdd | nf::DirtyAdd, "fA1", {"1 d/new.txt"}},
      {"content with another size", [](const fs::path& w) { put(w / "d/a.txt", "alpha and more"); }, "a.txt",
       nf::StagedModify | nf::DirtyModify, "fM1", {"0 d/a.txt"}},
      {"executable bit only", [](const fs::path& w) { put(w / "d/a.txt", "alpha", true); }, "a.txt",
       nf::StagedModify | nf::DirtyModify, "fM1", {"0 d/a.txt"}},
      {"executable bit dropped", [](const fs::path& w) { put(w / "d/tool", "run", false); }, "tool",
       nf::StagedModify | nf::DirtyModify, "fM1", {"0 d/tool"}},
      {"unchanged", [](const fs::path&) {}, "a.txt", 0, "", {}},
      {"new directory", [](const fs::path& w) { fs::create_directories(w / "d/fresh"); }, "fresh",
       nf::StagedAdd | nf::DirtyAdd, "", {}},
      {"a user's own conflict version", [](const fs::path& w) { put(w / "d/a.txt~mine", "mine"); }, "a.txt~mine",
       nf::StagedAdd | nf::DirtyAdd, "fA1", {"1 d/a.txt~mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Files left by the case before, such as new.txt, would otherwise still be on disk for the
    // next one.
    fs::remove_all(work / "d");
    build_tree({{"d/"}, {"d/a.txt", "alpha"}, {"d/tool", "run", true}});
    staged = open_base();
    tally = std::make_shared<StagingTally>();
    // Reads away events still pending, so the set compared below belongs to this case alone.
    call.events();
    c.change(work);

    auto out = stage("d", c.name);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_NE(out->node, state::INVALID_NODE);
    EXPECT_EQ(action_at(staged, std::string("d/") + c.name), c.action);
    EXPECT_EQ(counts(), c.counts);
    EXPECT_EQ(staged_events(), c.events);
    EXPECT_EQ(out->new_directory, std::string(c.label) == "new directory");
    // The touched set is not renewed in the loop, so by the time the unchanged case runs it may
    // already hold the repository from an earlier case.
    if (c.action != 0) {
      EXPECT_TRUE(touched->is_touched(access->repository_id));
    }
  }
}

TEST_F(StageEntryTest, ModifiedFileTakesSizeAndMode) {
  put(work / "d/a.txt", "alpha grown", true);
  ASSERT_TRUE(stage("d", "a.txt"));
  auto n = node_at(staged, "d/a.txt");
  ASSERT_TRUE(n);
  // "alpha grown" is 5 + 1 + 5 = 11 bytes, against 5 for the stored "alpha".
  EXPECT_EQ(n->size, 11u);
  EXPECT_EQ(n->mode & 1, 1);
  EXPECT_EQ(tally->get(StagingTally::FilesVisited), 1u);
}

// Skipping a name is a success with INVALID_NODE, not an error. The match covers other letter case
// and a trailing space. Of the conflict versions, ~base and ~theirs are skipped, while ~mine is
// staged like any new file in the table of changes above.
TEST_F(StageEntryTest, NamesThatAreNeverStaged) {
  for (const char* name : {".vossel", ".VOSSEL", ".vossel ", "VOSSEL~2", ".kvt", "a~base", "a~theirs",
                           "a.txt.~vosseltemp"}) {
    SCOPED_TRACE(name);
    put(work / "d" / name, "side");
    auto out = stage("d", name);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->node, state::INVALID_NODE);
    EXPECT_FALSE(node_at(staged, std::string("d/") + name));
  }
  // Near misses that must be staged: one has a letter too many, the other lacks the digit after
  // the tilde.
  for (const char* name : {".vosselx", "VOSSEL~"}) {
    SCOPED_TRACE(name);
    put(work / "d" / name, "plain");
    auto out = stage("d", name);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->created);
  }
  // Only the two near misses are counted; the skipped names left nothing in the same tally.
  EXPECT_EQ(counts(), "fA2");
}

// Both spellings of the root under an empty parent give ROOT_NODE, without counting anything.
TEST_F(StageEntryTest, TheRootEntryIsTheRootItself) {
  for (const char* name : {"", "."}) {
    auto out = stage("", name);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->node, state::ROOT_NODE);
  }
  EXPECT_EQ(counts(), "");
}

TEST_F(StageEntryTest, KindChanges) {
  // A file where the tree has a directory: the directory and everything below
  // it are deleted and a file node takes the name.
  fs::remove_all(work / "d/sub");
  put(work / "d/sub", "now a file");
  auto out = stage("d", "sub");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->created);
  // The deleted directory and the new file share this path, and the lookup must give the file.
  auto sub = node_at(staged, "d/sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->is_file());
  EXPECT_EQ(sub->flags & nf::StagedAdd, nf::StagedAdd);
  // sub is the deleted directory, x below it the deleted file, and the new sub the added file. The
  // directory's own delete sends no event, so the only event for d/sub is the add.
  EXPECT_EQ(counts(), "dD1 fA1 fD1");
  EXPECT_EQ(staged_events(), (std::set<std::string>{"2 d/sub/x", "1 d/sub"}));

  // A directory where the tree has a file.
  fs::remove(work / "keep");
  fs::create_directories(work / "keep");
  out = stage("", "keep");
  ASSERT_TRUE(out) << out.error().display();
  // As with any new directory, the caller learns of it through new_directory.
  EXPECT_TRUE(out->new_directory);
  EXPECT_TRUE(node_at(staged, "keep")->is_directory());
}

TEST_F(StageEntryTest, LinkFacingFileOrDirectory) {
  const auto target = link_to({{"inner", "i"}}, "lib");
  build_tree({{"lib/"}}, {{"lib", target}});
  staged = open_base();
  // The id is kept from before the change: later the path lib names the new file, and the link
  // list can only be asked about the old node by its id.
  const auto lib_id = state::test::run_on_pool(state::find_node_by_path(*staged, *access, "lib", {}))->node;
  // The link list entry is added by hand, pairing the linked repository with the local node, so
  // that its removal can be checked at the end.
  state::StateLink entry;
  entry.link_id = kLinked;
  entry.local_node = lib_id;
  ASSERT_TRUE(state::test::run_on_pool(state::add_state_link(*staged, *access, entry)));
  // A directory on disk: the link stays as it is.
  auto out = stage("", "lib");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(node_at(staged, "lib")->is_link());
  EXPECT_EQ(counts(), "");

  // A file: the link goes (staged deleted) and a file is added.
  fs::remove_all(work / "lib");
  put(work / "lib", "file");
  out = stage("", "lib");
  ASSERT_TRUE(out) << out.error().display();
  auto lib = node_at(staged, "lib");
  ASSERT_TRUE(lib);
  EXPECT_TRUE(lib->is_file());
  // The link has its own letter in the counts: one file added, one link deleted.
  EXPECT_EQ(counts(), "fA1 lD1");
  // The link list no longer names the link.
  auto listed = state::test::run_on_pool(state::find_state_link(*staged, *access, kLinked, lib_id));
  // The lookup uses the same pair that was added above, so it must now fail, and with LinkNotFound
  // rather than some read error.
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is<error_set::LinkNotFound>());
}

TEST_F(StageEntryTest, ALinkWithAModeFacingADirectoryKeepsItsMode) {
  const auto target = link_to({{"inner", "i"}}, "lib");
  build_tree({{"lib/"}}, {{"lib", target}});
  staged = open_base();
  const auto found = state::test::run_on_pool(state::find_node_by_path(*staged, *access, "lib", {}));
  ASSERT_TRUE(found);
  const auto before = node_at(staged, "lib");
  ASSERT_TRUE(before && before->is_link());
  auto block = state::test::run_on_pool(
      state::get_state_node_block(*staged, *access, state::block_index_of(found->node)));
  ASSERT_TRUE(block);
  // Parent, name hash and size are passed back as they were read, so only the mode changes, to 1.
  // A reset by the restage would then show as a different mode.
  ASSERT_TRUE(update_node_size_and_mode_in_place(*staged, *block, found->node, before->parent, before->name_hash,
                                                 before->size, 1));

  // Only a directory node has its mode reset on a restage; a link is not one.
  auto out = stage("", "lib");
  ASSERT_TRUE(out) << out.error().display();
  const auto after = node_at(staged, "lib");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mode, 1u);
  // The restage must leave no mark at all, not just keep the mode.
  EXPECT_EQ(after->flags & nf::Staged, 0u);
  EXPECT_EQ(counts(), "");
  EXPECT_TRUE(staged_events().empty());
}

TEST_F(StageEntryTest, AStagedDeleteBackOnDiskIsModifiedAndCountedAdded) {
  auto id = state::test::run_on_pool(state::find_node_by_path(*staged, *access, "keep", {}))->node;
  // Stages the delete directly while keep is still on disk, which gives the state of a deleted
  // file that has come back.
  ASSERT_TRUE(call.run(stage_delete_node(*staged, *access, id, 0, state::PathValue::from_display("keep"), *tally,
                                         touched.get())));
  // The delete has already counted fD1 and sent its event; a new tally and an emptied event list
  // leave only the restage to compare.
  tally = std::make_shared<StagingTally>();
  call.events();
  auto out = stage("", "keep");
  ASSERT_TRUE(out) << out.error().display();
  // The deleted node is taken up again under its old id; no second node is made for the name.
  EXPECT_EQ(out->node, id);
  // The node existed in the base, so it is marked modified and not added, and the exact comparison
  // shows the delete is gone. The tally and the event still report an add.
  EXPECT_EQ(action_at(staged, "keep"), nf::StagedModify | nf::DirtyModify);
  EXPECT_EQ(counts(), "fA1");
  EXPECT_EQ(staged_events(), (std::set<std::string>{"1 keep"}));
}

// Once a file is staged, a later change on disk is not picked up by a plain restage. The size
// shows it: 11 bytes are staged first, and 17 only after the forced call.
TEST_F(StageEntryTest, AlreadyStagedIsLeftAloneUnlessForced) {
  put(work / "d/a.txt", "alpha grown");
  ASSERT_TRUE(stage("d", "a.txt"));
  put(work / "d/a.txt", "alpha grown again");
  tally = std::make_shared<StagingTally>();
  ASSERT_TRUE(stage("d", "a.txt"));
  EXPECT_EQ(counts(), "");
  EXPECT_EQ(node_at(staged, "d/a.txt")->size, 11u);

  // The bypass that lets ignored paths in also makes an already staged file be read again.
  call.context->filter_bypass = true;
  ASSERT_TRUE(stage("d", "a.txt"));
  call.context->filter_bypass = false;
  EXPECT_EQ(counts(), "fM1");
  EXPECT_EQ(node_at(staged, "d/a.txt")->size, 17u);
}

// With a.txt in the tree and A.TXT on disk, the default options refuse the entry, Keep renames the
// file on disk to the tree's spelling, and Rename gives the node the disk's spelling as a staged
// move.
TEST_F(StageEntryTest, LetterCaseUnderEachPolicy) {
  // Disk spells it A.TXT, the tree a.txt.
  fs::rename(work / "d/a.txt", work / "d/A.TXT");

  StageOptions error_policy;
  auto refused = stage("d", "A.TXT", error_policy);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("A name case mismatch was detected"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(action_at(staged, "d/a.txt"), 0);

  StageOptions keep;
  keep.case_change = static_cast<std::uint32_t>(CaseChange::Keep);
  ASSERT_TRUE(stage("d", "A.TXT", keep));
  EXPECT_TRUE(fs::exists(work / "d/a.txt"));
  EXPECT_FALSE(fs::exists(work / "d/A.TXT"));
  EXPECT_EQ(action_at(staged, "d/a.txt"), 0);
  // One tally serves all three policies, so this also shows that the refused attempt counted
  // nothing.
  EXPECT_EQ(counts(), "");

  // Keep has put a.txt back on disk, so the mismatch has to be made again for the last policy.
  fs::rename(work / "d/a.txt", work / "d/A.TXT");
  StageOptions rename;
  rename.case_change = static_cast<std::uint32_t>(CaseChange::Rename);
  auto moved = stage("d", "A.TXT", rename);
  ASSERT_TRUE(moved) << moved.error().display();
  auto name = state::test::run_on_pool(state::read_node_name(*staged, *access, moved->node));
  EXPECT_EQ(name.value().value_or(""), "A.TXT");
  EXPECT_EQ(action_at(staged, "d/A.TXT") & nf::StagedMove, nf::StagedMove);
  // Only a rename is counted; the same file adds no modify, add or delete.
  EXPECT_EQ(counts(), "fR1");
  EXPECT_EQ(staged_events(), (std::set<std::string>{"3 d/a.txt>d/A.TXT"}));
}

// The rename marks the node first, and the content check of the same call must not turn it into a
// modify. Changed content leaves StagedMove alone, the forced restage adds DirtyMove, and either
// way there is one count and one event.
TEST_F(StageEntryTest, ACaseMoveRestagedInTheSameCallStaysAMove) {
  struct Case {
    const char* label;
    const char* content;
    bool forced;
    std::uint16_t action;
  };
  const Case cases[] = {
      {"content changed as well", "alpha changed", false, nf::StagedMove},
      {"forced", "alpha", true, nf::StagedMove | nf::DirtyMove},
  };
  StageOptions rename;
  rename.case_change = static_cast<std::uint32_t>(CaseChange::Rename);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(work / "d");
    build_tree({{"d/"}, {"d/a.txt", "alpha"}});
    staged = open_base();
    tally = std::make_shared<StagingTally>();
    call.events();
    // Written as a new file instead of renamed, so that the content can differ along with the
    // spelling.
    fs::remove(work / "d/a.txt");
    put(work / "d/A.TXT", c.content);

    call.context->filter_bypass = c.forced;
    auto moved = stage("d", "A.TXT", rename);
    call.context->filter_bypass = false;
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(action_at(staged, "d/A.TXT"), c.action);
    EXPECT_EQ(counts(), "fR1");
    EXPECT_EQ(staged_events(), (std::set<std::string>{"3 d/a.txt>d/A.TXT"}));
  }
}

// Two spellings side by side are two files here: neither file's content is
// lost, whichever side the policy would make the disk or the tree follow.
TEST_F(StageEntryTest, CaseVariantsSideBySideKeepBothFiles) {
  struct Case {
    CaseChange policy;
    // Whether the call must succeed. Rename only changes the node's name, but Keep would have to
    // rename A.txt onto the a.txt that is already there, so it is refused.
    bool staged;
  };
  for (const Case c : {Case{CaseChange::Rename, true}, Case{CaseChange::Keep, false}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    fs::remove_all(work / "d");
    build_tree({{"d/"}, {"d/a.txt", "alpha"}});
    staged = open_base();
    // Needs a file system that tells letter case apart; otherwise this would write over a.txt.
    put(work / "d/A.txt", "other");  // both a.txt and A.txt on disk
    StageOptions options;
    options.case_change = static_cast<std::uint32_t>(c.policy);
    auto out = stage("d", "A.txt", options);
    EXPECT_EQ(out.has_value(), c.staged);
    if (!out) {
      const std::string shown = out.error().display();
      EXPECT_NE(shown.find("A name case mismatch was detected"), std::string::npos) << shown;
      // The mismatch alone would not explain the refusal, so the message must also name the rename
      // that could not be done.
      EXPECT_NE(shown.find("Unable to rename file system path d/A.txt to d/a.txt"), std::string::npos) << shown;
    }
    // Checked after success and refusal alike: a rename on disk could have replaced one file's
    // content with the other's.
    EXPECT_EQ(vossel::testing::read_file(work / "d/A.txt"), "other");
    EXPECT_EQ(vossel::testing::read_file(work / "d/a.txt"), "alpha");
  }
}

// An ignored new file is not an error: the call succeeds with INVALID_NODE, adds no node and sends
// an event saying the path was ignored.
TEST_F(StageEntryTest, FilterLeavesOutNewPathsAndAnnouncesThem) {
  ignore("*.log\n");
  put(work / "d/run.log", "log");
  auto out = stage("d", "run.log");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->node, state::INVALID_NODE);
  EXPECT_FALSE(node_at(staged, "d/run.log"));
  EXPECT_EQ(state::test::path_events(call.events()),
            (std::vector<std::pair<int, std::string>>{{filter::kFilterIgnored, "d/run.log"}}));

  // Forced: staged all the same.
  call.context->filter_bypass = true;
  out = stage("d", "run.log");
  call.context->filter_bypass = false;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->created);
}

// The source folder does not exist, so the rename must fail. The message gives both paths as
// passed in, then a colon and the cause.
TEST_F(StageEntryTest, AFailedRenameSaysWhatWasRenamedAndWhy) {
  auto moved = call.run(rename_working_path(operation, state::PathValue::from_display("gone/a.txt"),
                                            state::PathValue::from_display("b.txt")));
  ASSERT_FALSE(moved);
  const std::string shown = moved.error().display();
  EXPECT_TRUE(shown.starts_with("Unable to rename file system path gone/a.txt to b.txt: ")) << shown;
  // The cause depends on the system, so only its presence is checked: the text must be longer than
  // the fixed part.
  EXPECT_GT(shown.size(), std::string("Unable to rename file system path gone/a.txt to b.txt: ").size())
      << "the provider's failure follows";
}

}  // namespace
}  // namespace vossel::stage
