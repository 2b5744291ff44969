// A local Vossel project's file commands through the command layer: a
// file's history, a revision's information, restoring a revision's files,
// undoing a revision, reverting working changes and checking a revision out.

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>

#include "bridge_command_fixture.hpp"
#include "started_engine_calls.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/command_log.hpp"

namespace tw2::vossel_bridge::bridge_files_test {
namespace {

using namespace bridge_fixture;

using tw2::vossel_bridge::testing::StartedEngineCalls;

class BridgeFiles : public BridgeCommandFixture {
 protected:
  // Three revisions: a.txt "one" and b.txt "bee"; a.txt "two"; a.txt
  // "three" and b.txt "bee2".
  void three_revisions() {
    put_file(folder / "a.txt", "one\n");
    put_file(folder / "b.txt", "bee\n");
    r1 = commit(id, "first", {"a.txt", "b.txt"});
    put_file(folder / "a.txt", "two\n");
    r2 = commit(id, "second", {"a.txt"});
    put_file(folder / "a.txt", "three\n");
    put_file(folder / "b.txt", "bee2\n");
    r3 = commit(id, "third", {"a.txt", "b.txt"});
  }

  fs::path folder = work / "local";
  std::string id = create_local(folder);
  std::string r1, r2, r3;
};

TEST_F(BridgeFiles, AFilesHistoryListsTheRevisionsThatChangedIt) {
  three_revisions();
  const json page = h.ok("get_file_history", {{"projectId", id}, {"path", "a.txt"}});
  ASSERT_TRUE(page.contains("entries")) << page.dump();
  std::vector<std::string> ids;
  for (const auto& e : page["entries"]) {
    ids.push_back(e.value("commit_id", std::string()));
    EXPECT_EQ(e.value("path", std::string()), "a.txt");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{r3, r2, r1})) << page.dump();
  EXPECT_EQ(page.value("total_count", 0), 3);

  const json b = h.ok("get_file_history", {{"projectId", id}, {"path", "b.txt"}});
  ids.clear();
  for (const auto& e : b["entries"]) ids.push_back(e.value("commit_id", std::string()));
  EXPECT_EQ(ids, (std::vector<std::string>{r3, r1})) << b.dump();
  // A path outside the project is refused before the engine is asked.
  EXPECT_FALSE(h.call("get_file_history", {{"projectId", id}, {"path", "../a.txt"}}).ok);
}

TEST_F(BridgeFiles, CommitInformationTellsMessageDateAndBranch) {
  three_revisions();
  const json info = h.ok("get_commit_info", {{"projectId", id}, {"rev", r1}});
  EXPECT_EQ(info.value("sha", std::string()), r1);
  EXPECT_EQ(info.value("message", std::string()), "first");
  EXPECT_TRUE(std::regex_match(info.value("date", std::string()),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+00:00)")))
      << info.dump();
  auto history = bridge.side->history_page(handle_of(id), 0, 3);
  ASSERT_TRUE(history && history->size() == 3);
  EXPECT_EQ(info.value("author", std::string()), history->back().commit.author);
  EXPECT_EQ(info.value("branch", std::string()), bridge.side->current_branch(handle_of(id)).value_or("?"));
  EXPECT_FALSE(info.value("branch", std::string()).empty());
  // "HEAD" is the newest local revision.
  EXPECT_EQ(h.ok("get_commit_info", {{"projectId", id}, {"rev", "HEAD"}}).value("sha", std::string()), r3);
  EXPECT_FALSE(h.call("get_commit_info", {{"projectId", id}, {"rev", std::string(64, 'e')}}).ok);
  // A file's content address at a revision: the same content, the same address.
  auto calls = std::make_shared<StartedEngineCalls>();
  ASSERT_TRUE(tw2::logging::install_collector(calls));
  const json first = h.ok("resolve_ref", {{"projectId", id}, {"rev", r1 + ":b.txt"}});
  tw2::logging::uninstall_collector(calls.get());
  // Only the path is listed, not the whole revision.
  const auto started = calls->started();
  EXPECT_EQ(std::count(started.begin(), started.end(), "dump-for-path"), 1);
  EXPECT_EQ(std::count(started.begin(), started.end(), "dump-at-rev"), 0);
  const json second = h.ok("resolve_ref", {{"projectId", id}, {"rev", r2 + ":b.txt"}});
  ASSERT_TRUE(first.is_string() && !first.get<std::string>().empty()) << first.dump();
  EXPECT_EQ(first, second);
  EXPECT_NE(h.ok("resolve_ref", {{"projectId", id}, {"rev", r3 + ":b.txt"}}), first);
  EXPECT_FALSE(h.call("resolve_ref", {{"projectId", id}, {"rev", r1 + ":none.txt"}}).ok);
  // A folder is refused, never answered with one of its files' addresses.
  put_file(folder / "art" / "c.txt", "see\n");
  const std::string r4 = commit(id, "fourth", {"art/c.txt"});
  EXPECT_TRUE(h.ok("resolve_ref", {{"projectId", id}, {"rev", r4 + ":art/c.txt"}}).is_string());
  const auto folder_ref = h.call("resolve_ref", {{"projectId", id}, {"rev", r4 + ":art"}});
  EXPECT_FALSE(folder_ref.ok);
  EXPECT_NE(folder_ref.value.dump().find("vossel resolve_blob_address: `art` is a directory at revision `" + r4 + "`"),
            std::string::npos)
      << folder_ref.value.dump();
}

TEST_F(BridgeFiles, RestoringARevisionsFilesWritesWhatItChanged) {
  three_revisions();
  // Only a.txt changed in the second revision: b.txt is not a file of it.
  EXPECT_EQ(h.ok("restore_commit_files", {{"projectId", id}, {"commitId", r2},
                                          {"selection", paths_selection({"a.txt", "b.txt"})}, {"mode", "overwrite"}}),
            json({{"restored", 1}, {"skipped", 0}}));
  EXPECT_EQ(file_text(folder / "a.txt"), "two\n");
  EXPECT_EQ(file_text(folder / "b.txt"), "bee2\n");
  // Keeping the original writes the revision's content beside it.
  EXPECT_EQ(h.ok("restore_commit_files", {{"projectId", id}, {"commitId", r1},
                                          {"selection", paths_selection({"a.txt"})}, {"mode", "keepOriginal"}}),
            json({{"restored", 1}, {"skipped", 0}}));
  EXPECT_EQ(file_text(folder / "a.txt"), "two\n");
  EXPECT_EQ(file_text(folder / "a_restored.txt"), "one\n");
  // One version to a path of its own, in a folder that does not exist yet.
  EXPECT_EQ(h.ok("restore_file_version", {{"projectId", id}, {"commitId", r1}, {"sourcePath", "b.txt"},
                                          {"targetPath", "old/b.txt"}, {"mode", "overwrite"}}),
            json({{"restored", 1}, {"skipped", 0}}));
  EXPECT_EQ(file_text(folder / "old" / "b.txt"), "bee\n");
  EXPECT_EQ(file_text(folder / "b.txt"), "bee2\n");
  // The working copy's changes show the restored file.
  auto changes = bridge.operations->working_changes(handle_of(id));
  ASSERT_TRUE(changes) << changes.error().display();
  bool a_modified = false;
  for (const auto& c : *changes) a_modified = a_modified || (c.path == "a.txt" && c.status == 1);
  EXPECT_TRUE(a_modified);
  EXPECT_FALSE(h.call("restore_commit_files", {{"projectId", id}, {"commitId", std::string(64, 'e')},
                                               {"selection", all_selection()}, {"mode", "overwrite"}})
                   .ok);
}

TEST_F(BridgeFiles, RestoringAVersionInPlaceReportsOnItsOperation) {
  three_revisions();
  const std::size_t from = h.events().size();
  EXPECT_EQ(h.ok("restore_file_version", {{"projectId", id}, {"commitId", r1}, {"sourcePath", "a.txt"},
                                          {"targetPath", "a.txt"}, {"mode", "overwrite"}}),
            json({{"restored", 1}, {"skipped", 0}}));
  EXPECT_EQ(file_text(folder / "a.txt"), "one\n");
  // The restore's own updates, in order, among those of the engine's reset.
  std::vector<std::string> updates;
  const auto events = h.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].name != "op:progress") continue;
    const json update = events[i].payload.value("update", json::object());
    if (update.value("cancelable", true) == false) updates.push_back("not cancelable");
    if (update.contains("description")) updates.push_back(update.value("description", std::string()));
  }
  const std::vector<std::string> expected = {"Classifying files...", "Restoring files...", "not cancelable",
                                             "Updating workspace\u2026"};
  auto next = updates.begin();
  for (const auto& text : expected) next = std::find(next, updates.end(), text);
  EXPECT_NE(next, updates.end()) << json(updates).dump();
}

TEST_F(BridgeFiles, AStoredFileIsWrittenToADestinationWithItsExactBytes) {
  // Bytes no text reading would keep: a NUL, high bytes, a lone CR.
  constexpr char kMedia[] = "RIFF\0\x01\xff\xfe\r\x80tail";
  const std::string media(kMedia, sizeof kMedia - 1);
  put_file(folder / "clip.wav", media);
  const std::string first = commit(id, "clip", {"clip.wav"});
  put_file(folder / "clip.wav", "edited in the working copy");
  const fs::path out = work / "out";
  fs::create_directories(out);
  struct Case {
    std::string revision, destination;
  };
  for (const Case& c : {Case{"HEAD", "head.wav"}, Case{first, "first.wav"}}) {
    SCOPED_TRACE(c.revision);
    auto written = bridge.write_stored_file(id, c.revision, "clip.wav", out / c.destination);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(file_text(out / c.destination), media);
  }
  // A path no revision holds fails with the engine's own text, as reading it does.
  auto missing = bridge.write_stored_file(id, "HEAD", "no/such.wav", out / "none.wav");
  auto read = bridge.read_stored_file(id, "HEAD", "no/such.wav");
  ASSERT_FALSE(missing);
  ASSERT_FALSE(read);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(missing.error(), read.error());
  auto closed = bridge.write_stored_file(std::string(36, '0'), "HEAD", "clip.wav", out / "closed.wav");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), commands::not_open_text(std::string(36, '0')));
}

TEST_F(BridgeFiles, UndoingARevisionPutsItsFilesBackAsChanges) {
  three_revisions();
  EXPECT_EQ(h.ok("undo_commits", {{"projectId", id}, {"commitIds", {r3}}, {"skipConfirm", true}}), json(true));
  EXPECT_EQ(file_text(folder / "a.txt"), "two\n");
  EXPECT_EQ(file_text(folder / "b.txt"), "bee\n");
  // History is not rewritten: the undo is a change of the working copy.
  auto history = bridge.side->history_page(handle_of(id), 0, 1);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.id, r3);

  // The plan of two revisions touching one file takes the earlier's parent.
  commands::OperationContext context;
  auto plan = bridge.operations->undo_plan(handle_of(id), {r3, r2}, context);
  ASSERT_TRUE(plan) << plan.error().display();
  std::map<std::string, std::string> from;
  for (const auto& reset : plan->resets) from[reset.path] = reset.version;
  EXPECT_EQ(from, (std::map<std::string, std::string>{{"a.txt", r1}, {"b.txt", r2}}));
  // The undone files have uncommitted changes now.
  EXPECT_EQ(plan->changed_since_staged, (std::vector<std::string>{"a.txt", "b.txt"}));

  EXPECT_EQ(message_of(h.error("undo_commits", {{"projectId", id}, {"commitIds", {r1}}, {"skipConfirm", true}})),
            "The first revision has no earlier state to restore, so it cannot be undone.");
}

TEST_F(BridgeFiles, RevertThrowsAwayChangesAndNewFiles) {
  three_revisions();
  put_file(folder / "a.txt", "scribbled\n");
  put_file(folder / "n.txt", "new\n");
  h.ok("revert_files", {{"projectId", id}, {"selection", paths_selection({"a.txt", "n.txt"})}, {"skipConfirm", true}});
  EXPECT_EQ(file_text(folder / "a.txt"), "three\n");
  EXPECT_FALSE(fs::exists(folder / "n.txt"));
  auto changes = bridge.operations->working_changes(handle_of(id));
  ASSERT_TRUE(changes) << changes.error().display();
  for (const auto& c : *changes)
    if (c.status != 0) ADD_FAILURE() << "left changed: " << c.path << " " << int(c.status);
}

// What the working copy holds outside the engine's folder: one line per
// entry, a link with where it points, a file with its bytes.
std::vector<std::string> working_copy_listing(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().lexically_relative(root).generic_string();
    if (path == ".vossel") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      lines.push_back(path + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      lines.push_back(path + "/");
    else
      lines.push_back(path + " = " + file_text(it->path()));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The engine keeps no symbolic links, so a deleted folder, a folder replaced
// by a link and a file replaced by one all list the committed files as
// deleted. Reverting them as the changes view lists them puts each file back
// at its own place and leaves what a link pointed at as it was, unsaved edits
// included.
TEST_F(BridgeFiles, RevertPutsCommittedFilesBackWhereAFolderOrALinkStood) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> listed;
  } cases[] = {
      {"folder deleted", [](const fs::path& at) { fs::remove_all(at / "d"); }, {"d/x.txt"}},
      {"folder replaced by a link",
       [](const fs::path& at) {
         fs::remove_all(at / "d");
         fs::create_directory_symlink("t", at / "d");
       },
       {"d/x.txt"}},
      {"file replaced by a link",
       [](const fs::path& at) {
         fs::remove(at / "a.txt");
         fs::create_symlink("t.txt", at / "a.txt");
       },
       {"a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = work / ("case-" + std::to_string(&c - cases));
    const std::string project = create_local(at);
    put_file(at / "a.txt", "one\n");
    put_file(at / "t.txt", "tee\n");
    put_file(at / "d/x.txt", "ex\n");
    put_file(at / "t/y.txt", "why\n");
    commit(project, "first", {"a.txt", "t.txt", "d/x.txt", "t/y.txt"});
    put_file(at / "t.txt", "tee, not yet saved in a revision\n");
    c.change(at);
    h.ok("revert_files", {{"projectId", project}, {"selection", paths_selection(c.listed)}, {"skipConfirm", true}});
    EXPECT_EQ(working_copy_listing(at),
              (std::vector<std::string>{"a.txt = one\n", "d/", "d/x.txt = ex\n",
                                        "t.txt = tee, not yet saved in a revision\n", "t/", "t/y.txt = why\n"}));
    auto left = bridge.operations->working_changes(handle_of(project));
    ASSERT_TRUE(left) << left.error().display();
    std::vector<std::string> changed;
    for (const auto& change : *left)
      if (change.status != 0) changed.push_back(change.path);
    EXPECT_EQ(changed, std::vector<std::string>{"t.txt"});
  }
}

TEST_F(BridgeFiles, CheckingARevisionOutSetsTheBranchBack) {
  three_revisions();
  commands::OperationContext context;
  auto inspection = bridge.operations->inspect_checkout(handle_of(id), r1, context);
  ASSERT_TRUE(inspection) << inspection.error().display();
  EXPECT_EQ(inspection->unpushed_after, 2u);
  EXPECT_FALSE(inspection->pull_hint);
  EXPECT_FALSE(inspection->has_changes);

  EXPECT_EQ(h.ok("checkout_commit", {{"projectId", id}, {"commitId", r1}, {"skipConfirm", true}}), json(true));
  EXPECT_EQ(file_text(folder / "a.txt"), "one\n");
  EXPECT_EQ(file_text(folder / "b.txt"), "bee\n");
  auto history = bridge.side->history_page(handle_of(id), 0, 5);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.id, r1);
  EXPECT_EQ(message_of(h.error("checkout_commit", {{"projectId", id}, {"commitId", r3}, {"skipConfirm", true}})),
            "This revision is not on the current branch, so the branch cannot be reset to it.");
}

// path -> status of a commit-files reply.
std::map<std::string, std::string> statuses_of(const json& page) {
  std::map<std::string, std::string> out;
  for (const auto& e : page.value("entries", json::array()))
    out[e.value("path", std::string())] = e.value("status", std::string());
  return out;
}

TEST_F(BridgeFiles, CommitFilesListWhatTheRevisionsChanged) {
  auto timeline = std::make_shared<commands::timeline::TimelineEnv>();
  timeline->ops = vcs_env->operations;
  timeline->vossel = bridge.timeline;
  timeline->db = h.context.db;
  commands::timeline::install_commit_file_commands(h.dispatcher(), timeline);
  three_revisions();
  fs::remove(folder / "b.txt");
  put_file(folder / "n.txt", "new\n");
  put_file(folder / "a.png", "not really a picture\n");
  const std::string r4 = commit(id, "fourth", {"b.txt", "n.txt", "a.png"});

  EXPECT_EQ(statuses_of(h.ok("get_commit_files", {{"projectId", id}, {"commitId", r1}})),
            (std::map<std::string, std::string>{{"a.txt", "added"}, {"b.txt", "added"}}));
  EXPECT_EQ(statuses_of(h.ok("get_commit_files", {{"projectId", id}, {"commitId", r2}})),
            (std::map<std::string, std::string>{{"a.txt", "modified"}}));
  const json fourth = h.ok("get_commit_files", {{"projectId", id}, {"commitId", r4}});
  EXPECT_EQ(statuses_of(fourth),
            (std::map<std::string, std::string>{{"a.png", "added"}, {"b.txt", "deleted"}, {"n.txt", "added"}}));
  for (const auto& e : fourth.value("entries", json::array()))
    EXPECT_EQ(e.value("is_binary", false), e.value("path", std::string()) == "a.png") << e.dump();
  // Several revisions: per path, the first named revision that changed it.
  EXPECT_EQ(statuses_of(h.ok("get_multi_commit_files", {{"projectId", id}, {"commitIds", {r2, r1}}})),
            (std::map<std::string, std::string>{{"a.txt", "modified"}, {"b.txt", "added"}}));
  EXPECT_EQ(statuses_of(h.ok("get_multi_commit_files", {{"projectId", id}, {"commitIds", {r1, r2}}})),
            (std::map<std::string, std::string>{{"a.txt", "added"}, {"b.txt", "added"}}));
  EXPECT_EQ(statuses_of(h.ok("get_multi_commit_files", {{"projectId", id}, {"commitIds", {r4, r1}}})),
            (std::map<std::string, std::string>{
                {"a.png", "added"}, {"a.txt", "added"}, {"b.txt", "deleted"}, {"n.txt", "added"}}));
  EXPECT_FALSE(h.call("get_commit_files", {{"projectId", id}, {"commitId", std::string(64, 'e')}}).ok);
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_files_test
