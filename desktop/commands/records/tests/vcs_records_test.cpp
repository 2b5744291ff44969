#include "tw2/commands/records/vcs_records.hpp"

#include <gtest/gtest.h>

namespace tw2::commands {
namespace {

TEST(VcsRecords, KeysInOrderAndNamesMadeSafe) {
  git::ChangedFileEntry renamed;
  renamed.path = "new\xff.psd";
  renamed.old_path = "old.psd";
  renamed.status = "renamed";
  EXPECT_EQ(changed_file_entry_json(renamed).dump(),
            "{\"path\":\"new\xEF\xBF\xBD.psd\",\"old_path\":\"old.psd\",\"status\":\"renamed\",\"additions\":0,\"deletions\":0,"
            "\"is_binary\":false,\"thumbnail_key\":null,\"display_name\":null,\"object_class\":null,\"is_sparse\":false,"
            "\"is_submodule\":false,\"old_commit\":null,\"new_commit\":null}");
  git::PullStateInfo pull;
  pull.files_to_pull = {"a"};
  pull.recommended_strategy = git::PullStrategy::Rebase;
  EXPECT_EQ(pull_state_json(pull).dump(),
            R"({"commits_to_pull":0,"commits_to_push":0,"files_to_pull":["a"],"files_to_push":[],"conflicting_paths":[],"has_conflicting_pending_changes":false,"recommended_strategy":"Rebase","timed_out":false,"unpublished":false})");
  git::StashEntry stash{2, "wip", std::nullopt, "abc", -5};
  EXPECT_EQ(stash_entry_json(stash).dump(), R"({"index":2,"message":"wip","branch":null,"parent_sha":"abc","timestamp":-5})");
  git::SubmoduleUpdateReport report;
  report.skipped = {{"lib", git::KeptReason::LocalCommits}};
  EXPECT_EQ(submodule_update_report_json(report).dump(),
            R"({"skipped":[{"path":"lib","reason":"localCommits"}],"failed":[],"detached":[],"keptSparse":[]})");
  report.kept_removed = {{"old", git::KeptReason::OwnRepository}};
  EXPECT_EQ(submodule_update_report_json(report)["keptRemoved"][0]["reason"], "ownRepository");
}

TEST(VcsRecords, WorkingCopyStatusForm) {
  git::WorkingCopyStatus clean;
  EXPECT_EQ(working_copy_status_json(clean).dump(),
            R"({"entries":[],"branch":null,"is_detached":false,"is_unborn":false,"head_commit":null,"in_progress":{"type":"None"},"is_merging":false,"is_rebasing":false,"conflict_metadata":{},"conflict_side_revs":null,"needs_sync":false})");
  git::WorkingCopyStatus moved;
  git::WorkingCopyEntry e;
  e.path = "b\xff";
  e.index_status = {git::WorkingCopyFileStatus::Kind::Renamed, "a"};
  e.worktree_status = {git::WorkingCopyFileStatus::Kind::Modified, ""};
  e.submodule_state = git::SubmoduleState{};
  moved.entries = {e};
  moved.in_progress = git::in_progress_ops::Merge{"feature", "main", {"x"}};
  auto j = working_copy_status_json(moved, {{"x", {}}});
  EXPECT_EQ(j["entries"][0]["index_status"].dump(), R"({"Renamed":{"from":"a"}})");
  EXPECT_EQ(j["entries"][0]["worktree_status"], "Modified");
  EXPECT_EQ(j["entries"][0]["submodule_state"]["commit_changed"], false);
  EXPECT_EQ(j["in_progress"].dump(), R"({"type":"Merge","source_branch":"feature","target_branch":"main","conflict_paths":["x"]})");
  EXPECT_EQ(j["conflict_metadata"]["x"]["is_submodule"], false);
  EXPECT_NO_THROW((void)j.dump());
}

}  // namespace
}  // namespace tw2::commands
