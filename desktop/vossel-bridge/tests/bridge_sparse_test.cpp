// The sparse-view commands on a local Vossel project, through the command
// layer: the preflight and check, exclusion through the view filter,
// download of a path and of everything, and the refusals.

#include <algorithm>
#include <functional>

#include "bridge_command_fixture.hpp"
#include "tw2/commands/branches/branch_commands.hpp"
#include "tw2/commands/timeline/sparse_views.hpp"
#include "tw2/vossel/change_stage.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"

namespace tw2::vossel_bridge::bridge_sparse_test {
namespace {

using namespace bridge_fixture;

// Runs the sparse-view commands against a real project folder on disk and compares the replies,
// the files left in the folder and the reported sparse state. The member initialisers create the
// project first; the constructor then installs the sparse commands, writes three files under art
// and src and commits them, so a test starts from a committed working copy with no sparse view.
// Requests mostly go through the command dispatcher; tests that need an operation context of their
// own call the timeline directly.
class BridgeSparse : public BridgeCommandFixture {
 protected:
  BridgeSparse() {
    auto timeline = std::make_shared<commands::timeline::TimelineEnv>();
    timeline->ops = vcs_env->operations;
    timeline->vossel = bridge.timeline;
    timeline->db = h.context.db;
    commands::timeline::install_sparse_commands(h.dispatcher(), timeline);
    put_file(folder / "art" / "a.png", "picture a");
    put_file(folder / "art" / "deep" / "b.png", "picture b");
    put_file(folder / "src" / "c.txt", "source\n");
    // The files must be in the repository: a path without repository files counts as untracked,
    // and an uncommitted one as a pending change.
    commit(id, "first", {"art", "src"});
  }

  json make_sparse(const std::vector<std::string>& paths) {
    return json{{"projectId", id}, {"paths", paths}, {"options", {{"proceed_non_cone", false}}}};
  }
  // The request shape shared by preflight_sparse and sparse_check; disable_all carries no paths
  // key at all, not an empty list.
  json action(const std::string& kind, const std::vector<std::string>& paths) {
    json a{{"kind", kind}};
    if (kind != "disable_all") a["paths"] = paths;
    return json{{"projectId", id}, {"action", a}, {"yes", false}};
  }

  // Declared before id, because members initialise in declaration order and create_local needs the
  // finished path.
  fs::path folder = work / "sparse";
  std::string id = create_local(folder);
};

// One continuous story: each step relies on the filter and the files left by the step before it,
// so the order of the calls matters.
TEST_F(BridgeSparse, AFolderIsExcludedDownloadedAgainAndEverythingComesBack) {
  EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), (json{{"mode", "disabled"}, {"patterns", json::array()}}));
  const json before = h.ok("preflight_sparse", action("make_sparse", {"art"}));
  EXPECT_EQ(before.value("cone_safety", ""), "safe") << before.dump();
  EXPECT_EQ(before.value("current_mode", ""), "disabled");
  EXPECT_TRUE(before["pending_changes_in_target"].empty());
  EXPECT_TRUE(before["untracked_targets"].empty());
  // The check only answers what the caller should do next; the files are still there until
  // make_sparse runs.
  EXPECT_EQ(h.ok("sparse_check", action("make_sparse", {"art"})),
            (json{{"type", "proceed"}, {"proceedNonCone", false}, {"clearIgnored", false}}));

  EXPECT_TRUE(h.ok("make_sparse", make_sparse({"art"})).is_null());
  EXPECT_FALSE(fs::exists(folder / "art" / "a.png"));
  EXPECT_FALSE(fs::exists(folder / "art" / "deep" / "b.png"));
  EXPECT_EQ(file_text(folder / "src" / "c.txt"), "source\n");
  // The path art is kept as the anchored pattern /art, and the mode reads noncone although the
  // preflight called the cone safety safe.
  EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), (json{{"mode", "noncone"}, {"patterns", {"/art"}}}));
  // The files left out are no changes of the working copy.
  auto changed = bridge.side->changed_files(handle_of(id));
  ASSERT_TRUE(changed.has_value());
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(changed->empty()) << changed->front().path;

  // What is left out already holds nothing to exclude.
  const json again = h.ok("preflight_sparse", action("make_sparse", {"art"}));
  EXPECT_EQ(again.value("current_mode", ""), "noncone");
  // With art already left out, the preflight lists it as untracked, and the check turns that into
  // nothingToExclude instead of proceed.
  EXPECT_EQ(again["untracked_targets"], json({"art"}));
  EXPECT_EQ(h.ok("sparse_check", action("make_sparse", {"art"})),
            (json{{"type", "nothingToExclude"}, {"targets", {"art"}}}));
  EXPECT_EQ(message_of(h.error("make_sparse", make_sparse({"art"}))),
            "art holds no files of the repository, so there is nothing to exclude.");

  // Only the subfolder is taken back in: b.png returns while a.png, directly under the still
  // excluded art, stays away.
  EXPECT_TRUE(h.ok("download", {{"projectId", id}, {"paths", {"art/deep"}}, {"options", {{"proceed_non_cone", false}}}})
                  .is_null());
  EXPECT_EQ(file_text(folder / "art" / "deep" / "b.png"), "picture b");
  EXPECT_FALSE(fs::exists(folder / "art" / "a.png"));

  // Asking about disable_all yields a request for confirmation; the download itself happens in
  // disable_sparse.
  EXPECT_EQ(h.ok("sparse_check", action("disable_all", {})), (json{{"type", "confirmDownloadAll"}}));
  EXPECT_TRUE(h.ok("disable_sparse", {{"projectId", id}}).is_null());
  EXPECT_EQ(file_text(folder / "art" / "a.png"), "picture a");
  EXPECT_EQ(file_text(folder / "art" / "deep" / "b.png"), "picture b");
  EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), (json{{"mode", "disabled"}, {"patterns", json::array()}}));
}

// The files a view change removes or writes move the operation's bar to its
// end.
TEST_F(BridgeSparse, TheFileWorkOfAViewChangeIsReportedAsProgress) {
  ASSERT_TRUE(h.ok("make_sparse", make_sparse({"art"})).is_null());
  std::vector<float> bar;
  // Progress events without a progress number are skipped; the remaining values keep the order in
  // which they were sent.
  for (const auto& e : h.events())
    if (e.name == "op:progress" && e.payload["update"].contains("progress"))
      bar.push_back(e.payload["update"]["progress"].get<float>());
  ASSERT_FALSE(bar.empty());
  EXPECT_EQ(bar.back(), 1.0f);
  // Equal neighbours pass, a step back does not: 0.5, 0.5, 1.0 is accepted and 0.5, 0.4, 1.0 is
  // not.
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
}

TEST_F(BridgeSparse, ChangedOrProtectedPathsAreRefusedAndNothingIsRemoved) {
  put_file(folder / "src" / "c.txt", "changed\n");
  const json found = h.ok("preflight_sparse", action("make_sparse", {"src", ".tw"}));
  EXPECT_EQ(found["pending_changes_in_target"], json({"src/c.txt"})) << found.dump();
  EXPECT_EQ(found["protected_paths_in_target"], json({".tw"})) << found.dump();
  // One request holds both a changed and a protected path, and the answer is protected: that
  // reason goes before pendingChanges, which appears below once src is asked about alone.
  EXPECT_EQ(h.ok("sparse_check", action("make_sparse", {"src", ".tw"})), (json{{"type", "protected"}}));
  // The reply is the error record: the user's sentence and the error's code.
  const json protected_path = json::parse(h.error("make_sparse", make_sparse({".tw/settings"})), nullptr, false);
  EXPECT_EQ(protected_path.value("message", ""), "Path '.tw/settings' is protected and cannot be made sparse");
  EXPECT_EQ(protected_path.value("category", ""), "protected_path");
  EXPECT_EQ(h.ok("sparse_check", action("make_sparse", {"src"})), (json{{"type", "pendingChanges"}, {"count", 1}}));

  EXPECT_EQ(message_of(h.error("make_sparse", make_sparse({"src"}))),
            "Cannot exclude \u2014 1 file(s) have pending changes. Commit or revert them first.");
  // The edit exists only in the working copy, so removing the file despite the refusal would lose
  // it.
  EXPECT_EQ(file_text(folder / "src" / "c.txt"), "changed\n");
  // A trailing slash names the same folder: still refused.
  EXPECT_FALSE(h.call("make_sparse", make_sparse({"src/"})).ok);
  EXPECT_EQ(file_text(folder / "src" / "c.txt"), "changed\n");
  EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), (json{{"mode", "disabled"}, {"patterns", json::array()}}));

  // Paths outside the project never reach the filter.
  EXPECT_FALSE(h.call("make_sparse", make_sparse({"../outside"})).ok);
  // An absolute path is turned down by the preflight already, before any change is asked for.
  EXPECT_FALSE(h.call("preflight_sparse", action("make_sparse", {"/abs"})).ok);
}

// The checks before a view change run under the operation's cancellation: a
// cancelled change stops there, the staged state and the filter as they were.
TEST_F(BridgeSparse, ACancelledViewChangeStopsBeforeTouchingTheStagedStateOrTheFilter) {
  put_file(folder / "src" / "new.txt", "new\n");
  // A staged new file gives the test some staged state to lose; it is looked up again after each
  // cancelled call.
  ASSERT_TRUE(vossel::backend_stage(folder, "", {"src/new.txt"}, vossel::LogScope{}));
  // When the changes cannot be read this records a failure and returns false, so the error is not
  // dereferenced and the caller's check fails too.
  auto staged = [&] {
    auto changes = bridge.operations->working_changes(handle_of(id));
    EXPECT_TRUE(changes) << changes.error().display();
    if (!changes) return false;
    return std::any_of(changes->begin(), changes->end(), [](const auto& c) { return c.path == "src/new.txt" && c.staged; });
  };
  ASSERT_TRUE(staged());
  // These call the timeline directly, since the test has to hand in a context whose token it has
  // cancelled itself.
  const struct {
    const char* name;
    std::function<std::expected<void, commands::CommandError>(commands::OperationContext&)> run;
  } cases[] = {
      {"make_sparse", [&](auto& c) { return bridge.timeline->make_sparse(handle_of(id), {"art"}, false, c); }},
      {"disable_sparse", [&](auto& c) { return bridge.timeline->disable_sparse(handle_of(id), c); }},
  };
  for (const auto& c : cases) {
    commands::OperationContext cancelled;
    // Cancelled before the call starts, so the operation meets the cancellation at its first look
    // at the token.
    cancelled.token.cancel();
    auto stopped = c.run(cancelled);
    ASSERT_FALSE(stopped) << c.name;
    // The command error is a variant: get_if gives null for any other alternative, which the
    // assertion catches before error is used.
    const auto* error = std::get_if<vcs::VcsError>(&stopped.error());
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_TRUE(error->is<vcs::vcs_errors::Cancelled>()) << c.name << ": " << error->display();
    EXPECT_TRUE(staged()) << c.name;
    EXPECT_EQ(file_text(folder / "art" / "a.png"), "picture a") << c.name;
    EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), (json{{"mode", "disabled"}, {"patterns", json::array()}}))
        << c.name;
  }
}

TEST_F(BridgeSparse, ACommitWhileAFolderIsLeftOutKeepsItsFilesInTheRepository) {
  EXPECT_TRUE(h.ok("make_sparse", make_sparse({"art"})).is_null());
  // Without the exclusion really in force the commit below would prove nothing, so the test stops
  // here if the file is still present.
  ASSERT_FALSE(fs::exists(folder / "art" / "a.png"));
  put_file(folder / "src" / "c.txt", "changed\n");
  // Everything is selected while the art files are missing from disk. Were they taken for
  // deletions, the commit would record that and disable_sparse could not bring them back.
  h.ok("commit", {{"projectId", id}, {"message", "while sparse"}, {"selection", all_selection()}});
  EXPECT_TRUE(h.ok("disable_sparse", {{"projectId", id}}).is_null());
  EXPECT_EQ(file_text(folder / "art" / "a.png"), "picture a");
  EXPECT_EQ(file_text(folder / "art" / "deep" / "b.png"), "picture b");
  auto changed = bridge.side->changed_files(handle_of(id));
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty()) << changed->front().path;
}

// While another branch is viewed the view filter stays as it is. The
// operation's failure event carries the error record (its code and the
// user's sentence); download answers with the sentence itself, the other two
// with the record.
TEST_F(BridgeSparse, AViewChangeWhileViewingAnotherBranchFailsWithTheErrorRecord) {
  commands::branches::install_branch_commands(h.dispatcher(), vcs_env);
  // Without a checkout the current branch stays checked out, so viewing feature afterwards counts
  // as viewing another branch.
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", false}});
  ASSERT_TRUE(bridge.set_viewed_branch(id, std::string("feature"), [](std::uint8_t) {}));
  const std::string refusal =
      "You are viewing another branch. Go back to your checked-out branch before changing the view filter.";
  struct Case {
    std::string command;
    json args;
    bool reply_is_record;
  } cases[] = {
      {"download", {{"projectId", id}, {"paths", {"art"}}, {"options", {{"proceed_non_cone", false}}}}, false},
      {"make_sparse", make_sparse({"art"}), true},
      {"disable_sparse", {{"projectId", id}}, true},
  };
  // Events pile up over the cases, so the count of op:failed must be 1, 2 and 3 after the three
  // calls, and the last one belongs to the current command.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    const std::string reply = h.error(c.command, c.args);
    if (c.reply_is_record) {
      EXPECT_EQ(json::parse(reply, nullptr, false).value("category", ""), "nothing_to_do") << c.command << ": " << reply;
      EXPECT_EQ(message_of(reply), refusal) << c.command;
    } else {
      EXPECT_EQ(reply, refusal) << c.command;
    }
    std::vector<json> failed;
    for (const auto& e : h.events())
      if (e.name == "op:failed") failed.push_back(e.payload);
    ASSERT_EQ(failed.size(), ++failures) << c.command;
    const json error = json::parse(failed.back().value("error", ""), nullptr, false);
    // Parsing with exceptions off yields a discarded value for bad text, and value() throws on
    // anything but an object, so this has to come before the lookups.
    ASSERT_TRUE(error.is_object()) << c.command << ": " << failed.back().dump();
    EXPECT_EQ(error.value("category", ""), "nothing_to_do") << c.command;
    EXPECT_EQ(error.value("message", ""), refusal) << c.command;
    // The default is true, so a record lacking the field fails as well.
    EXPECT_EQ(error.value("retriable", true), false) << c.command;
  }
  EXPECT_EQ(file_text(folder / "art" / "a.png"), "picture a");
  EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), (json{{"mode", "disabled"}, {"patterns", json::array()}}));
}

// The state and the preflight agree: a filter that only takes paths back in,
// or holds only comments, leaves nothing out.
TEST_F(BridgeSparse, TheSparseStateIsOnOnlyWhileARuleLeavesSomethingOut) {
  const auto document = vossel_service::view_filter_path(folder);
  ASSERT_TRUE(document);
  struct Case {
    const char* text;
    json state;
  };
  // A lone !/art gives disabled with an empty pattern list, not a list holding that line. Once
  // /art is added, both kinds of line are reported in file order.
  const Case cases[] = {
      {"!/art\n", json{{"mode", "disabled"}, {"patterns", json::array()}}},
      {"# nothing yet\n\n", json{{"mode", "disabled"}, {"patterns", json::array()}}},
      {"!/art/deep\n/art\n", json{{"mode", "noncone"}, {"patterns", {"!/art/deep", "/art"}}}},
  };
  for (const Case& c : cases) {
    // Writes the filter document directly, so the commands are tried on text they did not produce
    // themselves.
    put_file(*document, c.text);
    EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), c.state) << c.text;
    EXPECT_EQ(h.ok("preflight_sparse", action("make_sparse", {"src"})).value("current_mode", ""),
              c.state["mode"].get<std::string>())
        << c.text;
  }
}

// A drop into the project is answered as shown only when the filter was read.
TEST_F(BridgeSparse, ADropFailsWhenTheViewFilterCannotBeRead) {
  const auto document = vossel_service::view_filter_path(folder);
  ASSERT_TRUE(document);
  // A folder in the document's place opens but every read of it fails.
  fs::create_directories(*document);
  // The dropped file really exists, so the failure comes from the filter and not from a missing
  // path.
  put_file(folder / "art" / "new.png", "new picture");
  commands::OperationContext context;
  auto dropped = bridge.timeline->include_dropped(handle_of(id), {"art/new.png"}, {false}, context);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("The view filter cannot be read")) << dropped.error();
}

// A filter that may be in force is never shown as no sparse view at all.
TEST_F(BridgeSparse, TheSparseStateFailsWhenTheViewFilterCannotBeRead) {
  const auto document = vossel_service::view_filter_path(folder);
  ASSERT_TRUE(document);
  fs::create_directories(*document);
  const std::string error = h.error("get_sparse_state", {{"projectId", id}});
  EXPECT_TRUE(error.starts_with("The view filter cannot be read: ")) << error;
  // The folder is empty, so fs::remove can delete it; the next query succeeds, showing that the
  // read error is not remembered.
  fs::remove(*document);
  EXPECT_EQ(h.ok("get_sparse_state", {{"projectId", id}}), (json{{"mode", "disabled"}, {"patterns", json::array()}}));
}

TEST_F(BridgeSparse, IgnoredFilesInAnExcludedFolderAreAskedAboutAndClearedOnRequest) {
  put_file(folder / ".vosselignore", "*.tmp\n");
  // The ignore file is committed so that it does not show up as a change of its own.
  commit(id, "ignore rules", {".vosselignore"});
  put_file(folder / "art" / "scratch.tmp", "scratch");
  put_file(folder / "art" / "deep" / "more.tmp", "more");
  const json found = h.ok("preflight_sparse", action("make_sparse", {"art"}));
  EXPECT_EQ(found["pending_changes_in_target"], json::array()) << found.dump();
  // Arrays compare in order: art/deep/more.tmp sorts before art/scratch.tmp. Ignored files are
  // listed here and not among the pending changes, so they lead to a question instead of a
  // refusal.
  EXPECT_EQ(found["ignored_in_target"], json({"art/deep/more.tmp", "art/scratch.tmp"})) << found.dump();
  EXPECT_EQ(h.ok("sparse_check", action("make_sparse", {"art"})),
            (json{{"type", "askIgnored"}, {"files", {"art/deep/more.tmp", "art/scratch.tmp"}}, {"proceedNonCone", false}}));
  json request = make_sparse({"art"});
  // This option answers the askIgnored question: the ignored files are deleted along with the
  // tracked ones, which lets the folder itself disappear.
  request["options"]["clear_ignored"] = true;
  EXPECT_TRUE(h.ok("make_sparse", request).is_null());
  EXPECT_FALSE(fs::exists(folder / "art")) << "the emptied folders go too";
  EXPECT_EQ(file_text(folder / "src" / "c.txt"), "source\n");
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_sparse_test
