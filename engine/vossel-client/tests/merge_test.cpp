// A branch merge through the public interface on a real repository: two
// branches diverge from one revision, and merging one into the other
// commits a clean result at once, stops at a conflict that is resolved by
// hand and committed, or is aborted with the working copy restored. Only
// the branch creation and switch, which the public interface does not
// offer, are engine calls.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <functional>

#include "client_fixture.hpp"
#include "sync_wiring.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/switch/branch_switch.hpp"

namespace vossel::client::test {
namespace {

class BranchMerge : public ClientFixture {
 protected:
  fs::path work = dir / "work";

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create_repository(work)); }

  // An engine call of the working copy, on a pool, inside a local context.
  vossel::repository::CallOutcome engine_call(asio::awaitable<vossel::repository::CallOutcome> aw) {
    auto context = std::make_shared<storage::ExecutionContext>();
    context->local_only = true;
    asio::thread_pool pool(2);
    auto future = asio::co_spawn(
        pool, storage::carry_detail::run_with_context<vossel::repository::CallOutcome>(context, std::move(aw)),
        asio::use_future);
    auto outcome = future.get();
    pool.join();
    return outcome;
  }

  void commit_files(const std::map<std::string, std::string>& files, const std::string& message) {
    for (const auto& [name, text] : files) vossel::testing::write_file(work / name, text);
    const Ran staged = run([&](VosselEventCallback cb) {
      return file::stage(local_globals(work), file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    ASSERT_EQ(staged.status, 0) << staged.message();
    const Ran committed = run([&](VosselEventCallback cb) {
      return revision::commit(local_globals(work), revision::VosselRevisionCommitArgs{.message = message}, cb);
    });
    ASSERT_EQ(committed.status, 0) << committed.message();
  }

  // main and "feature" each change on top of one base; the working copy is
  // left on main.
  void diverge(const std::map<std::string, std::string>& on_feature, const std::map<std::string, std::string>& on_main) {
    ASSERT_NO_FATAL_FAILURE(commit_files({{"a.txt", "one\ntwo\nthree\n"}}, "base"));
    auto created = engine_call(vossel::branch::create(vossel::branch::VosselBranchCreateArgs{"feature", "", std::nullopt}, work));
    ASSERT_TRUE(created.ok()) << created.message.value_or("");
    ASSERT_NO_FATAL_FAILURE(commit_files(on_feature, "on feature"));
    vossel::sync::VosselBranchSwitchArgs to_main;
    to_main.branch = "main";
    auto switched = engine_call(branch_switch::switch_branch_call(to_main, work, detail::local_sync_services()));
    ASSERT_TRUE(switched.ok()) << switched.message.value_or("");
    ASSERT_EQ(vossel::testing::read_file(work / "a.txt"), "one\ntwo\nthree\n");
    ASSERT_NO_FATAL_FAILURE(commit_files(on_main, "on main"));
  }

  // Without links on either side a merge over all links is the plain merge.
  Ran merge_feature(std::uint8_t ignore_links = 0) {
    return run([&](VosselEventCallback cb) {
      return branch::merge_start(local_globals(work),
                                 {.branch = "feature", .message = "merge feature", .ignore_links = ignore_links}, cb);
    });
  }
  Ran abort_merge() {
    return run([&](VosselEventCallback cb) {
      return branch::merge_abort(local_globals(work), {.link = "", .ignore_links = 1}, cb);
    });
  }
};

TEST_F(BranchMerge, ACleanMergeCommitsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  const Ran merged = merge_feature();
  ASSERT_EQ(merged.status, 0) << merged.message();
  EXPECT_EQ(merged.count(29), 0u);
  EXPECT_EQ(vossel::testing::read_file(work / "b.txt"), "feature\n");
  EXPECT_EQ(vossel::testing::read_file(work / "c.txt"), "main\n");
  // Committed: nothing is left in progress.
  const Ran aborted = abort_merge();
  EXPECT_NE(aborted.message().find("No merge is in progress"), std::string::npos) << aborted.message();
}

TEST_F(BranchMerge, AConflictResolvedByHandIsCommitted) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  const Ran merged = merge_feature(1);
  ASSERT_EQ(merged.status, 0) << merged.message();
  EXPECT_EQ(merged.count(29), 1u);
  const Ran still_marked = run([&](VosselEventCallback cb) {
    return branch::merge_resolve(local_globals(work), {{(work / "a.txt").string()}}, cb);
  });
  // The engine refuses the whole call while a file holds conflict markers.
  EXPECT_NE(still_marked.status, 0) << "a file with conflict markers is not taken as resolved";
  EXPECT_NE(still_marked.message().find("a.txt"), std::string::npos) << still_marked.message();
  EXPECT_EQ(still_marked.count(42), 0u);
  vossel::testing::write_file(work / "a.txt", "one\nboth\nthree\n");
  const Ran resolved = run([&](VosselEventCallback cb) {
    return branch::merge_resolve(local_globals(work), {{(work / "a.txt").string()}}, cb);
  });
  ASSERT_EQ(resolved.status, 0) << resolved.message();
  EXPECT_EQ(resolved.count(42), 1u);
  ASSERT_NO_FATAL_FAILURE(commit_files({}, "merge feature"));
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "one\nboth\nthree\n");
  const Ran aborted = abort_merge();
  EXPECT_NE(aborted.message().find("No merge is in progress"), std::string::npos) << aborted.message();
}

TEST_F(BranchMerge, AnAbortRestoresTheWorkingCopy) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}, {"b.txt", "feature\n"}},
                                  {{"a.txt", "one\nmain\nthree\n"}}));
  const Ran merged = merge_feature();
  ASSERT_EQ(merged.status, 0) << merged.message();
  EXPECT_TRUE(fs::exists(work / "b.txt"));
  // The pick family leaves a branch merge alone.
  const VosselGlobals g = local_globals(work);
  const revision::VosselRevisionPickPathsArgs paths{{(work / "a.txt").string()}};
  const std::vector<std::function<VosselCall(VosselEventCallback)>> others = {
      [&](auto cb) { return revision::cherry_pick_abort(g, {}, cb); },
      [&](auto cb) { return revision::revert_abort(g, {}, cb); },
      [&](auto cb) { return revision::cherry_pick_resolve(g, paths, cb); },
      [&](auto cb) { return revision::revert_resolve_theirs(g, paths, cb); },
  };
  for (const auto& other : others) {
    const Ran refused = run(other);
    EXPECT_NE(refused.message().find("Invalid merge type"), std::string::npos) << refused.message();
  }
  EXPECT_TRUE(fs::exists(work / "b.txt"));
  const Ran aborted = abort_merge();
  ASSERT_EQ(aborted.status, 0) << aborted.message();
  EXPECT_EQ(aborted.count(17), 1u);
  EXPECT_EQ(aborted.count(18), 1u);
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "one\nmain\nthree\n");
  EXPECT_FALSE(fs::exists(work / "b.txt"));
  const Ran again = abort_merge();
  EXPECT_NE(again.message().find("No merge is in progress"), std::string::npos) << again.message();
}

}  // namespace
}  // namespace vossel::client::test
