// The Branches tab and the project toolbar in the real window, on real
// Vossel projects: a branch created and switched to from the page, a commit
// on it, the switch back and the merge from the page, checked by the file's
// bytes on disk and the branch list the page shows; and a project on the
// loopback host pushed and synced with the toolbar's buttons.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "machine_online.hpp"
#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class BranchPagesWindowTest : public test::WindowTestBase {
 protected:
  BranchPagesWindowTest() : WindowTestBase(240) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
    // The test machine may have no network interface but loopback.
    test::fix_machine_online(true);
  }
  void TearDown() override {
    WindowTestBase::TearDown();
    test::fix_machine_online(false);
  }

  void start() {
    start_program();
  }

  ::testing::AssertionResult until(const std::string& condition, const std::string& error_selector = "#branches-error") {
    return wait_for(condition, error_selector);
  }
  void screenshot(const std::string& name) { screenshot_to(fs::path(TW2_ARTEFACT_DIR) / name); }

  std::string create_project(const std::string& name, const fs::path& folder, json extra = json::object()) {
    extra["name"] = name;
    extra["path"] = folder.string();
    extra["vcs"] = "vossel";
    auto created = invoke_from_page("create_project", extra);
    EXPECT_EQ(created["ok"], true) << created.dump();
    const std::string id = created["value"].value("id", std::string());
    // Opened as the page opens it before anything is committed.
    auto opened = invoke_from_page("open_project", {{"projectId", id}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    return id;
  }
  void commit_all(const std::string& id, const std::string& message) {
    auto done = invoke_from_page("commit", {{"projectId", id},
                                            {"message", message},
                                            {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
  }
  // Opens the project from the list as a person does, on the given tab.
  void open_from_list(const std::string& id, const std::string& tab) {
    click("header nav button[data-page=projects]");
    ASSERT_TRUE(until("document.querySelector('#project-list button[data-project-id=\"" + id + "\"]')", "#projects-error"));
    click("#project-list button[data-project-id=\"" + id + "\"]");
    // The view's own error line is not watched: the Files tab may meet a
    // tree still loading, which is not this test's business.
    ASSERT_TRUE(until("document.getElementById('page-project').dataset.opened === '1'", "#toolbar-error"));
    click("#project-tabs button[data-tab=" + tab + "]");
  }
  // Presses a toolbar button and waits until its command has answered and the
  // toolbar has read the server's state again.
  void press(const std::string& selector) {
    const json runs = js("return Number(document.getElementById('project-toolbar').dataset.runs || 0);");
    click(selector);
    ASSERT_TRUE(until("Number(document.getElementById('project-toolbar').dataset.runs || 0) > " + runs.dump(),
                      "#toolbar-never-shown"));
    const auto error = js("const e = document.getElementById('toolbar-error'); return e.hidden ? null : e.textContent;");
    ASSERT_TRUE(error.is_null()) << selector << ": " << error.get<std::string>();
  }
  json branch_list() {
    return js("return [...document.querySelectorAll('#branch-list li')].map(li => "
              "({name: li.dataset.branch, current: li.dataset.current === '1'}));");
  }

  static void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  ::vossel::testing::TempDir work_;
  ::vossel::testing::EnvGuard env_;
  // Ends after the program (TearDown), so no open project loses its server first.
  std::optional<::vossel::host::HostProcess> host_;
};

TEST_F(BranchPagesWindowTest, ABranchMadeOnThePageIsMergedBackFromThePage) {
  start();
  const fs::path folder = work_.path() / "Poster";
  const std::string id = create_project("Poster", folder);
  ASSERT_FALSE(id.empty());
  write_file(folder / "art" / "title.txt", "first title\n");
  write_file(folder / "keep.txt", "unchanged\n");
  commit_all(id, "first poster");

  ASSERT_NO_FATAL_FAILURE(open_from_list(id, "branches"));
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')"));
  const json before = branch_list();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  const std::string trunk = before[0]["name"];

  // A new branch, switched to from the page.
  js("document.getElementById('branch-new-name').value = 'bolder-title';"
     "document.getElementById('branch-new-switch').checked = true;");
  click("#branch-create-submit");
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"bolder-title\"][data-current=\"1\"]')"));
  EXPECT_NE(text_of("#branches-status").find("switched to it"), std::string::npos) << text_of("#branches-status");
  EXPECT_EQ(text_of("#project-branch"), "bolder-title");

  // A commit on the branch, as the page sends it.
  write_file(folder / "art" / "title.txt", "BOLDER TITLE\n");
  commit_all(id, "bolder title");

  // Back on the trunk the file is as it was.
  click("#branch-list li[data-branch=\"" + trunk + "\"] .branch-switch");
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"" + trunk + "\"][data-current=\"1\"]')"));
  EXPECT_EQ(read_file(folder / "art" / "title.txt"), "first title\n");

  // A name already taken: the command's refusal reaches the page in words.
  js("document.getElementById('branch-new-name').value = 'bolder-title';");
  click("#branch-create-submit");
  ASSERT_TRUE(until("!document.getElementById('branches-error').hidden", "#no-error-line"));
  const std::string refusal = text_of("#branches-error");
  EXPECT_FALSE(refusal.empty());
  EXPECT_NE(refusal.front(), '{') << refusal;
  EXPECT_EQ(js("return document.querySelector('#branch-list li[data-current=\"1\"]').dataset.branch;"), trunk);

  // The merge from the page: its preview first, then the merge itself.
  click("#branch-list li[data-branch=\"bolder-title\"] .branch-merge");
  ASSERT_TRUE(until("document.getElementById('merge-preview').dataset.ready === '1'"));
  const std::string preview = text_of("#merge-preview");
  EXPECT_EQ(preview.find("No preview"), std::string::npos) << preview;
  EXPECT_NE(preview.find("1 file changed"), std::string::npos) << preview;
  click("#merge-start");
  ASSERT_TRUE(until("document.getElementById('branches-status').textContent.startsWith('Merged ')"));
  EXPECT_EQ(text_of("#branches-status"), "Merged bolder-title.");
  EXPECT_TRUE(js("return document.getElementById('merge-panel').hidden;") == true);
  EXPECT_TRUE(js("return document.getElementById('conflicts').hidden;") == true);

  EXPECT_EQ(read_file(folder / "art" / "title.txt"), "BOLDER TITLE\n");
  EXPECT_EQ(read_file(folder / "keep.txt"), "unchanged\n");
  ASSERT_TRUE(until("document.querySelectorAll('#branch-list li').length === 2"));
  json names = json::array();
  for (const auto& b : branch_list()) names.push_back(b["name"]);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), "bolder-title"), names.end()) << names.dump();
  EXPECT_EQ(js("return document.querySelector('#branch-list li[data-current=\"1\"]').dataset.branch;"), trunk);
  screenshot("branches-tab.png");

  // The merge is in the trunk's history: nothing is left to commit or merge.
  auto changes = invoke_from_page("working_copy_status", {{"projectId", id}});
  ASSERT_EQ(changes["ok"], true) << changes.dump();
  EXPECT_EQ(changes["value"]["in_progress"]["type"], "None") << changes.dump();

  // The merged branch is deleted from the page: the first click asks, the second deletes.
  click("#branch-list li[data-branch=\"bolder-title\"] .branch-delete");
  EXPECT_EQ(text_of("#branch-list li[data-branch=\"bolder-title\"] .branch-delete"), "Really delete");
  EXPECT_EQ(branch_list().size(), 2u);
  // A refresh that draws the rows again between the two clicks keeps asking.
  const std::string loaded = js("return document.getElementById('branch-list').dataset.loaded;").get<std::string>();
  js("document.getElementById('branch-list').dataset.drawn = ''; return true;");
  app_->emit("vcs://state/branches", {{"projectId", id}});
  ASSERT_TRUE(until("document.getElementById('branch-list').dataset.loaded !== '" + loaded + "'"));
  EXPECT_EQ(text_of("#branch-list li[data-branch=\"bolder-title\"] .branch-delete"), "Really delete");
  click("#branch-list li[data-branch=\"bolder-title\"] .branch-delete");
  ASSERT_TRUE(until("document.getElementById('branches-status').textContent === 'Deleted bolder-title.'"));
  ASSERT_TRUE(until("document.querySelectorAll('#branch-list li').length === 1"));
  EXPECT_EQ(branch_list()[0]["name"], trunk);
  EXPECT_EQ(read_file(folder / "art" / "title.txt"), "BOLDER TITLE\n");
}

TEST_F(BranchPagesWindowTest, ConflictsAreSettledAsMineAndByAnEditFromThePage) {
  start();
  const fs::path folder = work_.path() / "Cover";
  const std::string id = create_project("Cover", folder);
  ASSERT_FALSE(id.empty());
  write_file(folder / "cover.txt", "base\n");
  write_file(folder / "notes.txt", "base notes\n");
  commit_all(id, "base cover");

  ASSERT_NO_FATAL_FAILURE(open_from_list(id, "branches"));
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')"));
  const std::string trunk = branch_list()[0]["name"];
  js("document.getElementById('branch-new-name').value = 'theirs';");
  click("#branch-create-submit");
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"theirs\"][data-current=\"1\"]')"));
  write_file(folder / "cover.txt", "their cover\n");
  write_file(folder / "notes.txt", "their notes\n");
  commit_all(id, "their cover");
  click("#branch-list li[data-branch=\"" + trunk + "\"] .branch-switch");
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"" + trunk + "\"][data-current=\"1\"]')"));
  write_file(folder / "cover.txt", "my cover\n");
  write_file(folder / "notes.txt", "my notes\n");
  commit_all(id, "my cover");

  click("#branch-list li[data-branch=\"theirs\"] .branch-merge");
  ASSERT_TRUE(until("document.getElementById('merge-preview').dataset.ready === '1'"));
  click("#merge-start");
  ASSERT_TRUE(until("!document.getElementById('conflicts').hidden"));
  EXPECT_NE(text_of("#branches-status").find("stopped on conflicts"), std::string::npos) << text_of("#branches-status");
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"cover.txt\"][data-state=\"conflicted\"]')"));
  screenshot("branches-conflict.png");

  click("#conflict-list li[data-path=\"cover.txt\"] .take-mine");
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"cover.txt\"][data-state=\"resolved\"]') || "
        "document.getElementById('conflicts').hidden"));
  EXPECT_EQ(read_file(folder / "cover.txt"), "my cover\n");

  // The other file is edited on the page and saved as the resolution.
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"notes.txt\"][data-state=\"conflicted\"]')"));
  click("#conflict-list li[data-path=\"notes.txt\"] .edit-file");
  ASSERT_TRUE(until("!document.getElementById('conflict-editor').hidden"));
  js("document.getElementById('conflict-text').value = 'both notes\\n';");
  click("#conflict-save");
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"notes.txt\"][data-state=\"resolved\"]') || "
                    "document.getElementById('conflicts').hidden"));
  EXPECT_EQ(read_file(folder / "notes.txt"), "both notes\n");
  click("#merge-continue");
  ASSERT_TRUE(until("document.getElementById('branches-status').textContent === 'The merge is finished.'"));
  ASSERT_TRUE(until("document.getElementById('conflicts').hidden"));
  EXPECT_EQ(read_file(folder / "cover.txt"), "my cover\n");
  EXPECT_EQ(read_file(folder / "notes.txt"), "both notes\n");
  auto status = invoke_from_page("working_copy_status", {{"projectId", id}});
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["in_progress"]["type"], "None") << status.dump();
  EXPECT_EQ(status["value"]["entries"], json::array()) << status.dump();
}

// A text box hands its text back with "\n" alone; an edit saved from it keeps
// the line ends the conflicted file had, not one changed line per line.
TEST_F(BranchPagesWindowTest, AnEditSavedFromThePageKeepsTheFilesLineEnds) {
  start();
  const fs::path folder = work_.path() / "Script";
  const std::string id = create_project("Script", folder);
  ASSERT_FALSE(id.empty());
  // A file kept with a lone CR is one line to the text merge, which puts its
  // markers around the whole of each side: that person writes the text anew.
  const struct {
    const char* name;
    const char* eol;
    bool rewritten;
  } files[] = {{"windows.txt", "\r\n", false}, {"unix.txt", "\n", false}, {"mac.txt", "\r", true}};
  const auto lines = [](std::initializer_list<std::string> parts, const std::string& eol) {
    std::string out;
    for (const auto& part : parts) out += part + eol;
    return out;
  };
  for (const auto& f : files) write_file(folder / f.name, lines({"scene one", "base line", "the end"}, f.eol));
  commit_all(id, "base script");

  ASSERT_NO_FATAL_FAILURE(open_from_list(id, "branches"));
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')"));
  const std::string trunk = branch_list()[0]["name"];
  js("document.getElementById('branch-new-name').value = 'theirs';");
  click("#branch-create-submit");
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"theirs\"][data-current=\"1\"]')"));
  for (const auto& f : files) write_file(folder / f.name, lines({"scene one", "their line", "the end"}, f.eol));
  commit_all(id, "their script");
  click("#branch-list li[data-branch=\"" + trunk + "\"] .branch-switch");
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"" + trunk + "\"][data-current=\"1\"]')"));
  for (const auto& f : files) write_file(folder / f.name, lines({"scene one", "my line", "the end"}, f.eol));
  commit_all(id, "my script");
  click("#branch-list li[data-branch=\"theirs\"] .branch-merge");
  ASSERT_TRUE(until("document.getElementById('merge-preview').dataset.ready === '1'"));
  click("#merge-start");
  ASSERT_TRUE(until("!document.getElementById('conflicts').hidden"));

  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string row = std::string("#conflict-list li[data-path=\"") + f.name + "\"]";
    ASSERT_TRUE(until("document.querySelector('" + row + "[data-state=\"conflicted\"]')"));
    click(row + " .edit-file");
    ASSERT_TRUE(until("!document.getElementById('conflict-editor').hidden && "
                      "document.getElementById('conflict-editing').textContent === '" + std::string(f.name) + "'"));
    // The person keeps the first and last lines the box shows and writes the
    // middle one, or writes the whole text anew.
    if (f.rewritten)
      js("document.getElementById('conflict-text').value = 'scene one\\nboth lines\\nthe end\\n';");
    else
      js("const box = document.getElementById('conflict-text');"
         "const shown = box.value.split('\\n');"
         "box.value = [shown[0], 'both lines', shown[shown.length - 2], ''].join('\\n');");
    click("#conflict-save");
    ASSERT_TRUE(until("document.querySelector('" + row + "[data-state=\"resolved\"]') || "
                      "document.getElementById('conflicts').hidden"));
    EXPECT_EQ(read_file(folder / f.name), lines({"scene one", "both lines", "the end"}, f.eol));
  }
}

TEST_F(BranchPagesWindowTest, TheToolbarPushesAndSyncsWithTheServer) {
  host_.emplace(VOSSEL_HOST_PROGRAM, work_.path() / "host");
  // Without a sign-in: a server that runs one has the person sign in before a push.
  host_->grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  start();
  const fs::path first = work_.path() / "Film";
  const std::string a = create_project("Film", first, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  write_file(first / "shots" / "one.txt", "shot one\n");
  commit_all(a, "first shot");

  ASSERT_NO_FATAL_FAILURE(open_from_list(a, "branches"));
  ASSERT_TRUE(until("document.getElementById('project-toolbar').dataset.server === '1'", "#toolbar-error"));
  EXPECT_EQ(js("return document.getElementById('toolbar-sync').disabled;"), false);
  ASSERT_NO_FATAL_FAILURE(press("#toolbar-push"));
  EXPECT_EQ(text_of("#toolbar-status"), "Pushed.");
  // What the server lacks is read again after the push: nothing is left to push.
  EXPECT_EQ(js("return document.getElementById('toolbar-pull-state').dataset.push;"), "0")
      << text_of("#toolbar-pull-state") << " / " << js("return document.getElementById('toolbar-pull-state').title;");

  // A second copy of the same repository takes the first one's work, commits
  // and pushes; the first one's Sync brings it in.
  auto row = invoke_from_page("list_projects");
  std::string remote;
  for (const auto& p : row["value"])
    if (p["id"] == a && p["remote_url"].is_string()) remote = p["remote_url"];
  ASSERT_FALSE(remote.empty()) << row.dump();
  const fs::path second = work_.path() / "Film copy";
  const std::string b = create_project("Film copy", second, {{"remoteUrl", remote}});
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(read_file(second / "shots" / "one.txt"), "shot one\n");
  write_file(second / "shots" / "two.txt", "shot two\n");
  commit_all(b, "second shot");
  auto pushed = invoke_from_page("push", {{"projectId", b}});
  ASSERT_EQ(pushed["ok"], true) << pushed.dump();

  ASSERT_NO_FATAL_FAILURE(open_from_list(a, "branches"));
  ASSERT_NO_FATAL_FAILURE(press("#toolbar-sync"));
  EXPECT_EQ(text_of("#toolbar-status"), "Your copy now matches the server.");
  EXPECT_EQ(read_file(first / "shots" / "two.txt"), "shot two\n");
  EXPECT_EQ(read_file(first / "shots" / "one.txt"), "shot one\n");
  // A second sync finds nothing new.
  ASSERT_NO_FATAL_FAILURE(press("#toolbar-sync"));
  EXPECT_EQ(text_of("#toolbar-status"), "Your copy was already up to date.");
  screenshot("project-toolbar.png");
}

// A push the server refuses: while it runs its progress shows in the toolbar
// and in the operations list; once refused, its words (not its record's
// JSON) are in both and the toolbar's buttons work again.
TEST_F(BranchPagesWindowTest, APushTheServerRefusesIsShownInWordsAndFreesTheToolbar) {
  host_.emplace(VOSSEL_HOST_PROGRAM, work_.path() / "host");
  host_->grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  start();
  const fs::path folder = work_.path() / "Flyer";
  const std::string id = create_project("Flyer", folder, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(id.empty());
  write_file(folder / "front.txt", "front\n");
  commit_all(id, "front");
  ASSERT_NO_FATAL_FAILURE(open_from_list(id, "branches"));
  ASSERT_TRUE(until("document.getElementById('project-toolbar').dataset.server === '1'", "#toolbar-error"));
  // What the page showed while the push ran, noted the moment each appeared.
  js("window.__seen = {}; new MutationObserver(() => {"
     " if (!document.getElementById('toolbar-op').hidden) window.__seen.toolbar = true;"
     " if (document.querySelector('#operations li.operation')) window.__seen.list = true;"
     " if (document.getElementById('toolbar-push').disabled) window.__seen.busy = true;"
     "}).observe(document.body, {subtree: true, childList: true, attributes: true});");
  host_->grpc_fault({{"method", "BranchPush"}, {"code", 9}, {"message", "the branch is frozen"}, {"count", -1}});
  const json runs = js("return Number(document.getElementById('project-toolbar').dataset.runs || 0);");
  click("#toolbar-push");
  ASSERT_TRUE(until("Number(document.getElementById('project-toolbar').dataset.runs || 0) > " + runs.dump(),
                    "#toolbar-never-shown"));
  EXPECT_EQ(js("return window.__seen;"), json({{"toolbar", true}, {"list", true}, {"busy", true}}));
  EXPECT_EQ(js("return document.getElementById('toolbar-error').hidden;"), false);
  const std::string words = text_of("#toolbar-error");
  EXPECT_EQ(words.find('{'), std::string::npos) << words;
  EXPECT_FALSE(words.empty());
  EXPECT_EQ(js("return document.getElementById('toolbar-op').hidden;"), true);
  for (const char* button : {"toolbar-sync", "toolbar-pull", "toolbar-push"})
    EXPECT_EQ(js(std::string("return document.getElementById('") + button + "').disabled;"), false) << button;
  EXPECT_EQ(js("return document.getElementById('project-toolbar').dataset.busy;"), "");
  ASSERT_TRUE(until("document.querySelector('#operations li.failed .op-error')", "#toolbar-never-shown"));
  const std::string listed = text_of("#operations li.failed .op-error");
  EXPECT_EQ(listed.find('{'), std::string::npos) << listed;
  EXPECT_EQ(listed, words);
  EXPECT_EQ(text_of("#toolbar-status"), "");
}

// A sign-in started by the program (the toolbar's Sign in, or creating or
// cloning a project on a server): the login page's address and its device
// code are shown until the sign-in ends.
TEST_F(BranchPagesWindowTest, ASignInShowsTheLoginPageAndItsCodeUntilItEnds) {
  start();
  EXPECT_EQ(js("return document.getElementById('signin').hidden;"), true);
  app_->emit("vossel-login-url", {{"url", "https://login.example/device?user_code=WDJB-MJHT"}});
  ASSERT_TRUE(until("!document.getElementById('signin').hidden", "#projects-error"));
  EXPECT_EQ(text_of("#signin-url"), "https://login.example/device?user_code=WDJB-MJHT");
  EXPECT_EQ(text_of("#signin-code"), "Code: WDJB-MJHT");
  screenshot("signin.png");
  app_->emit("vossel-login-done", json::object());
  ASSERT_TRUE(until("document.getElementById('signin').hidden", "#projects-error"));
  EXPECT_EQ(js("return document.getElementById('signin').dataset.state;"), "done");
  // An address without a code shows no code.
  app_->emit("vossel-login-url", {{"url", "https://login.example/approve"}});
  ASSERT_TRUE(until("!document.getElementById('signin').hidden", "#projects-error"));
  EXPECT_EQ(text_of("#signin-code"), "");
}

}  // namespace
}  // namespace tw2::desktop
