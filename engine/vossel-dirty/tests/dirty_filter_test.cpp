// The repository filter in dirty marking: ignore rules never hide a path the
// trees hold, view rules always do, and the call's filter switch takes the
// ignore rules out.

#include "dirty_fixture.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/dirty/staged_carry.hpp"
#include "vossel/state/dirty_walk.hpp"

namespace vossel::dirty::test {
namespace {

namespace nf = node_flags;
using Events = std::vector<std::pair<int, std::string>>;

class DirtyFilterTest : public DirtyFixture {
 public:
  Hash32 revision_id{};
  SharedState revision, staged;

  void SetUp() override {
    auto ignore = filter::parse_path_filter("*.tmp\n", "ignore");
    auto view = filter::parse_path_filter("outside/\n", "view");
    ASSERT_TRUE(ignore && view);
    filter->ignore = std::move(*ignore);
    filter->view = std::move(*view);
    revision_id = commit({"tracked.tmp", "gone.tmp", "k.txt", "outside/o.txt"});
    revision = open(revision_id);
    staged = open(revision_id);
    write_file("new.tmp", "untracked");
    write_file("outside/p.txt", "new outside the view");
    fs::remove(work / "gone.tmp");
  }
  Events events() { return state::test::path_events(call.events()); }
  // The dirty paths the staged state records, through the same filter.
  std::vector<std::string> collected(std::optional<DirtyWalkContext> through = std::nullopt) {
    DirtyWalkContext context;
    context.filter = diff::make_state_filter(filter);
    if (through) context = *through;
    PathPair root;
    DirtyPathList list;
    auto walked = run(collect_dirty_paths(*staged, *access, context, root, list, ROOT_NODE, {}));
    EXPECT_TRUE(walked);
    std::vector<std::string> out;
    for (const auto& p : list.paths) out.emplace_back(path::path_ref_as_str(p));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DirtyFilterTest, SinglePathsFollowTheRules) {
  auto ran = counted(staged, revision, paths({"new.tmp", "tracked.tmp", "gone.tmp", "outside/p.txt", "outside/o.txt"}));
  EXPECT_EQ(marks_at(*staged, "new.tmp"), -1);
  EXPECT_EQ(marks_at(*staged, "tracked.tmp"), nf::DirtyModify);
  EXPECT_EQ(marks_at(*staged, "gone.tmp"), nf::DirtyDelete);
  EXPECT_EQ(marks_at(*staged, "outside/p.txt"), -1);
  EXPECT_EQ(marks_at(*staged, "outside/o.txt"), 0);
  EXPECT_EQ(events(), (Events{{0, "new.tmp"}, {1, "outside/p.txt"}, {1, "outside/o.txt"}}));
  EXPECT_EQ(ran->total(), 2u);
}

TEST_F(DirtyFilterTest, AFolderWalkReportsWhatItLeavesOut) {
  auto ran = counted(staged, revision, paths({""}));
  EXPECT_EQ(marks_at(*staged, "new.tmp"), -1);
  EXPECT_EQ(marks_at(*staged, "tracked.tmp"), nf::DirtyModify);
  EXPECT_EQ(marks_at(*staged, "k.txt"), nf::DirtyModify);
  EXPECT_EQ(marks_at(*staged, "gone.tmp"), nf::DirtyDelete);
  EXPECT_EQ(marks_at(*staged, "outside"), 0);
  EXPECT_EQ(marks_at(*staged, "outside/o.txt"), 0);
  Events seen = events();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Events{{0, "new.tmp"}, {1, "outside"}}));
  EXPECT_EQ(ran->deleted.load(), 1u);
  // Collected back: ignored paths the revision holds are listed.
  EXPECT_EQ(collected(), (std::vector<std::string>{"gone.tmp", "k.txt", "tracked.tmp"}));
}

TEST_F(DirtyFilterTest, TheFilterSwitchTakesTheIgnoreRulesOut) {
  call.context->filter_bypass = true;
  fs::remove(work / "outside/o.txt");
  counted(staged, revision, paths({"new.tmp", "gone.tmp", "outside/o.txt"}));
  EXPECT_EQ(marks_at(*staged, "new.tmp"), nf::DirtyAdd);
  EXPECT_EQ(marks_at(*staged, "gone.tmp"), nf::DirtyDelete);
  EXPECT_EQ(marks_at(*staged, "outside/o.txt"), 0);
  EXPECT_EQ(events(), (Events{{1, "outside/o.txt"}}));
  // An ignored add is not listed back once the switch is off again.
  call.context->filter_bypass = false;
  EXPECT_EQ(collected(), (std::vector<std::string>{"gone.tmp"}));
}


// A folder-only rule holds back a folder and what is below it, never a file
// of that name.
TEST_F(DirtyFilterTest, FolderOnlyRulesLeaveFilesOfThatNameAlone) {
  filter::add_exclusion_rule(filter->ignore, "build/");
  filter::add_exclusion_rule(filter->view, "k.txt/");
  write_file("build", "a file, not a folder");
  write_file("k.txt", "changed");
  write_file("build.d/build/x.o", "below an ignored folder");
  counted(staged, revision, paths({"build", "k.txt", "build.d/build/x.o"}));
  const struct {
    const char* path;
    int marks;
  } cases[] = {
      {"build", nf::DirtyAdd},     // untracked file, ignore rule for folders
      {"k.txt", nf::DirtyModify},  // tracked file, view rule for folders
      {"build.d/build/x.o", -1},   // below a folder the ignore rule holds back
  };
  for (const auto& c : cases) EXPECT_EQ(marks_at(*staged, c.path), c.marks) << c.path;
  EXPECT_EQ(events(), (Events{{0, "build.d/build/x.o"}}));
}

// The staged carry collects what it carries under the working copy's filter,
// as marking would: an ignored add left from a forced marking stays behind.
TEST_F(DirtyFilterTest, TheStagedCarryCollectsUnderTheWorkingCopysFilter) {
  call.context->filter_bypass = true;
  counted(staged, revision, paths({"new.tmp", "k.txt"}));
  call.context->filter_bypass = false;
  ASSERT_EQ(marks_at(*staged, "new.tmp"), nf::DirtyAdd);
  const StagedCarryRepository carry{access, working, {}, {}};
  EXPECT_EQ(collected(working_copy_rebase_context(carry).walk), (std::vector<std::string>{"k.txt"}));
}

}  // namespace
}  // namespace vossel::dirty::test
