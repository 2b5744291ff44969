// A branch merge through the public interface on a real repository: two
// branches diverge from one revision, and merging one into the other
// commits a clean result at once, stops at a conflict that is resolved by
// hand and committed, or is aborted with the working copy restored.

#include <functional>
#include <map>

#include "client_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

class BranchMerge : public ClientFixture {
 protected:
  fs::path work = dir / "work";

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create_repository(work)); }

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
    const Ran created = run([&](VosselEventCallback cb) {
      return branch::create(local_globals(work), branch::VosselBranchCreateArgs{.branch = "feature"}, cb);
    });
    ASSERT_EQ(created.status, 0) << created.message();
    ASSERT_NO_FATAL_FAILURE(commit_files(on_feature, "on feature"));
    const Ran switched = run([&](VosselEventCallback cb) {
      return branch::switch_branch(local_globals(work), branch::VosselBranchSwitchArgs{.branch = "main"}, cb);
    });
    ASSERT_EQ(switched.status, 0) << switched.message();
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
  // Each call's log line names its own argument record.
  const std::string listed = " { paths: [\"" + (work / "a.txt").string() + "\"] }";
  const std::vector<std::pair<std::string, std::function<VosselCall(VosselEventCallback)>>> others = {
      {"VosselRevisionCherryPickAbortArgs", [&](auto cb) { return revision::cherry_pick_abort(g, {}, cb); }},
      {"VosselRevisionRevertAbortArgs", [&](auto cb) { return revision::revert_abort(g, {}, cb); }},
      {"VosselRevisionCherryPickResolveArgs" + listed,
       [&](auto cb) { return revision::cherry_pick_resolve(g, paths, cb); }},
      {"VosselRevisionRevertResolveTheirsArgs" + listed,
       [&](auto cb) { return revision::revert_resolve_theirs(g, paths, cb); }},
  };
  for (const auto& [arguments, other] : others) {
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
    const Ran refused = run(other);
    EXPECT_NE(refused.message().find("Invalid merge type"), std::string::npos) << refused.message();
    bool logged = false;
    for (const auto& line : logs.lines()) logged = logged || line.message == "Command arguments: " + arguments;
    EXPECT_TRUE(logged) << arguments;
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

// The per-link message map is built as a commit builds it: bad paths are
// refused with their context, unequal lengths only drop the messages, and
// messages without a linked repository are a refusal of the arguments.
TEST_F(BranchMerge, PerLinkMessagesAreBuiltAsACommitBuildsThem) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  const auto start = [&](std::uint8_t ignore_links, std::vector<std::string> link_paths,
                         std::vector<std::string> link_messages) {
    return run([&](VosselEventCallback cb) {
      return branch::merge_start(local_globals(work),
                                 {.branch = "feature",
                                  .message = "merge feature",
                                  .ignore_links = ignore_links,
                                  .link_paths = link_paths,
                                  .link_messages = link_messages},
                                 cb);
    });
  };
  const Ran without_links = start(1, {"lib"}, {"for lib"});
  EXPECT_EQ(without_links.status, 3);
  EXPECT_EQ(without_links.message(),
            "invalid arguments: Per-link messages need a merge that includes linked repositories");
  for (const std::string bad : {"/lib", "lib//x", "./lib", ""}) {
    const Ran refused = start(1, {bad}, {"for lib"});
    EXPECT_NE(refused.status, 0) << bad;
    bool context = false;
    for (const auto& frame : refused.completion().trace) context |= frame.message == "Invalid link message path";
    EXPECT_TRUE(context) << "'" << bad << "': " << refused.message();
  }
  EXPECT_FALSE(fs::exists(work / "b.txt")) << "a refused merge wrote the merged branch's file";
  const Ran mismatched = start(1, {"lib", "other"}, {"for lib"});
  ASSERT_EQ(mismatched.status, 0) << mismatched.message();
  EXPECT_EQ(vossel::testing::read_file(work / "b.txt"), "feature\n");
}

// Mine and theirs of the pick family check the merge kind inside their side
// step: the refusal carries the merge-state frame and the entry's context.
TEST_F(BranchMerge, PickSidesKeepTheirContextsOnAnotherOrNoMerge) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  const Ran merged = merge_feature(1);
  ASSERT_EQ(merged.status, 0) << merged.message();
  ASSERT_EQ(merged.count(29), 1u);
  const std::string conflicted = vossel::testing::read_file(work / "a.txt");
  const VosselGlobals g = local_globals(work);
  const revision::VosselRevisionPickPathsArgs paths{{(work / "a.txt").string()}};
  struct Side {
    std::string context;
    std::function<VosselCall(VosselEventCallback)> start;
  };
  const std::vector<Side> sides = {
      {"resolving cherry-pick with mine", [&](auto cb) { return revision::cherry_pick_resolve_mine(g, paths, cb); }},
      {"resolving cherry-pick with theirs",
       [&](auto cb) { return revision::cherry_pick_resolve_theirs(g, paths, cb); }},
      {"resolving revert with mine", [&](auto cb) { return revision::revert_resolve_mine(g, paths, cb); }},
      {"resolving revert with theirs", [&](auto cb) { return revision::revert_resolve_theirs(g, paths, cb); }},
  };
  const auto frame_texts = [](const Ran& ran) {
    std::vector<std::string> texts;
    for (const auto& frame : ran.completion().trace)
      if (!frame.message.empty()) texts.push_back(frame.message);
    return texts;
  };
  for (const Side& side : sides) {
    const Ran refused = run(side.start);
    EXPECT_EQ(refused.status, -1) << side.context;
    EXPECT_EQ(refused.message(), side.context + ": Invalid merge type");
    EXPECT_EQ(frame_texts(refused), (std::vector<std::string>{"Failed to deserialize revision state", side.context}))
        << refused.message();
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), conflicted) << side.context;
  }
  const Ran aborted = abort_merge();
  ASSERT_EQ(aborted.status, 0) << aborted.message();
  for (const Side& side : sides) {
    const Ran refused = run(side.start);
    EXPECT_EQ(refused.status, -1) << side.context;
    EXPECT_EQ(refused.message(), side.context + ": No merge is in progress");
  }
}

}  // namespace
}  // namespace vossel::client::test
