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

// A path behind a link lies in the working copy below the link's folder;
// the view judges it there as it judges the repository's own paths, whether
// it is named, reached through the link or through the root.
TEST_F(UnstageFilterTest, TheViewKeepsAPathBehindALinkStaged) {
  const state::RepositoryId linked_id{0x4B, 0x49, 0x4E};
  ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto pin = co_await file::test::store_linked_revision(*repo, linked_id, "x content");
    co_return pin && co_await file::test::commit_link_tree(*repo, linked_id, *pin);
  }));
  scan::test::put(work / "lib/x", "x content");
  scan::test::age(work / "lib/x");
  scan::test::put(work / "lib/y", "new y");
  scan::test::put(work / "lib/z", "new z");
  ASSERT_EQ(stage_paths({"lib/y", "lib/z"}).code, 0);
  std::ofstream(work / ".vossel/view", std::ios::binary) << "/lib/z\n";
  const auto linked_flags = [&](const std::string& path) -> std::optional<std::uint16_t> {
    const auto link = staged_node("lib");
    if (!link) return std::nullopt;
    return node_flags_in(linked_id, state::linked_state_of(*link).address, path);
  };

  for (const std::vector<std::string>& requested :
       {std::vector<std::string>{"lib/y", "lib/z"}, std::vector<std::string>{"lib"}, std::vector<std::string>{""}}) {
    const std::string name = ::testing::PrintToString(requested);
    const CallResult restaged = stage_paths({"lib/y"});
    ASSERT_EQ(restaged.code, 0) << name << " " << restaged.message;
    call.events();  // drop what the setup sent

    file::VosselFileUnstageArgs args;
    for (const auto& p : requested) args.paths.push_back(p.empty() ? work.string() : (work / p).string());
    const CallResult result = file::test::take_record(call.run(file::unstage(work, std::move(args))));
    ASSERT_EQ(result.code, 0) << name << " " << result.message;

    std::vector<std::uint8_t> decisions;
    for (const auto& e : call.events())
      if (auto p = e.payload_as<storage::PathStateEvent>();
          p && e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::PathState) && p->path.view() == "lib/z")
        decisions.push_back(p->state);
    EXPECT_EQ(decisions, std::vector<std::uint8_t>{1}) << name << ": outside the view";
    const auto y = linked_flags("y");
    const auto z = linked_flags("z");
    ASSERT_TRUE(y && z) << name;
    EXPECT_EQ(*y & nf::Staged, 0) << name;
    EXPECT_EQ(*y & nf::DirtyAdd, nf::DirtyAdd) << name;
    EXPECT_EQ(*z & nf::StagedAdd, nf::StagedAdd) << name << ": left out by the view";
  }
}

}  // namespace
}  // namespace vossel::unstage::test
