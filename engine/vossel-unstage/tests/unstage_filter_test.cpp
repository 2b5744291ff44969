#include <gtest/gtest.h>

#include <fstream>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/unstage_call.hpp"

namespace vossel::unstage::test {
namespace {

namespace nf = state::node_flags;
using file::test::CallResult;
using file::test::StageTreeFixture;

class UnstageFilterTest : public StageTreeFixture {};

// A path named below a folder the view leaves out is judged with that
// folder's decision: an unforced unstage reports it as outside the view and
// leaves it staged.
TEST_F(UnstageFilterTest, APathBelowAFolderTheViewLeavesOutStaysStaged) {
  commit({{"out/"}, {"out/x", "committed"}, {"in.txt", "in"}});
  std::ofstream(work / ".vossel/view", std::ios::binary) << "/out\n";
  scan::test::put(work / "out/x", "changed");
  call.context->filter_bypass = true;
  const CallResult staged = stage_paths({"out/x"});
  call.context->filter_bypass = false;
  ASSERT_EQ(staged.code, 0) << staged.message;
  ASSERT_TRUE(staged_flags("out/x"));
  ASSERT_NE(*staged_flags("out/x") & nf::Staged, 0);
  call.events();  // drop what the setup sent

  file::VosselFileUnstageArgs args{{(work / "out/x").string()}};
  const CallResult result = file::test::take_record(call.run(file::unstage(work, std::move(args))));
  ASSERT_EQ(result.code, 0) << result.message;

  std::vector<std::uint8_t> decisions;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<storage::PathStateEvent>();
        p && e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::PathState) && p->path.view() == "out/x")
      decisions.push_back(p->state);
  EXPECT_EQ(decisions, std::vector<std::uint8_t>{1}) << "outside the view";
  ASSERT_TRUE(staged_flags("out/x"));
  EXPECT_NE(*staged_flags("out/x") & nf::Staged, 0);
}

// Inside an added folder only the view keeps a staged add staged: a file
// the ignore rules leave out was staged on purpose and is unstaged with it.
TEST_F(UnstageFilterTest, AnAddedFolderKeepsOnlyWhatTheViewLeavesOut) {
  commit({{"keep", "k"}});
  scan::test::put(work / ".vosselignore", "*.log\n");
  scan::test::put(work / "n/a", "1");
  scan::test::put(work / "n/i.log", "2");
  scan::test::put(work / "n/v", "3");
  call.context->filter_bypass = true;
  const CallResult staged = stage_paths({"n"});
  call.context->filter_bypass = false;
  ASSERT_EQ(staged.code, 0) << staged.message;
  for (const char* path : {"n/a", "n/i.log", "n/v"}) {
    ASSERT_TRUE(staged_flags(path)) << path;
    ASSERT_NE(*staged_flags(path) & nf::Staged, 0) << path;
  }
  std::ofstream(work / ".vossel/view", std::ios::binary) << "/n/v\n";

  file::VosselFileUnstageArgs args{{(work / "n").string()}};
  const CallResult result = file::test::take_record(call.run(file::unstage(work, std::move(args))));
  ASSERT_EQ(result.code, 0) << result.message;

  for (const char* path : {"n/a", "n/i.log"}) {
    ASSERT_TRUE(staged_flags(path)) << path;
    EXPECT_EQ(*staged_flags(path) & nf::Staged, 0) << path;
    EXPECT_EQ(*staged_flags(path) & nf::DirtyAdd, nf::DirtyAdd) << path;
  }
  ASSERT_TRUE(staged_flags("n/v"));
  EXPECT_NE(*staged_flags("n/v") & nf::Staged, 0) << "left out by the view";
}

}  // namespace
}  // namespace vossel::unstage::test
