// Marking working-tree paths dirty on a staged state against its revision:
// the marks each kind of change leaves, the counts, and what is left alone.

#include "dirty_fixture.hpp"
#include "vossel/dirty/dirty_marks.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::dirty::test {
namespace {

namespace nf = node_flags;

// The marks a user's move leaves on the moved node.
NodeFlagUpdate moved_marks() {
  NodeFlagUpdate update;
  update.dirty_mode = NodeFlagUpdate::ApplyDirty;
  update.dirty_bits = nf::DirtyMove;
  return update;
}

struct MarkCase {
  const char* name;
  std::vector<std::string> revision;                // committed (and written) paths
  std::function<void(DirtyFixture&)> change;        // the working-copy change
  std::vector<std::string_view> dirty;              // paths handed to the run
  std::vector<std::pair<std::string, int>> expect;  // path -> marks (-1: no node)
  std::uint64_t modified = 0, added = 0, deleted = 0, unmarkable = 0;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class DirtyMarks : public DirtyFixture, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(DirtyMarks, LeavesTheMarksOfTheChange) {
  const MarkCase& c = GetParam();
  const Hash32 revision_id = commit(c.revision);
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  if (c.change) c.change(*this);
  std::vector<PathValue> list;
  for (auto p : c.dirty) list.push_back(PathValue::from_display(p));
  auto run = counted(staged, revision, list);
  for (const auto& [path, marks] : c.expect) EXPECT_EQ(marks_at(*staged, path), marks) << path;
  EXPECT_EQ(run->modified.load(), c.modified);
  EXPECT_EQ(run->added.load(), c.added);
  EXPECT_EQ(run->deleted.load(), c.deleted);
  EXPECT_EQ(run->unmarkable.load(), c.unmarkable);
}

const MarkCase kMarkCases[] = {
    {"ModifiedFileEvenWithSameContent", {"a.txt", "b.txt"}, nullptr, {"a.txt"},
     {{"a.txt", nf::DirtyModify}, {"b.txt", 0}}, 1, 0, 0, 0},
    {"DeletedFile", {"d/a.txt", "d/b.txt"}, [](DirtyFixture& f) { fs::remove(f.work / "d/a.txt"); }, {"d/a.txt"},
     {{"d/a.txt", nf::DirtyDelete}, {"d", nf::Dirty}, {"d/b.txt", 0}}, 0, 0, 1, 0},
    {"DeletedFolderMarksEveryDescendant", {"d/a.txt", "d/e/b.txt", "k.txt"},
     [](DirtyFixture& f) { fs::remove_all(f.work / "d"); }, {"d"},
     {{"d", nf::DirtyDelete}, {"d/a.txt", nf::DirtyDelete}, {"d/e", nf::DirtyDelete}, {"d/e/b.txt", nf::DirtyDelete}},
     0, 0, 4, 0},
    {"NewFileCreatesItsParents", {"k.txt"}, [](DirtyFixture& f) { f.write_file("x/y/z.txt", "new"); }, {"x/y/z.txt"},
     {{"x", nf::DirtyAdd}, {"x/y", nf::DirtyAdd}, {"x/y/z.txt", nf::DirtyAdd}}, 0, 1, 0, 0},
    {"NewFolderWithItsFiles", {"k.txt"},
     [](DirtyFixture& f) {
       for (auto n : {"n/1", "n/2", "n/3"}) f.write_file(n, n);
     },
     {"n"}, {{"n", nf::DirtyAdd}, {"n/1", nf::DirtyAdd}, {"n/2", nf::DirtyAdd}, {"n/3", nf::DirtyAdd}}, 0, 4, 0, 0},
    {"NewFileBelowAFileIsUnmarkable", {"a.txt"},
     [](DirtyFixture& f) {
       fs::remove(f.work / "a.txt");
       f.write_file("a.txt/b", "b");
     },
     {"a.txt/b"}, {{"a.txt", 0}, {"a.txt/b", -1}}, 0, 0, 0, 1},
    {"FolderWalkMarksTheGoneAndThePresent", {"d/a.txt", "d/b.txt", "d/c.txt"},
     [](DirtyFixture& f) { fs::remove(f.work / "d/b.txt"); }, {"d"},
     {{"d/a.txt", nf::DirtyModify}, {"d/b.txt", nf::DirtyDelete}, {"d/c.txt", nf::DirtyModify}}, 2, 0, 1, 0},
    {"LetterCaseRenameInAFolderIsNoDelete", {"d/a.txt"},
     [](DirtyFixture& f) { fs::rename(f.work / "d/a.txt", f.work / "d/A.TXT"); }, {"d"},
     {{"d/a.txt", nf::DirtyModify}}, 1, 0, 0, 0},
    {"EngineFoldersInsideFoldersAreSkipped", {"d/a.txt"},
     [](DirtyFixture& f) {
       f.write_file("d/.VOSSEL/x", "x");
       f.write_file("d/vossel~2/y", "y");
       f.write_file("d/.vosselx", "z");
     },
     {"d"}, {{"d/.vossel", -1}, {"d/vossel~2", -1}, {"d/.vosselx", nf::DirtyAdd}}, 1, 1, 0, 0},
    {"FileBecameFolder", {"a"},
     [](DirtyFixture& f) {
       fs::remove(f.work / "a");
       f.write_file("a/b", "b");
     },
     {"a"}, {{"a", nf::DirtyModify}, {"a/b", -1}}, 1, 0, 0, 0},
    {"UnchangedRevisionTreePathGoneFromBoth", {"k.txt"}, nullptr, {"never/there"}, {{"never", -1}}, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, DirtyMarks, ::testing::ValuesIn(kMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirtyFixture, ARevertedAddIsDiscardedAndItsTracesCleared) {
  const Hash32 revision_id = commit({"k.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  write_file("x/new.txt", "n");
  ASSERT_EQ(counted(staged, revision, paths({"x/new.txt"}))->added.load(), 1u);
  ASSERT_EQ(marks_at(*staged, "x"), nf::DirtyAdd);
  fs::remove_all(work / "x");
  auto second = counted(staged, revision, paths({"x/new.txt"}));
  EXPECT_EQ(second->deleted.load(), 1u);
  EXPECT_EQ(marks_at(*staged, "x/new.txt"), -1);
  // The created folder keeps its own add; no dirty child is left below it.
  auto x = node_at(*staged, "x");
  ASSERT_TRUE(x);
  EXPECT_TRUE(is_no_node(run(read_state_node(*staged, *access, *x)).value().child));
}

// An added file replaced by a folder is still no file of the revision: the
// add is not turned into a modification.
TEST_F(DirtyFixture, AnAddedFileThatBecameAFolderStaysAnAdd) {
  const Hash32 revision_id = commit({"k.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  write_file("f", "new");
  ASSERT_EQ(counted(staged, revision, paths({"f"}))->added.load(), 1u);
  fs::remove(work / "f");
  write_file("f/g", "g");
  auto ran = counted(staged, revision, paths({"f"}));
  EXPECT_EQ(marks_at(*staged, "f"), nf::DirtyAdd);
  EXPECT_EQ(marks_at(*staged, "f/g"), -1);
  EXPECT_EQ(ran->total(), 0u);
}

// The walk below a deleted folder is bound by the view alone: ignore rules do
// not hide nodes the trees hold, and what lies outside the view keeps its marks.
TEST_F(DirtyFixture, ADeletedFolderIsWalkedWithinTheView) {
  auto ignore = filter::parse_path_filter("*.tmp\n", "ignore");
  auto view = filter::parse_path_filter("d/out/\n", "view");
  ASSERT_TRUE(ignore && view);
  filter->ignore = std::move(*ignore);
  filter->view = std::move(*view);
  const Hash32 revision_id = commit({"d/a.txt", "d/b.tmp", "d/out/o.txt", "d/out/p/q.txt", "k.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  fs::remove_all(work / "d");
  auto ran = counted(staged, revision, paths({"d"}));
  for (auto inside : {"d", "d/a.txt", "d/b.tmp"}) EXPECT_EQ(marks_at(*staged, inside), nf::DirtyDelete) << inside;
  for (auto outside : {"d/out", "d/out/o.txt", "d/out/p", "d/out/p/q.txt"}) EXPECT_EQ(marks_at(*staged, outside), 0) << outside;
  EXPECT_EQ(ran->deleted.load(), 3u);
}

// A revision child whose stored name cannot be read is damage, not a child the
// working folder may lack: the run fails instead of leaving it unmarked.
TEST_F(DirtyFixture, AGoneChildWithADamagedNameFailsTheFolderWalk) {
  const Hash32 revision_id = commit({"d/a.txt", "d/b.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  fs::remove(work / "d/b.txt");
  const NodeId b = *node_at(*revision, "d/b.txt");
  auto block = run(get_state_node_block_with_names(*revision, *access, block_index_of(b)));
  ASSERT_TRUE(block) << block.error().display();
  {
    std::unique_lock guard((*block)->lock);
    Node damaged = (*block)->content.image.node(slot_of(b));
    damaged.name_offset = static_cast<std::uint32_t>((*block)->content.names.size());
    (*block)->content.image.set_node(slot_of(b), damaged);
  }
  auto stored = dirty(staged, revision, paths({"d"}));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(has_context(stored.error(), "Failed to get child name")) << describe(stored.error());
  EXPECT_EQ(marks_at(*staged, "d/b.txt"), 0);
}

TEST_F(DirtyFixture, ASecondDeleteRunCountsNothing) {
  const Hash32 revision_id = commit({"d/a.txt", "d/b.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  fs::remove_all(work / "d");
  EXPECT_EQ(counted(staged, revision, paths({"d"}))->deleted.load(), 3u);
  EXPECT_EQ(counted(staged, revision, paths({"d"}))->deleted.load(), 0u);
}

TEST_F(DirtyFixture, TheFirstUnmarkablePathNamesTheFileInTheWay) {
  const Hash32 revision_id = commit({"a.txt", "b.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  for (auto n : {"a.txt", "b.txt"}) {
    fs::remove(work / n);
    write_file(std::string(n) + "/q/r", "x");
  }
  vossel::testing::LogCapture log(base::kLogTrace, kDirtyLogTarget);
  auto ran = counted(staged, revision, paths({"a.txt/q/r", "b.txt/q/r", "b.txt/q"}));
  EXPECT_EQ(ran->unmarkable.load(), 3u);
  EXPECT_EQ(ran->first_message(), "Cannot mark a.txt/q/r dirty: a.txt is not a directory");
  EXPECT_TRUE(log.contains(4, "Cannot mark a.txt/q/r dirty: a.txt is not a directory; 2 more paths through a node "
                              "that is not a directory are not marked"));
  // With logging off no line is handed on, this one included.
  vossel::testing::LogCapture quiet(base::kLogTrace, kDirtyLogTarget);
  base::set_max_log_level(base::kLogOff);
  EXPECT_EQ(counted(open(revision_id), revision, paths({"a.txt/q/r"}))->unmarkable.load(), 1u);
  EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(DirtyFixture, CompareFirstMarksOnlyFilesThatDiffer) {
  const Hash32 revision_id = commit({"same.txt", "diff.txt", "grown.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  write_file("grown.txt", "longer content than before");
  auto probe = std::make_shared<state_data::FileProbe>();
  std::atomic<int> compared{0};
  probe->compare = [&](const Node&, const PathValue& path) -> asio::awaitable<StateResult<state_data::ContentComparison>> {
    ++compared;
    co_return path::path_ref_as_str(path) == "same.txt" ? state_data::ContentComparison::Equal
                                                        : state_data::ContentComparison::Different;
  };
  auto w = std::make_shared<DirtyWorkingCopy>(*working);
  w->probe = probe;
  working = w;
  auto stored = dirty(staged, revision, paths({"same.txt", "diff.txt", "grown.txt"}), true);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(marks_at(*staged, "same.txt"), 0);
  EXPECT_EQ(marks_at(*staged, "diff.txt"), nf::DirtyModify);
  EXPECT_EQ(marks_at(*staged, "grown.txt"), nf::DirtyModify);
  EXPECT_EQ(compared.load(), 2);  // a size change is decided without reading
}

// A file without any permission bits is not executable (its owner bit is clear), so a
// committed executable with the same content is still a change.
TEST_F(DirtyFixture, AFileWithoutPermissionBitsIsNotExecutable) {
  const Hash32 revision_id = commit({"run.sh"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  fs::permissions(work / "run.sh", fs::perms::none);
  auto probe = std::make_shared<state_data::FileProbe>();
  probe->compare = [](const Node&, const PathValue&) -> asio::awaitable<StateResult<state_data::ContentComparison>> {
    co_return state_data::ContentComparison::Equal;
  };
  auto w = std::make_shared<DirtyWorkingCopy>(*working);
  w->probe = probe;
  working = w;
  auto stored = dirty(staged, revision, paths({"run.sh"}), true);
  fs::permissions(work / "run.sh", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(marks_at(*staged, "run.sh"), nf::DirtyModify);
}

TEST_F(DirtyFixture, PathsBelowALayerTargetAreLeftAlone) {
  const Hash32 revision_id = commit({"art/a.png", "k.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  fs::remove(work / "art/a.png");
  auto stored = dirty(staged, revision, paths({"art/a.png", "art"}), false, {"art"});
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, revision_id);  // nothing dirtied, nothing stored
  EXPECT_EQ(marks_at(*staged, "art/a.png"), 0);
}

TEST_F(DirtyFixture, AFileTheStagedTreeMovedHereIsMarkedMovedAndModified) {
  const Hash32 revision_id = commit({"a.txt", "d/"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  const NodeId a = *node_at(*staged, "a.txt");
  const NodeId d = *node_at(*staged, "d");
  ASSERT_TRUE(run(relocate_node(*staged, *access, a, d, "a.txt", moved_marks())));
  fs::rename(work / "a.txt", work / "d/a.txt");
  auto ran = counted(staged, revision, paths({"d/a.txt"}));
  EXPECT_EQ(marks_at(*staged, "d/a.txt"), kMovedModified);
  EXPECT_EQ(ran->modified.load(), 1u);
}

// A folder added where the revision's folder of that name was moved away is
// walked as new: its entries are added below it and the moved nodes keep
// their marks.
TEST_F(DirtyFixture, AFolderAddedInPlaceOfAMovedOneIsWalkedAsNew) {
  const Hash32 revision_id = commit({"x/a.txt", "k.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  ASSERT_TRUE(run(relocate_node(*staged, *access, *node_at(*staged, "x"), ROOT_NODE, "y", moved_marks())));
  fs::rename(work / "x", work / "y");
  write_file("x/new.txt", "n");
  ASSERT_EQ(counted(staged, revision, paths({"x/new.txt"}))->added.load(), 1u);
  ASSERT_EQ(marks_at(*staged, "x"), nf::DirtyAdd);
  const int moved_file = marks_at(*staged, "y/a.txt");
  write_file("x/a.txt", "another a");
  auto ran = counted(staged, revision, paths({"x"}));
  EXPECT_EQ(marks_at(*staged, "x/a.txt"), nf::DirtyAdd);
  EXPECT_EQ(marks_at(*staged, "y/a.txt"), moved_file);
  EXPECT_EQ(ran->added.load(), 1u);
  EXPECT_EQ(ran->modified.load(), 0u);
}

// The revision's node moved elsewhere in the staged tree is not what its old
// path holds: a gone or re-created file there must not mark the moved node.
TEST_F(DirtyFixture, ANodeMovedAwayTakesNoMarksFromItsOldPath) {
  const Hash32 revision_id = commit({"s/a.txt", "d/"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  ASSERT_TRUE(run(relocate_node(*staged, *access, *node_at(*staged, "s/a.txt"), *node_at(*staged, "d"), "a.txt", moved_marks())));
  fs::rename(work / "s/a.txt", work / "d/a.txt");

  auto gone = counted(staged, revision, paths({"s/a.txt"}));
  EXPECT_EQ(marks_at(*staged, "d/a.txt"), nf::DirtyMove);
  EXPECT_EQ(gone->deleted.load(), 0u);

  write_file("s/a.txt", "re-created");
  auto again = counted(staged, revision, paths({"s"}));
  EXPECT_EQ(marks_at(*staged, "s/a.txt"), nf::DirtyAdd);
  EXPECT_EQ(marks_at(*staged, "d/a.txt"), nf::DirtyMove);
  EXPECT_EQ(again->added.load(), 1u);
  EXPECT_EQ(again->modified.load(), 0u);
}

// A revision node that the staged tree discarded is no node of it at its
// path, even where its slot was handed out again: the path is decided as
// one the staged tree does not hold.
struct DiscardedCase {
  const char* name;
  bool back_in_working_copy;  // the file is written again
  bool slot_taken;            // a new folder takes the freed slot first
};

void PrintTo(const DiscardedCase& c, std::ostream* os) { *os << c.name; }

class DiscardedFromTheStagedTree : public DirtyFixture, public ::testing::WithParamInterface<DiscardedCase> {};

TEST_P(DiscardedFromTheStagedTree, MarksNoOtherNode) {
  const DiscardedCase& c = GetParam();
  const Hash32 revision_id = commit({"d/a.txt", "k.txt"});
  SharedState revision = open(revision_id);
  SharedState staged = open(revision_id);
  const NodeId a = *node_at(*staged, "d/a.txt");
  ASSERT_TRUE(run(discard_state_node(*staged, *access, a, {})));
  fs::remove(work / "d/a.txt");
  if (c.slot_taken) {
    write_file("n/x.txt", "x");
    ASSERT_EQ(counted(staged, revision, paths({"n"}))->added.load(), 2u);
    ASSERT_EQ(node_at(*staged, "n"), a);
  }
  if (c.back_in_working_copy) write_file("d/a.txt", "back");
  std::vector<PathValue> list = paths({"d/a.txt"});
  std::vector<PathValue> copy = list;
  auto ran = run(run_dirty_paths(working, DirtyStateTarget{access, true, staged, revision}, list, copy, PathValue{},
                                 {}, false));
  ASSERT_TRUE(ran) << describe(ran.error());
  EXPECT_EQ(marks_at(*staged, "d/a.txt"), c.back_in_working_copy ? nf::DirtyAdd : -1);
  EXPECT_EQ((*ran)->added.load(), c.back_in_working_copy ? 1u : 0u);
  EXPECT_EQ((*ran)->deleted.load(), 0u);
  EXPECT_EQ((*ran)->modified.load(), 0u);
  if (c.slot_taken) {
    for (auto added : {"n", "n/x.txt"}) EXPECT_EQ(marks_at(*staged, added), nf::DirtyAdd) << added;
  }
}

const DiscardedCase kDiscardedCases[] = {
    {"GoneFromTheWorkingCopy", false, false},
    {"BackInTheWorkingCopy", true, false},
    {"GoneWithItsSlotTaken", false, true},
    {"BackWithItsSlotTaken", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DiscardedFromTheStagedTree, ::testing::ValuesIn(kDiscardedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A working name that is not UTF-8 is neither marked nor reported as a path:
// the folder walk fails, in a new folder as in a held one, ignored or not.
TEST_F(DirtyFixture, AWorkingNameThatIsNotTextFailsTheFolderWalk) {
  auto ignore = filter::parse_path_filter("*.tmp\n", "ignore");
  ASSERT_TRUE(ignore);
  filter->ignore = std::move(*ignore);
  for (const char* name : {"new/b\xff.txt", "held/b\xff.txt", "new/b\xff.tmp"}) {
    const Hash32 revision_id = commit({"held/a.txt"});
    SharedState revision = open(revision_id);
    SharedState staged = open(revision_id);
    write_file(name, "x");
    const std::string folder = std::string(name).substr(0, std::string_view(name).find('/'));
    auto stored = dirty(staged, revision, paths({folder}));
    ASSERT_FALSE(stored) << folder;
    EXPECT_TRUE(has_context(stored.error(), "Failed to read directory entry")) << describe(stored.error());
    EXPECT_TRUE(has_context(stored.error(), "A directory entry names what is not text")) << describe(stored.error());
    fs::remove_all(work / folder);
  }
}

}  // namespace
}  // namespace vossel::dirty::test
