// A local Vossel project's branches through the branch and merge commands:
// listing, a clean merge, a merge with a conflict settled by one side and
// committed, one abandoned, and deleting the merged branch.

#include <chrono>
#include <future>
#include <mutex>

#include "bridge_command_fixture.hpp"
#include "started_engine_calls.hpp"
#include "tw2/commands/branches/branch_commands.hpp"
#include "tw2/commands/merge/conflict_commands.hpp"
#include "tw2/commands/merge/in_progress_commands.hpp"
#include "tw2/commands/merge/working_copy_status.hpp"
#include "tw2/commands/merge_store/merge_store_commands.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_record.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel_bridge::bridge_branches_test {
namespace {

using namespace bridge_fixture;

class BridgeBranches : public BridgeCommandFixture {
 protected:
  BridgeBranches() {
    commands::branches::install_branch_commands(h.dispatcher(), vcs_env);
    commands::merge::install_conflict_commands(h.dispatcher(), vcs_env);
    commands::merge::install_in_progress_commands(h.dispatcher(), vcs_env);
    commands::merge::install_working_copy_status_command(h.dispatcher(), vcs_env);
    commands::merge_store::install_merge_store_commands(h.dispatcher(), vcs_env);
    put_file(folder / "a.txt", "one\n");
    put_file(folder / "c.txt", "base\n");
    commit(id, "first", {"a.txt", "c.txt"});
    main_branch = bridge.side->current_branch(handle_of(id)).value_or("");
  }
  std::vector<std::string> branch_names() {
    std::vector<std::string> out;
    for (const auto& b : h.ok("list_branches", {{"projectId", id}})) out.push_back(b.value("name", std::string()));
    std::sort(out.begin(), out.end());
    return out;
  }
  void switch_to(const std::string& name) { h.ok("checkout_branch", {{"projectId", id}, {"name", name}}); }
  // Whether the working-copy status lists `path` as conflicted.
  bool is_conflicted(const std::string& path) {
    const json status = h.ok("working_copy_status", {{"projectId", id}});
    for (const auto& e : status["entries"])
      if (e.value("path", std::string()) == path && e.value("worktree_status", std::string()) == "Conflicted")
        return true;
    return false;
  }
  json merge(const std::string& source) {
    return h.ok("merge_branch", {{"projectId", id}, {"source", source}, {"strategy", "merge"}});
  }
  // "feature" with its own c.txt, and main with another one.
  void conflicting_branches() {
    h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
    put_file(folder / "c.txt", "feature's\n");
    commit(id, "feature side", {"c.txt"});
    switch_to(main_branch);
    put_file(folder / "c.txt", "main's\n");
    commit(id, "main side", {"c.txt"});
  }

  fs::path folder = work / "local";
  std::string id = create_local(folder);
  std::string main_branch;
};

TEST_F(BridgeBranches, ABranchIsListedMergedAndDeleted) {
  ASSERT_FALSE(main_branch.empty());
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  EXPECT_EQ(branch_names(), (std::vector<std::string>{"feature", main_branch}));
  put_file(folder / "b.txt", "from the feature\n");
  const std::string feature_work = commit(id, "feature work", {"b.txt"});
  switch_to(main_branch);
  EXPECT_FALSE(fs::exists(folder / "b.txt"));

  const json merged = merge("feature");
  EXPECT_EQ(merged.value("hasConflicts", true), false) << merged.dump();
  EXPECT_EQ(merged.value("upToDate", true), false);
  EXPECT_EQ(file_text(folder / "b.txt"), "from the feature\n");
  // The timeline labels the merge with the branch it brought in.
  auto history = bridge.side->history_page(handle_of(id), 0, 2);
  ASSERT_TRUE(history && history->size() == 2);
  EXPECT_EQ(bridge.timeline->merge_source_branch(handle_of(id), history->front().commit.id),
            (std::expected<std::optional<std::string>, std::string>(std::optional<std::string>("feature"))));
  EXPECT_EQ(bridge.timeline->merge_source_branch(handle_of(id), history->back().commit.id),
            (std::expected<std::optional<std::string>, std::string>(std::optional<std::string>())));
  // Expanding the merge lists the revision it brought in.
  auto brought = bridge.timeline->merge_commits(handle_of(id), history->front().commit.id, 0, 50);
  ASSERT_TRUE(brought.has_value()) << brought.error();
  ASSERT_EQ(brought->size(), 1u);
  EXPECT_EQ(brought->front().commit.message, "feature work");
  EXPECT_EQ(bridge.timeline->merge_commits(handle_of(id), history->front().commit.id, 1, 50).value_or(brought.value()),
            std::vector<git::TimelineCommit>{});
  EXPECT_EQ(bridge.timeline->merge_commits(handle_of(id), history->back().commit.id, 0, 50).value_or(brought.value()),
            std::vector<git::TimelineCommit>{});
  EXPECT_EQ(merge("feature").value("upToDate", false), true);

  EXPECT_EQ(h.ok("get_branch_delete_sides", {{"projectId", id}, {"name", "feature"}}),
            json({{"local", true}, {"remote", false}}));
  EXPECT_EQ(h.ok("delete_branch", {{"projectId", id}, {"name", "feature"}, {"force", false}}),
            json({{"local", true}, {"remoteError", nullptr}}));
  EXPECT_EQ(branch_names(), (std::vector<std::string>{main_branch}));
  // A revision of the archived branch still names it.
  EXPECT_EQ(h.ok("get_commit_info", {{"projectId", id}, {"rev", feature_work}}).value("branch", std::string()),
            "feature");
  EXPECT_FALSE(h.call("delete_branch", {{"projectId", id}, {"name", "feature"}, {"force", false}}).ok);
  EXPECT_FALSE(h.call("get_branch_delete_sides", {{"projectId", id}, {"name", "nothing"}}).ok);
  EXPECT_EQ(h.error("rename_branch", {{"projectId", id}, {"oldName", main_branch}, {"newName", "other"},
                                      {"pushToRemote", false}}),
            "Vossel branches cannot be renamed.");
}

// The revisions that the file history of `path` lists, newest first.
std::vector<std::string> history_ids(commands::testing::CommandHarness& h, const std::string& id,
                                     const std::string& path) {
  const json page = h.ok("get_file_history", {{"projectId", id}, {"path", path}});
  std::vector<std::string> ids;
  for (const auto& e : page.value("entries", json::array())) ids.push_back(e.value("commit_id", std::string()));
  return ids;
}

TEST_F(BridgeBranches, AFileTheMergeTookFromTheOtherSideHasTheMergeInItsHistory) {
  const std::string first = bridge.side->history_page(handle_of(id), 0, 1).value().front().commit.id;
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  put_file(folder / "a.txt", "feature's a\n");
  commit(id, "feature a", {"a.txt"});
  switch_to(main_branch);
  put_file(folder / "c.txt", "main's c\n");
  commit(id, "main c", {"c.txt"});
  ASSERT_EQ(merge("feature").value("hasConflicts", true), false);
  ASSERT_EQ(file_text(folder / "a.txt"), "feature's a\n");
  const std::string merged = bridge.side->history_page(handle_of(id), 0, 1).value().front().commit.id;

  // The merge changed a.txt: its history starts there, before the merge
  // is committed on and after.
  EXPECT_EQ(history_ids(h, id, "a.txt"), (std::vector<std::string>{merged, first}));
  put_file(folder / "c.txt", "after the merge\n");
  commit(id, "after", {"c.txt"});
  EXPECT_EQ(history_ids(h, id, "a.txt"), (std::vector<std::string>{merged, first}));

  // Both listed versions restore the bytes each held.
  const json one{{"restored", 1}, {"skipped", 0}};
  EXPECT_EQ(h.ok("restore_file_version", {{"projectId", id}, {"commitId", first}, {"sourcePath", "a.txt"},
                                          {"targetPath", "a.txt"}, {"mode", "overwrite"}}),
            one);
  EXPECT_EQ(file_text(folder / "a.txt"), "one\n");
  EXPECT_EQ(h.ok("restore_file_version", {{"projectId", id}, {"commitId", merged}, {"sourcePath", "a.txt"},
                                          {"targetPath", "a.txt"}, {"mode", "overwrite"}}),
            one);
  EXPECT_EQ(file_text(folder / "a.txt"), "feature's a\n");
}

// Keeps the message of every debug event.
class DebugMessages final : public logging::Collector {
 public:
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Debug || event.fields.empty()) return;
    std::lock_guard lock(mutex_);
    messages_.push_back(logging::field_text(event.fields.front().value));
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST_F(BridgeBranches, AMergeThatCannotBeReadIsLoggedAndExpandsToNothing) {
  auto timeline = std::make_shared<commands::timeline::TimelineEnv>();
  timeline->ops = vcs_env->operations;
  timeline->vossel = bridge.timeline;
  timeline->db = h.context.db;
  commands::timeline::install_timeline_page_commands(h.dispatcher(), timeline);
  auto debug = std::make_shared<DebugMessages>();
  ASSERT_TRUE(logging::install_collector(debug));
  // A revision the engine does not know leaves the merge row unexpanded rather than failing the timeline.
  const std::string unknown(64, 'e');
  const json reply = h.ok("get_merge_commits", {{"projectId", id}, {"mergeSha", unknown}});
  logging::uninstall_collector(debug.get());
  EXPECT_EQ(reply, json::array());
  const auto messages = debug->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "merge expansion: revision not resolvable"), messages.end());
}

TEST_F(BridgeBranches, AConflictSettledByOneSideIsCommitted) {
  conflicting_branches();
  const json merged = merge("feature");
  ASSERT_EQ(merged.value("hasConflicts", false), true) << merged.dump();
  // The operations' refresh of the merge store records the conflict.
  bridge.operations->refresh_merge_store(handle_of(id));
  EXPECT_NE(file_text(folder / ".vossel" / "tarnwick" / "merge-store.json").find("c.txt"), std::string::npos);
  // Still conflicted: continuing names the path.
  const json still = h.ok("continue_in_progress", {{"projectId", id}});
  EXPECT_EQ(still, json({{"type", "StillConflicted"}, {"conflict_paths", {"c.txt"}}}));
  h.ok("take_side", {{"projectId", id}, {"paths", {"c.txt"}}, {"side", "Incoming"}});
  EXPECT_EQ(file_text(folder / "c.txt"), "feature's\n");
  // Settled, the file is a change of the merge still in progress, no longer
  // a conflict.
  const json settled = h.ok("working_copy_status", {{"projectId", id}});
  EXPECT_EQ(settled.value("is_merging", false), true) << settled.dump();
  bool listed = false;
  for (const auto& e : settled["entries"]) {
    if (e.value("path", std::string()) != "c.txt") continue;
    listed = true;
    EXPECT_NE(e["worktree_status"], "Conflicted") << settled.dump();
    EXPECT_NE(e["index_status"], "Conflicted") << settled.dump();
  }
  EXPECT_TRUE(listed) << settled.dump();
  EXPECT_EQ(settled["in_progress"].dump().find("c.txt"), std::string::npos) << settled.dump();
  auto changes = bridge.operations->working_changes(handle_of(id));
  ASSERT_TRUE(changes) << changes.error().display();
  bool modified = false;
  for (const auto& c : *changes) modified = modified || (c.path == "c.txt" && c.status == 1);
  EXPECT_TRUE(modified) << "the settled file is listed as modified";
  EXPECT_EQ(h.ok("continue_in_progress", {{"projectId", id}}), json({{"type", "Done"}}));
  auto history = bridge.side->history_page(handle_of(id), 0, 1);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.parents.size(), 2u) << history->front().commit.message;
  EXPECT_EQ(file_text(folder / "c.txt"), "feature's\n");
}

TEST_F(BridgeBranches, AConflictResolvedWithNewContentIsCommitted) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  const json blobs = h.ok("resolve_conflict", {{"projectId", id}, {"path", "c.txt"}, {"resolution", "Resolved"},
                                               {"content", "both of them\n"}});
  EXPECT_EQ(blobs, json({{"base_oid", nullptr}, {"ours_oid", nullptr}, {"theirs_oid", nullptr}}));
  EXPECT_EQ(file_text(folder / "c.txt"), "both of them\n");
  EXPECT_EQ(h.ok("continue_in_progress", {{"projectId", id}}), json({{"type", "Done"}}));
  EXPECT_EQ(file_text(folder / "c.txt"), "both of them\n");
  // A path outside the project is refused before anything is written.
  EXPECT_FALSE(h.call("resolve_conflict", {{"projectId", id}, {"path", "../c.txt"}, {"resolution", "Ours"}}).ok);
}

// A file saved in UTF-16 with its mark reads as text to the conflict editor,
// which hands its edit back as text; the resolution is written in the file's
// own mark and byte order, not as UTF-8 that changes every byte of it.
TEST_F(BridgeBranches, AnEditedResolutionKeepsTheUtf16OfTheFile) {
  const auto utf16 = [](std::string_view mark, std::string_view text) {
    std::string out(mark);
    const bool big = mark == "\xFE\xFF";
    for (char ch : text) out += big ? std::string{'\0', ch} : std::string{ch, '\0'};
    return out;
  };
  const struct {
    const char* path;
    std::string_view mark;
  } cases[] = {{"little.txt", "\xFF\xFE"}, {"big.txt", "\xFE\xFF"}};
  std::vector<std::string> paths;
  for (const auto& k : cases) {
    put_file(folder / k.path, utf16(k.mark, "base line\r\n"));
    paths.push_back(k.path);
  }
  commit(id, "utf-16 files", paths);
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  for (const auto& k : cases) put_file(folder / k.path, utf16(k.mark, "their line\r\n"));
  commit(id, "feature side", paths);
  switch_to(main_branch);
  for (const auto& k : cases) put_file(folder / k.path, utf16(k.mark, "my line\r\n"));
  commit(id, "main side", paths);
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(is_conflicted(k.path));
    // As the page reads the file to edit it, and saves the edit.
    const json shown = h.ok("get_working_copy_file", {{"projectId", id}, {"path", k.path}});
    ASSERT_EQ(shown["content"], "my line\r\n") << shown.dump();
    h.ok("resolve_conflict",
         {{"projectId", id}, {"path", k.path}, {"resolution", "Resolved"}, {"content", "both lines\r\n"}});
    EXPECT_EQ(file_text(folder / k.path), utf16(k.mark, "both lines\r\n"));
    EXPECT_FALSE(is_conflicted(k.path));
  }
  EXPECT_EQ(h.ok("continue_in_progress", {{"projectId", id}}), json({{"type", "Done"}}));
  for (const auto& k : cases) EXPECT_EQ(file_text(folder / k.path), utf16(k.mark, "both lines\r\n")) << k.path;
}

TEST_F(BridgeBranches, TheParentLaneShowsWhatTheParentBranchHasAlone) {
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", false}});
  put_file(folder / "m.txt", "main only\n");
  commit(id, "Ébauche du décor", {"m.txt"});
  switch_to("feature");
  put_file(folder / "f.txt", "feature only\n");
  commit(id, "feature only", {"f.txt"});
  ASSERT_TRUE(bridge.operations->refresh_history(handle_of(id)));
  auto lanes = bridge.timeline->lane_sets(handle_of(id));
  ASSERT_TRUE(lanes) << "a branch made from another has lanes";
  EXPECT_EQ(lanes->parent_ref, std::optional<std::string>(main_branch));
  auto lane = bridge.timeline->parent_lane(handle_of(id), std::nullopt, 0, 20);
  ASSERT_TRUE(lane) << lane.error();
  std::vector<std::string> messages;
  for (const auto& c : *lane) messages.push_back(c.commit.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Ébauche du décor"}));
  auto filtered = bridge.timeline->parent_lane(handle_of(id), std::string("NOTHING LIKE IT"), 0, 20);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->empty());
  // Lower-casing covers letters beyond ASCII.
  auto accented = bridge.timeline->parent_lane(handle_of(id), std::string("ébauche"), 0, 20);
  ASSERT_TRUE(accented) << accented.error();
  EXPECT_EQ(accented->size(), 1u);
  auto skipped = bridge.timeline->parent_lane(handle_of(id), std::nullopt, 1, 20);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
}

TEST_F(BridgeBranches, AMergePreviewCountsWhatTheSourceBrings) {
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  put_file(folder / "c.txt", "feature's\n");
  put_file(folder / "art.png", "feature's picture");
  put_file(folder / "new.txt", "new\n");
  fs::remove(folder / "a.txt");
  commit(id, "feature side", {"c.txt", "art.png", "new.txt", "a.txt"});
  switch_to(main_branch);
  put_file(folder / "c.txt", "main's\n");
  put_file(folder / "art.png", "main's picture");
  fs::remove(folder / "a.txt");
  commit(id, "main side", {"c.txt", "art.png", "a.txt"});

  const json preview = h.ok("get_merge_preview", {{"projectId", id}, {"source", "feature"}});
  // Both sides changed the text file's one line, and the picture: both
  // conflict. Both deleted a.txt: that merges cleanly.
  EXPECT_EQ(preview, json({{"modified", 1}, {"added", 2}, {"deleted", 1}, {"renamed", 0}, {"to_merge", 1},
                           {"potential_conflicts", 2}, {"staged_paths", json::array()}}));
  // The preview's conflict count is what the merge then finds.
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  // Named: a range over `*` of the returned temporary reads freed memory.
  const auto changes = bridge.operations->working_changes(handle_of(id));
  ASSERT_TRUE(changes);
  std::size_t conflicted = 0;
  for (const auto& c : *changes) conflicted += c.status == 8;
  EXPECT_EQ(conflicted, 2u);
  EXPECT_FALSE(h.call("get_merge_preview", {{"projectId", id}, {"source", "nothing"}}).ok);
}

// Both sides changed other lines of each file, which a text merge unites.
// The merge takes a file for text only when its head is UTF-8: the Latin-1
// one stops the merge as a conflict, and the preview counts it so.
TEST_F(BridgeBranches, AMergePreviewCountsAFileTheMergeWillNotMergeAsTextAsAConflict) {
  const struct {
    const char* path;
    std::string_view accent;  // "é" as the file keeps it
    bool conflicts;
  } cases[] = {{"utf8.txt", "\xC3\xA9", false}, {"latin1.txt", "\xE9", true}};
  const auto text = [](std::string_view accent, std::string_view first, std::string_view last) {
    return std::string(first) + "\ncaf" + std::string(accent) + "\nmiddle\n" + std::string(last) + "\n";
  };
  std::vector<std::string> paths;
  for (const auto& k : cases) put_file(folder / k.path, text(k.accent, "first", "last")), paths.push_back(k.path);
  commit(id, "base", paths);
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  for (const auto& k : cases) put_file(folder / k.path, text(k.accent, "first", "their last"));
  commit(id, "feature side", paths);
  switch_to(main_branch);
  for (const auto& k : cases) put_file(folder / k.path, text(k.accent, "my first", "last"));
  commit(id, "main side", paths);

  const json preview = h.ok("get_merge_preview", {{"projectId", id}, {"source", "feature"}});
  EXPECT_EQ(preview.value("to_merge", 0), 1) << preview.dump();
  EXPECT_EQ(preview.value("potential_conflicts", 0), 1) << preview.dump();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(is_conflicted(k.path), k.conflicts);
    if (!k.conflicts) {
      EXPECT_EQ(file_text(folder / k.path), text(k.accent, "my first", "their last"));
    }
  }
}

TEST_F(BridgeBranches, AnAbandonedMergeLeavesTheBranchAsItWas) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  // The conflict view's status: the merge in progress and its conflicted file.
  const json during = h.ok("working_copy_status", {{"projectId", id}});
  EXPECT_EQ(during.value("is_merging", false), true) << during.dump();
  EXPECT_EQ(during.value("branch", json()), json(main_branch));
  bool conflicted = false;
  for (const auto& e : during["entries"])
    conflicted = conflicted || (e.value("path", std::string()) == "c.txt" && e["worktree_status"] == "Conflicted");
  EXPECT_TRUE(conflicted) << during.dump();
  EXPECT_NE(during["in_progress"].dump().find("c.txt"), std::string::npos) << during.dump();
  // The merge store follows the merge in progress.
  const json stored = h.ok("merge_store_refresh", {{"projectId", id}});
  EXPECT_TRUE(stored["state"]["conflictSet"].contains("c.txt")) << stored.dump();
  EXPECT_NE(stored["state"]["inProgress"].dump().find("c.txt"), std::string::npos) << stored.dump();
  EXPECT_TRUE(fs::exists(folder / ".vossel" / "tarnwick" / "merge-store.json"));
  EXPECT_EQ(h.ok("abort_in_progress", {{"projectId", id}}), json(nullptr));
  const json after = h.ok("working_copy_status", {{"projectId", id}});
  EXPECT_EQ(after.value("is_merging", true), false) << after.dump();
  const json cleared = h.ok("merge_store_refresh", {{"projectId", id}});
  EXPECT_TRUE(cleared["state"].is_null() || cleared["state"]["conflictSet"].empty()) << cleared.dump();
  EXPECT_EQ(file_text(folder / "c.txt"), "main's\n");
  auto changes = bridge.operations->working_changes(handle_of(id));
  ASSERT_TRUE(changes) << changes.error().display();
  for (const auto& c : *changes)
    if (c.status != 0) ADD_FAILURE() << "left changed: " << c.path << " " << int(c.status);
  // Nothing is in progress any more.
  EXPECT_EQ(h.ok("continue_in_progress", {{"projectId", id}}), json({{"type", "Done"}}));
}

TEST_F(BridgeBranches, AbortingIsRefusedWhileChangesOutsideTheMergeWouldBeLost) {
  put_file(folder / "d" / "x.txt", "kept\n");
  commit(id, "a folder", {"d"});
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  // A folder deleted outside the merge: the abort would bring it back.
  fs::remove_all(folder / "d");
  const json refused = json::parse(h.error("abort_in_progress", {{"projectId", id}}));
  EXPECT_EQ(refused.value("type", ""), "abortBlocked") << refused.dump();
  // The refusal is worded once.
  EXPECT_EQ(refused.value("message", ""),
            "Abort blocked \u2014 working copy has changes that would be lost: Aborting would discard uncommitted "
            "changes that are not part of this merge. Commit or revert them first, then abort.");
  EXPECT_FALSE(fs::exists(folder / "d"));
  EXPECT_EQ(h.ok("working_copy_status", {{"projectId", id}}).value("is_merging", false), true);
  // The refused abort ran as a finished operation, so the next one may start.
  put_file(folder / "d" / "x.txt", "kept\n");
  EXPECT_EQ(h.ok("abort_in_progress", {{"projectId", id}}), json(nullptr));
  EXPECT_EQ(h.ok("working_copy_status", {{"projectId", id}}).value("is_merging", true), false);
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_branches_test

namespace tw2::vossel_bridge::bridge_branches_test {
namespace {

// A conflicting file whose name leaves no room for the engine's side files
// beside it (254 bytes here; git merges it as any other): the merge still
// stops at the conflict, and the page's status, sides and continue settle it.
TEST_F(BridgeBranches, AConflictOnANameTooLongForSideFilesIsShownAndSettledAsAnyOther) {
  const std::string name = std::string(250, 'l') + ".txt";
  put_file(folder / name, "base\n");
  commit(id, "a long name", {name});
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  put_file(folder / name, "feature's\n");
  put_file(folder / "a.txt", "feature's a\n");
  commit(id, "feature side", {name, "a.txt"});
  switch_to(main_branch);
  put_file(folder / name, "main's\n");
  commit(id, "main side", {name});

  const json merged = merge("feature");
  ASSERT_EQ(merged.value("hasConflicts", false), true) << merged.dump();
  EXPECT_EQ(file_text(folder / name), "main's\n");
  EXPECT_EQ(file_text(folder / "a.txt"), "feature's a\n");
  EXPECT_TRUE(is_conflicted(name));
  h.ok("take_side", {{"projectId", id}, {"paths", {name}}, {"side", "Incoming"}});
  EXPECT_EQ(file_text(folder / name), "feature's\n");
  EXPECT_EQ(h.ok("continue_in_progress", {{"projectId", id}}), json({{"type", "Done"}}));
  EXPECT_EQ(h.ok("working_copy_status", {{"projectId", id}}).value("is_merging", true), false);
  EXPECT_EQ(file_text(folder / name), "feature's\n");
}

// The store keeps what the user settled a Vossel conflict with, and forgets it
// when the path is put back into conflict.
TEST_F(BridgeBranches, TakingASideAndMarkingUnresolvedAreRecordedInTheStore) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  ASSERT_TRUE(h.ok("merge_store_refresh", {{"projectId", id}})["state"]["conflictSet"].contains("c.txt"));
  const json blobs = {{"base_oid", "b1"}, {"ours_oid", "o1"}, {"theirs_oid", "t1"}};
  h.ok("take_side", {{"projectId", id}, {"paths", {"c.txt"}}, {"side", "Incoming"}, {"blobsByPath", {{"c.txt", blobs}}}});
  const json settled = h.ok("merge_store_refresh", {{"projectId", id}});
  const json& entry = settled["state"]["conflictSet"]["c.txt"];
  EXPECT_EQ(entry.value("baseOid", ""), "b1") << settled.dump();
  EXPECT_EQ(entry.value("oursOid", ""), "o1") << settled.dump();
  EXPECT_EQ(entry.value("theirsOid", ""), "t1") << settled.dump();
  // Settled, the path is no conflict of the status: the file tree names it.
  EXPECT_TRUE(entry.contains("thumbnail_key")) << settled.dump();

  EXPECT_TRUE(h.ok("mark_unresolved", {{"projectId", id}, {"paths", {"c.txt"}}}).is_null());
  const json again = h.ok("merge_store_refresh", {{"projectId", id}});
  // An entry without ids: nothing resolved is remembered for the path.
  const json& bare = again["state"]["conflictSet"]["c.txt"];
  EXPECT_TRUE(bare.is_object()) << again.dump();
  for (const char* key : {"baseOid", "oursOid", "theirsOid"}) EXPECT_FALSE(bare.contains(key)) << again.dump();
  EXPECT_EQ(h.ok("abort_in_progress", {{"projectId", id}}), json(nullptr));
}

// Marking unresolved runs its engine calls under the operation's
// cancellation: a cancelled operation leaves the path settled.
TEST_F(BridgeBranches, MarkingUnresolvedStopsWithItsOperation) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  h.ok("take_side", {{"projectId", id}, {"paths", {"c.txt"}}, {"side", "Incoming"}});
  auto conflicted = [&] { return is_conflicted("c.txt"); };
  ASSERT_FALSE(conflicted());
  commands::OperationContext cancelled;
  cancelled.token.cancel();
  auto stopped = bridge.side->mark_unresolved(handle_of(id), {"c.txt"}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
  EXPECT_FALSE(conflicted());
  commands::OperationContext running;
  auto marked = bridge.side->mark_unresolved(handle_of(id), {"c.txt"}, running);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_TRUE(conflicted());
  EXPECT_EQ(h.ok("abort_in_progress", {{"projectId", id}}), json(nullptr));
}

// Settling a conflict runs its engine calls under the operation's
// cancellation, whichever way it is settled: a cancelled operation leaves
// the path conflicted (new content already written stays written).
TEST_F(BridgeBranches, ResolvingStopsWithItsOperation) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  auto conflicted = [&] { return is_conflicted("c.txt"); };
  ASSERT_TRUE(conflicted());
  using Kind = git::ConflictResolution::Kind;
  const struct {
    Kind kind;
    std::optional<std::string> content;
  } rows[] = {{Kind::Ours, std::nullopt}, {Kind::Resolved, std::nullopt}, {Kind::Resolved, "both\n"}};
  for (const auto& row : rows) {
    git::ConflictResolution resolution;
    resolution.kind = row.kind;
    resolution.content = row.content;
    commands::OperationContext cancelled;
    cancelled.token.cancel();
    auto stopped = bridge.side->resolve_conflict(handle_of(id), "c.txt", resolution, cancelled);
    ASSERT_FALSE(stopped) << static_cast<int>(row.kind);
    EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
    EXPECT_TRUE(conflicted());
  }
  EXPECT_EQ(file_text(folder / "c.txt"), "both\n");
  git::ConflictResolution resolved;
  resolved.kind = Kind::Resolved;
  commands::OperationContext running;
  auto settled = bridge.side->resolve_conflict(handle_of(id), "c.txt", resolved, running);
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_FALSE(conflicted());
  EXPECT_EQ(h.ok("abort_in_progress", {{"projectId", id}}), json(nullptr));
}

// Taking a side asks the status under the operation's token too: a
// cancelled operation stops there and starts no resolve member.
TEST_F(BridgeBranches, ACancelledSideStopsAtItsStatusQuery) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  using Kind = git::ConflictResolution::Kind;
  for (const Kind kind : {Kind::Ours, Kind::Theirs}) {
    git::ConflictResolution resolution;
    resolution.kind = kind;
    commands::OperationContext cancelled;
    cancelled.token.cancel();
    auto calls = std::make_shared<tw2::vossel_bridge::testing::StartedEngineCalls>();
    ASSERT_TRUE(tw2::logging::install_collector(calls));
    auto stopped = bridge.side->resolve_conflict(handle_of(id), "c.txt", resolution, cancelled);
    tw2::logging::uninstall_collector(calls.get());
    ASSERT_FALSE(stopped) << static_cast<int>(kind);
    EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
    EXPECT_EQ(calls->started(), std::vector<std::string>{"status"}) << static_cast<int>(kind);
    EXPECT_TRUE(is_conflicted("c.txt"));
  }
}

// The abort's engine calls run under the operation's token: a cancelled one
// leaves the merge in progress for the next abort.
TEST_F(BridgeBranches, AbortingStopsWithItsOperation) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  auto merging = [&] { return h.ok("working_copy_status", {{"projectId", id}}).value("is_merging", false); };
  ASSERT_TRUE(merging());
  commands::OperationContext cancelled;
  cancelled.token.cancel();
  auto stopped = bridge.side->abort_merge(handle_of(id), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
  EXPECT_TRUE(merging());
  commands::OperationContext running;
  auto aborted = bridge.side->abort_merge(handle_of(id), running);
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_FALSE(merging());
}

// Finishing the merge runs its engine calls under the operation's token: a
// cancelled one leaves the merge in progress, uncommitted.
TEST_F(BridgeBranches, FinishingStopsWithItsOperation) {
  conflicting_branches();
  ASSERT_EQ(merge("feature").value("hasConflicts", false), true);
  h.ok("take_side", {{"projectId", id}, {"paths", {"c.txt"}}, {"side", "Incoming"}});
  auto merging = [&] { return h.ok("working_copy_status", {{"projectId", id}}).value("is_merging", false); };
  ASSERT_TRUE(merging());
  commands::OperationContext cancelled;
  cancelled.token.cancel();
  auto stopped = bridge.side->continue_merge(handle_of(id), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
  EXPECT_TRUE(merging());
  commands::OperationContext running;
  auto finished = bridge.side->continue_merge(handle_of(id), running);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_TRUE(finished->empty());
  EXPECT_FALSE(merging());
}

TEST_F(BridgeBranches, TheStatusOfAStateWithoutChangesLoadsThemScanned) {
  // An edit the engine has not seen yet: only a scanning status finds it.
  put_file(folder / "a.txt", "two\n");
  auto slots = bridge.tree_slots(id);
  ASSERT_TRUE(slots);
  slots->changes->clear();
  h.ok("working_copy_status", {{"projectId", id}});
  bool listed = false;
  ASSERT_TRUE(slots->changes->with_value([&](const git_service::ChangesState& changes) {
    listed = git_service::arena_tree_lookup_path(changes.tree, "a.txt") != nullptr;
  })) << "the changes are not loaded";
  EXPECT_TRUE(listed);
}


// Runs `during` inside each commit, while the commit holds the project's
// engine work.
class DuringCommit final : public vossel::CommitHook {
 public:
  std::function<void()> during;
  std::expected<void, vcs::VcsError> before_commit(const vossel::CommitHookContext&) override {
    if (during) during();
    return {};
  }
  std::expected<void, std::string> after_commit(const vossel::CommitHookContext&, const std::string&,
                                                const std::vector<std::string>&) override {
    return {};
  }
};

class BridgeTimelineDuringWork : public BridgeCommandFixture {
 protected:
  BridgeTimelineDuringWork() {
    bridge.set_commit_hook_factory([hook = hook](const ProjectHookInputs&) { return ProjectHooks{hook, {}}; });
  }
  std::shared_ptr<DuringCommit> hook = std::make_shared<DuringCommit>();
};

// The first page of a loaded history comes from its slot, from another
// thread, while an operation of the project runs; later pages walk and wait.
TEST_F(BridgeTimelineDuringWork, TheFirstPageDoesNotWaitForARunningOperation) {
  const fs::path folder = work / "pages";
  put_file(folder / "a.txt", "one\n");
  const std::string id = create_local(folder);
  const std::string first = commit(id, "first", {"a.txt"});
  ASSERT_FALSE(first.empty());
  // The rows are named from the loaded branch list; the opening's background
  // load may not have stored it yet, and naming without it walks the engine.
  ASSERT_TRUE(bridge.side->reload_branches(handle_of(id)));
  using Pages = std::pair<std::vector<std::string>, std::vector<std::string>>;
  std::future<Pages> pages;  // outlives the hook: a page that waits ends after the commit
  std::future_status status = std::future_status::deferred;
  hook->during = [&] {
    if (pages.valid()) return;
    pages = std::async(std::launch::async, [&] {
      Pages out;
      if (auto page = bridge.timeline->timeline_page(handle_of(id), 0, 5))
        for (const auto& c : *page) out.first.push_back(c.commit.id);
      if (auto page = bridge.side->history_page(handle_of(id), 0, 5))
        for (const auto& c : *page) out.second.push_back(c.commit.id);
      return out;
    });
    // Bounds a deadlock only: the pages never touch the engine.
    status = pages.wait_for(std::chrono::seconds(30));
  };
  put_file(folder / "a.txt", "two\n");
  commit(id, "second", {"a.txt"});
  EXPECT_EQ(status, std::future_status::ready) << "the first page waited for the commit";
  ASSERT_TRUE(pages.valid());
  const Pages got = pages.get();
  EXPECT_EQ(got.first, std::vector<std::string>{first});
  EXPECT_EQ(got.second, std::vector<std::string>{first});
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_branches_test
