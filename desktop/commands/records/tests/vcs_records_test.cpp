/*
 * Pins the exact JSON of the version control records by comparing dumped text, so a renamed key, a
 * changed key order or a null turned into a missing key fails a test. Invalid UTF-8 and non-finite
 * numbers are fed in on purpose, because neither has a JSON form and both have to be replaced
 * before or during the dump.
 */
#include "tw2/commands/records/vcs_records.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tw2::commands {
namespace {

TEST(VcsRecords, KeysInOrderAndNamesMadeSafe) {
  git::ChangedFileEntry renamed;
  // The byte 0xFF cannot occur in UTF-8, so the expected text holds U+FFFD, the bytes EF BF BD, in
  // its place.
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
  // The dump above has no keptRemoved key while this list is empty, whereas the other empty lists
  // appear as []. The key exists only once there is an entry.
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
  // Modified comes out as a bare string, while Renamed has a source path to carry and becomes an
  // object holding it under "from".
  e.worktree_status = {git::WorkingCopyFileStatus::Kind::Modified, ""};
  e.submodule_state = git::SubmoduleState{};
  moved.entries = {e};
  moved.in_progress = git::in_progress_ops::Merge{"feature", "main", {"x"}};
  // The second argument maps conflicted paths to their metadata; the default entry for "x" has to
  // turn up under conflict_metadata.
  auto j = working_copy_status_json(moved, {{"x", {}}});
  EXPECT_EQ(j["entries"][0]["index_status"].dump(), R"({"Renamed":{"from":"a"}})");
  EXPECT_EQ(j["entries"][0]["worktree_status"], "Modified");
  EXPECT_EQ(j["entries"][0]["submodule_state"]["commit_changed"], false);
  EXPECT_EQ(j["in_progress"].dump(), R"({"type":"Merge","source_branch":"feature","target_branch":"main","conflict_paths":["x"]})");
  EXPECT_EQ(j["conflict_metadata"]["x"]["is_submodule"], false);
  // The entry path still held 0xFF on input, and dump() throws on invalid UTF-8, so this shows
  // that the path was converted.
  EXPECT_NO_THROW((void)j.dump());
}

TEST(VcsRecords, WorkingCopyStatusRevisionsThatAreNotUtf8StillSerialise) {
  git::WorkingCopyStatus picking;
  picking.in_progress = git::in_progress_ops::CherryPick{"ab\xff", "s", 1, 2, {}};
  picking.conflict_side_revs = git::ConflictSideRevs{"o\xfe", "t"};
  auto j = working_copy_status_json(picking);
  std::string text;
  // Stops the test if the dump throws, since the text serves as the failure message below.
  ASSERT_NO_THROW(text = j.dump());
  EXPECT_EQ(j["in_progress"]["commit_sha"], "ab\uFFFD") << text;
  EXPECT_EQ(j["conflict_side_revs"]["ours_rev"], "o\uFFFD");
  EXPECT_EQ(j["conflict_side_revs"]["theirs_rev"], "t");
}

TEST(VcsRecords, TimelineLanesAndDrawings) {
  git::TimelineCommit root;
  root.commit.id = "c1";
  root.commit.author_timestamp = -10;
  // The tag carries "subject" but is not annotated, so the expected annotation is null.
  git::CommitTag light{"v1", "c1", false, "subject", std::nullopt, std::nullopt, std::nullopt};
  root.tags = {light};
  auto j = timeline_commits_json({root});
  EXPECT_EQ(j[0]["commit"].dump(),
            R"({"id":"c1","message":"","author":"","author_email":"","author_timestamp":-10,"committer":"","committer_email":"","committer_timestamp":0,"parents":[],"author_id":null,"branch":null})");
  EXPECT_EQ(j[0]["tags"][0].dump(),
            R"({"name":"v1","oid":"c1","is_annotated":false,"annotation":null,"tagger":null,"tagger_email":null,"timestamp":null})");
  // No lane data gives null, while an empty LaneSets still gives an object with empty maps.
  EXPECT_EQ(lane_sets_json(std::nullopt).dump(), "null");
  EXPECT_EQ(lane_sets_json(LaneSets{})["branch_names"].dump(), "{}");
  // JSON has no infinity or NaN, so both are expected as null; the finite 0 stays a floating-point
  // 0.0.
  CadOpenResult cad{"file", std::nullopt, std::array<double, 4>{0, 1.5, INFINITY, 2}, std::nullopt, NAN};
  EXPECT_EQ(cad_open_result_json(cad).dump(),
            R"({"source":"file","scene_key":null,"sheet":[0.0,1.5,null,2.0],"points":null,"metres_per_unit":null})");
}

}  // namespace
}  // namespace tw2::commands
