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

}  // namespace
}  // namespace vossel::unstage::test
