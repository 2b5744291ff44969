// A Vossel project on the loopback host in the real window, from the page:
// changes listed and a selection committed with a message, pushed, in the
// history; a second copy pushes and the first one's Sync brings it in; a
// file reverted, restored from an older commit, read at a revision, its
// history and its change; a sync that conflicts settled file by file as
// mine and as theirs; branches made, switched to and deleted (a rename is
// refused); merge previews whose conflict counts are what the merge finds;
// a merge aborted, and one whose conflicts outlive a restart of the program;
// a submit's reply; and a clone from the host.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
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

// The tests reach the program by two roads: clicks and scripts in the page, whose results are
// waited for with until, and invoke_from_page, which calls a command and hands back its answer as
// JSON with "ok" and "value". Helpers that use ASSERT return void, since gtest allows it only
// there, and such a failure leaves just the helper. A caller that must stop too has to wrap the
// call in ASSERT_NO_FATAL_FAILURE.
class VosselProjectWindowTest : public test::WindowTestBase {
 protected:
  VosselProjectWindowTest() : WindowTestBase(400) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    // Set before a test calls start_program, so that the program finds it in its environment. The
    // folder lies in work_, which lasts for one test, so tests share no global state, while a
    // program started twice within one test meets the same folder again.
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
    test::fix_machine_online(true);
  }
  void TearDown() override {
    // The base comes down first, while the online state is still fixed. That state is held outside
    // the fixture, so it is put back here and does not carry over into the next test of the same
    // process.
    WindowTestBase::TearDown();
    test::fix_machine_online(false);
  }

  ::testing::AssertionResult until(const std::string& condition, const std::string& error_selector = "") {
    // The condition is a JavaScript expression, polled for up to 90 seconds. The last argument is
    // a script that describes the page when the wait fails: the id and text of each error element
    // not hidden, then both status lines. The "|| {}" keeps it from throwing when a status element
    // is not there; its text then reads as undefined.
    return wait_for(condition, error_selector, std::chrono::seconds(90),
                    "return [...document.querySelectorAll('.error:not([hidden])')].map(e => e.id + ': ' + "
                    "e.textContent).join(' | ') + ' || status: ' + (document.getElementById('toolbar-status') || "
                    "{}).textContent + ' / ' + (document.getElementById('branches-status') || {}).textContent;");
  }
  // The window as a picture, checked: the window's size, and more than one
  // colour in it (a page that did not draw is one flat colour).
  void vossel_shot(const std::string& name) {
    const fs::path file = fs::path(TW2_ARTEFACT_DIR) / ("vossel-project-" + name + ".png");
    ASSERT_NO_FATAL_FAILURE(screenshot_to(file));
    cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
    // cairo returns a surface even when the file is missing or unreadable, and tells of the
    // failure only in its status. The status is therefore checked before the size and the pixels
    // are used.
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << file;
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    EXPECT_GT(w, 200) << file;
    EXPECT_GT(h, 200) << file;
    // cairo asks for a flush before the pixels are read directly, so that pending drawing has
    // reached the memory.
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // Rows lie stride bytes apart, which can be more than w * 4, so a pixel is found at y * stride
    // + x * 4 and not by counting pixels from the start.
    const int stride = cairo_image_surface_get_stride(s);
    std::set<std::uint32_t> colours;
    // Only each seventh pixel of each seventh row is looked at (0, 7, 14 and so on), and both
    // loops end once three colours are found, so a drawn page passes after few samples. The mask
    // drops the top byte, which holds alpha or nothing, so that pixels differing only there count
    // as one colour.
    for (int y = 0; y < h && colours.size() < 3; y += 7)
      for (int x = 0; x < w && colours.size() < 3; x += 7)
        colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffffu);
    // The pixel memory belongs to the surface, so this comes after the last read. The colours were
    // copied into the set and can still be counted.
    cairo_surface_destroy(s);
    EXPECT_GE(colours.size(), 3u) << file << " is blank";
  }

  std::string make_project(const std::string& name, const fs::path& folder, json extra = json::object()) {
    // What the caller passes in extra decides the kind of project: "serverUrl" for one with a
    // server, "remoteUrl" for a second copy of a pushed one, nothing for a local one. The three
    // keys set here overwrite any of the same name.
    extra["name"] = name;
    extra["path"] = folder.string();
    extra["vcs"] = "vossel";
    auto created = invoke_from_page("create_project", extra);
    EXPECT_EQ(created["ok"], true) << created.dump();
    // The function returns a value, so it can't use ASSERT. An answer without an id gives an empty
    // string instead, which the caller can test for before going on.
    const std::string id = created["value"].value("id", std::string());
    auto opened = invoke_from_page("open_project", {{"projectId", id}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    return id;
  }
  // Opens the project from the list as a person does, on the given tab.
  void open_tab(const std::string& id, const std::string& tab) {
    click("header nav button[data-page=projects]");
    ASSERT_TRUE(until("document.querySelector('#project-list button[data-project-id=\"" + id + "\"]')", "#projects-error"));
    click("#project-list button[data-project-id=\"" + id + "\"]");
    // The tab is pressed only when the page has both marked the project as opened and put a name
    // in the header. Pressing earlier could act on a view that is still being filled.
    ASSERT_TRUE(until("document.getElementById('page-project').dataset.opened === '1' && "
                      "document.getElementById('project-name').textContent !== ''",
                      "#toolbar-error"));
    click("#project-tabs button[data-tab=" + tab + "]");
  }
  // The Changes tab's rows as [path, status].
  json change_rows() {
    // Sorted, so that the checks don't depend on the page's order. JavaScript sorts the pairs by
    // their joined text, such as "draft.txt,untracked", which puts them in order of path.
    return js("return [...document.querySelectorAll('#changes-list li')].map(li => [li.dataset.path, li.dataset.status]).sort();");
  }
  // Unticks the rows not in `keep`, types the message and presses Commit.
  void commit_selection(const std::vector<std::string>& keep, const std::string& message) {
    // Only boxes whose state differs from the wanted one are clicked, so it works from any
    // starting state: with three rows ticked and two to keep, just the third is clicked. A real
    // click also runs the page's own handlers, which setting "checked" from a script would not.
    js("const keep = new Set(" + json(keep).dump() + ");"
       "for (const li of document.querySelectorAll('#changes-list li')) {"
       " const box = li.querySelector('.change-select');"
       " if (box.checked !== keep.has(li.dataset.path)) box.click(); }");
    // Setting a value from a script fires no input event, so one is sent by hand for the page to
    // notice the message. The commit mark is removed so that the wait below can't be met by the
    // mark of an earlier commit. dump() turns the message into a quoted and escaped literal, so
    // quotes in it do no harm to the script.
    js("const m = document.getElementById('commit-message'); m.value = " + json(message).dump() +
       "; m.dispatchEvent(new Event('input'));"
       "delete document.getElementById('tab-changes').dataset.commit;");
    click("#commit-button");
    // Both ends of the commit stop the wait. A failed commit is then reported at once with the
    // page's error text, and not after the full time limit.
    ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)"));
    ASSERT_EQ(js("return document.getElementById('tab-changes').dataset.commit;"), "done")
        << text_of("#commit-error");
  }
  void commit_all(const std::string& id, const std::string& message) {
    // Goes straight to the command and leaves the Changes tab out of it, for tests in which a
    // commit is only a step on the way. Everything changed in the folder is taken, as the list of
    // exclusions is empty.
    auto done = invoke_from_page("commit", {{"projectId", id},
                                            {"message", message},
                                            {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
  }
  // Presses a toolbar button and waits until its command has answered.
  void press(const std::string& selector) {
    // The count is read before the click. Read afterwards, it might already include a quick
    // answer, and the wait for a greater number would run out. With 2 runs so far the wait is for
    // more than 2; a missing count is taken as 0.
    const json runs = js("return Number(document.getElementById('project-toolbar').dataset.runs || 0);");
    click(selector);
    ASSERT_TRUE(until("Number(document.getElementById('project-toolbar').dataset.runs || 0) > " + runs.dump()));
    // A failed command counts as a run too, so the end of the wait does not yet mean success. A
    // hidden error element gives null here. The text is fetched with get only when the assertion
    // fails, and in that case it is a string.
    const auto error = js("const e = document.getElementById('toolbar-error'); return e.hidden ? null : e.textContent;");
    ASSERT_TRUE(error.is_null()) << selector << ": " << error.get<std::string>();
  }
  json history_messages() {
    // Left in the page's order, unlike the other lists, because the order is part of what the
    // tests check: the newest commit comes first.
    return js("return [...document.querySelectorAll('#history-list .commit-message')].map(m => m.textContent);");
  }
  std::string remote_of(const std::string& id) {
    // Asks for the list afresh on each call, since a project may gain its remote only after it was
    // made. A row whose remote_url is not a string is passed over, so a project without a remote
    // ends in the failure below and an empty string.
    auto rows = invoke_from_page("list_projects");
    for (const auto& p : rows["value"])
      if (p["id"] == id && p["remote_url"].is_string()) return p["remote_url"];
    ADD_FAILURE() << "no remote for " << id << ": " << rows.dump();
    return {};
  }
  json branch_names() {
    return js("return [...document.querySelectorAll('#branch-list li')].map(li => li.dataset.branch).sort();");
  }
  std::string current_branch() {
    // When no row is marked as current the script gives null, which becomes an empty string here.
    // The tests therefore wait for a current row before they ask for the name.
    auto b = js("const li = document.querySelector('#branch-list li[data-current=\"1\"]'); return li ? li.dataset.branch : null;");
    return b.is_string() ? b.get<std::string>() : std::string();
  }
  void make_branch(const std::string& name, bool switch_to) {
    js("document.getElementById('branch-new-name').value = " + json(name).dump() + ";"
       "document.getElementById('branch-new-switch').checked = " + (switch_to ? "true" : "false") + ";");
    click("#branch-create-submit");
    // The wait fits the choice made. Without a switch it is enough that the row exists, as in
    // li[data-branch="islands"]; with a switch the row must also be marked current, so that files
    // written next belong to the new branch.
    ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"" + name + "\"]" +
                          (switch_to ? "[data-current=\"1\"]" : "") + "')",
                      "#branches-error"));
  }
  void switch_branch(const std::string& name) {
    // The row must already be in the list. Callers read and write the folder as soon as this
    // returns, so they rely on the current mark coming only after the branch's files are in place.
    click("#branch-list li[data-branch=\"" + name + "\"] .branch-switch");
    ASSERT_TRUE(until("document.querySelector('#branch-list li[data-branch=\"" + name + "\"][data-current=\"1\"]')",
                      "#branches-error"));
  }
  json conflict_rows() {
    return js("return [...document.querySelectorAll('#conflict-list li')].map(li => [li.dataset.path, li.dataset.state]).sort();");
  }

  static void write_file(const fs::path& file, const std::string& text) {
    // The parent folders are made first, since opening a stream creates none. Binary mode keeps
    // "\n" as one byte. The stream is a temporary, closed at the end of the statement, so the
    // whole text is in the file before the next step looks at it.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read_file(const fs::path& file) {
    // A file that can't be opened reads as an empty string, so a comparison with the expected text
    // fails in the ordinary way. To tell a missing file from an empty one, use fs::exists.
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Holds back the answer to the next `cmd` the page sends until the test
  // calls window.__release(); window.__settled is set once the page has
  // taken that answer in. Later calls go straight through; window.__asked
  // counts them all.
  void hold_next_answer(const std::string& cmd) {
    // The command itself is sent at once and runs in the program; only its answer is kept from the
    // page. __release appears as soon as the call is made, so tests wait for it as the sign that
    // the page has asked, and a second call that finds it goes straight through. __realPost keeps
    // the first real function, so that a later use in the same page does not wrap the wrapper. The
    // zero timeout puts __settled after the page's own promise steps, which run before any timer.
    js("const h = window.webkit.messageHandlers.tw2; const real = window.__realPost || h.postMessage.bind(h);"
       "window.__realPost = real; window.__asked = 0; delete window.__release; window.__settled = false;"
       "h.postMessage = (m) => { if (JSON.parse(m).cmd !== " + json(cmd).dump() + ") return real(m);"
       " window.__asked++; if (window.__release) return real(m); const answer = real(m);"
       " return new Promise((resolve) => { window.__release = () => { answer.then(resolve);"
       "  answer.then(() => setTimeout(() => { window.__settled = true; }, 0)); }; }); };");
  }
  bool disabled(const std::string& selector) {
    return js("return document.querySelector(" + json(selector).dump() + ").disabled;") == true;
  }

  // The loopback host, serving without a sign-in: a server that runs one
  // has the person sign in before a push or a sync.
  void start_host() {
    // host_ is empty until this has run, so it must come before the first use of
    // host_->grpc_url(). Tests of purely local work leave it out.
    host_.emplace(VOSSEL_HOST_PROGRAM, work_.path() / "host");
    host_->grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  }

  ::vossel::testing::TempDir work_;
  ::vossel::testing::EnvGuard env_;
  // Members are destroyed in reverse order, so the host goes before env_ and before work_, in
  // whose folder it was given its place.
  std::optional<::vossel::host::HostProcess> host_;
};

// One project is taken through a chain of steps in which each needs the files and commits left by
// the one before, so they can't be reordered. The first copy, a, is worked mostly through the
// page; the second, b, only through commands, to move the server on.
TEST_F(VosselProjectWindowTest, ChangesCommitPushSyncRevertRestoreAndRead) {
  start_host();
  start_program();
  const fs::path first = work_.path() / "Score";
  const std::string a = make_project("Score", first, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  write_file(first / "parts" / "violin.txt", "violin v1\n");
  write_file(first / "parts" / "cello.txt", "cello v1\n");
  // This file is never committed. It stays in the folder to show that the partial commit, the sync
  // and the revert all leave it alone.
  write_file(first / "draft.txt", "not yet\n");

  // The changes as the page lists them; two of the three committed.
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "changes"));
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 3", "#changes-error"));
  EXPECT_EQ(change_rows(), json::parse(R"([["draft.txt","untracked"],["parts/cello.txt","untracked"],["parts/violin.txt","untracked"]])"));
  ASSERT_NO_FATAL_FAILURE(commit_selection({"parts/cello.txt", "parts/violin.txt"}, "Two parts"));
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1", "#changes-error"));
  EXPECT_EQ(change_rows(), json::parse(R"([["draft.txt","untracked"]])"));
  vossel_shot("selection-committed");

  ASSERT_TRUE(until("document.getElementById('project-toolbar').dataset.server === '1'", "#toolbar-error"));
  ASSERT_NO_FATAL_FAILURE(press("#toolbar-push"));
  EXPECT_EQ(text_of("#toolbar-status"), "Pushed.");
  click("#project-tabs button[data-tab=history]");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1", "#history-error"));
  EXPECT_EQ(history_messages(), json::array({"Two parts"}));
  {
    // The message is looked for anywhere in the answer, so this check does not depend on how the
    // entries are laid out.
    auto one = invoke_from_page("get_file_history", {{"projectId", a}, {"path", "parts/violin.txt"}});
    ASSERT_EQ(one["ok"], true) << one.dump();
    EXPECT_NE(one["value"].dump().find("Two parts"), std::string::npos) << one.dump();
  }
  // The same history from the Files tab's preview of the file.
  click("#project-tabs button[data-tab=files]");
  ASSERT_TRUE(until("document.querySelector('#folder li[data-path=\"parts\"]')", "#files-error"));
  // The folder has to be opened before its files have rows. A row's data-path is the path from the
  // project's root, "parts/violin.txt", and not the bare name.
  click("#folder li[data-path=\"parts\"]");
  ASSERT_TRUE(until("document.querySelector('#folder li[data-path=\"parts/violin.txt\"]')", "#files-error"));
  click("#folder li[data-path=\"parts/violin.txt\"]");
  ASSERT_TRUE(until("document.getElementById('files-preview').dataset.ready === '1'", "#files-error"));
  click("#files-preview .preview-versions-button");
  ASSERT_TRUE(until("document.querySelector('#files-preview .version-list')", "#files-error"));
  EXPECT_EQ(js("return [...document.querySelectorAll('#files-preview .version .version-message')].map(m => m.textContent);"),
            json::array({"Two parts"}));

  // A second copy moves the server on; the first one's Sync brings it in.
  const std::string remote = remote_of(a);
  ASSERT_FALSE(remote.empty());
  const fs::path second = work_.path() / "Score copy";
  // Given a remote in place of a server, the new project starts with the files already pushed,
  // which the check on violin.txt below makes sure of. Without that common start the next commit
  // would not follow on from "Two parts".
  const std::string b = make_project("Score copy", second, {{"remoteUrl", remote}});
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(read_file(second / "parts" / "violin.txt"), "violin v1\n");
  write_file(second / "parts" / "violin.txt", "violin v2\n");
  commit_all(b, "Violin second take");
  auto pushed = invoke_from_page("push", {{"projectId", b}});
  ASSERT_EQ(pushed["ok"], true) << pushed.dump();

  // Making b opened that project as well, so the first copy is opened again here before its Sync
  // is pressed.
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "history"));
  ASSERT_NO_FATAL_FAILURE(press("#toolbar-sync"));
  EXPECT_EQ(text_of("#toolbar-status"), "Your copy now matches the server.");
  EXPECT_EQ(read_file(first / "parts" / "violin.txt"), "violin v2\n");
  EXPECT_EQ(read_file(first / "draft.txt"), "not yet\n") << "the sync touched a file it does not carry";
  // The History tab was already open when the sync ran, so it is left and entered again before
  // both commits are looked for.
  click("#project-tabs button[data-tab=changes]");
  click("#project-tabs button[data-tab=history]");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 2", "#history-error"));
  EXPECT_EQ(history_messages(), json::array({"Violin second take", "Two parts"}));
  const json ids = js("return [...document.querySelectorAll('#history-list li')].map(li => li.dataset.commitId);");
  // The newest is first: ids[1] is "Two parts" with "violin v1", and ids[0] is "Violin second
  // take" with "violin v2".
  const std::string older = ids[1], newer = ids[0];
  vossel_shot("synced-history");

  // The file's contents at the older commit and now, and its history.
  auto then = invoke_from_page("get_file_at_rev", {{"projectId", a}, {"rev", older}, {"path", "parts/violin.txt"}});
  ASSERT_EQ(then["ok"], true) << then.dump();
  EXPECT_EQ(then["value"]["content"], "violin v1\n");
  EXPECT_EQ(then["value"]["is_binary"], false);
  auto now = invoke_from_page("get_file_at_rev", {{"projectId", a}, {"rev", newer}, {"path", "parts/violin.txt"}});
  ASSERT_EQ(now["ok"], true) << now.dump();
  EXPECT_EQ(now["value"]["content"], "violin v2\n");
  // A path that climbs out of the project folder must be answered with a failure, not with
  // content.
  auto outside = invoke_from_page("get_file_at_rev", {{"projectId", a}, {"rev", older}, {"path", "../elsewhere.txt"}});
  EXPECT_EQ(outside["ok"], false) << outside.dump();
  // The older commit's file as the History tab shows it.
  js("document.querySelectorAll('#history-list li')[1].click();");
  // Two loads follow each other: the commit's details, which bring the list of files, and then the
  // preview of the file clicked in it. Each has its own ready mark, and the file's row can't be
  // clicked before the first is set.
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1'", "#commit-details-error"));
  click("#commit-files li[data-path=\"parts/violin.txt\"]");
  ASSERT_TRUE(until("document.getElementById('history-preview').dataset.ready === '1'", "#commit-details-error"));
  EXPECT_EQ(text_of("#history-preview .preview-text"), "violin v1\n");

  // A change to the file: its diff on the page, then reverted.
  write_file(first / "parts" / "violin.txt", "violin v3\n");
  click("#project-tabs button[data-tab=changes]");
  ASSERT_TRUE(until("document.querySelector('#changes-list li[data-path=\"parts/violin.txt\"]')", "#changes-error"));
  click("#changes-list li[data-path=\"parts/violin.txt\"]");
  ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.ready === '1'"));
  // The comparison is with the synced commit, so the removed line is v2 and not the v1 this copy
  // once committed. The sign, a space and the line's own newline are all part of the text.
  EXPECT_EQ(js("return [...document.querySelectorAll('#changes-preview .line-added')].map(l => l.textContent);"),
            json::array({"+ violin v3\n"}));
  EXPECT_EQ(js("return [...document.querySelectorAll('#changes-preview .line-removed')].map(l => l.textContent);"),
            json::array({"- violin v2\n"}));
  vossel_shot("diff");
  // Reverted from the page: the untracked draft unticked, the question answered.
  js("for (const li of document.querySelectorAll('#changes-list li')) {"
     " const box = li.querySelector('.change-select');"
     " if (box.checked !== (li.dataset.path === 'parts/violin.txt')) box.click(); }");
  // The press only brings up a question. The folder is looked at after Continue has been pressed
  // and the tab has marked the revert as done, since before that the file may still hold v3.
  click("#changes-revert");
  ASSERT_TRUE(until("!document.getElementById('prompt').hidden", "#changes-error"));
  EXPECT_EQ(text_of("#prompt .prompt-title"), "Revert Files");
  click("#prompt .prompt-continue");
  ASSERT_TRUE(until("document.getElementById('tab-changes').dataset.revert === 'done'", "#changes-error"));
  EXPECT_EQ(read_file(first / "parts" / "violin.txt"), "violin v2\n");
  EXPECT_EQ(read_file(first / "draft.txt"), "not yet\n");
  ASSERT_TRUE(until("!document.querySelector('#changes-list li[data-path=\"parts/violin.txt\"]')", "#changes-error"));

  // The older commit's version restored from its details on the page.
  click("#project-tabs button[data-tab=history]");
  // Still two commits, because the revert only put the folder back and added nothing to the
  // history. Row [1] is therefore the older commit, as before.
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 2", "#history-error"));
  js("document.querySelectorAll('#history-list li')[1].click();");
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1'"));
  click("#commit-files li[data-path=\"parts/violin.txt\"] .commit-file-restore");
  // Waits for a done mark of any value and tests afterwards that it is "1". A restore that failed
  // is thus reported at once, with its own words.
  ASSERT_TRUE(until("document.querySelector('#commit-details .restore-status') &&"
                    " document.querySelector('#commit-details .restore-status').dataset.done"));
  ASSERT_EQ(js("return document.querySelector('#commit-details .restore-status').dataset.done;"), "1")
      << text_of("#commit-details .restore-status");
  // The file goes back from v2 to v1 in the folder, although the newest commit still holds v2. The
  // other file of that commit was not asked for and reads as it did.
  EXPECT_EQ(read_file(first / "parts" / "violin.txt"), "violin v1\n");
  EXPECT_EQ(read_file(first / "parts" / "cello.txt"), "cello v1\n");
  vossel_shot("restored");
}

// Both copies change the same two files; the sync of the second one stops on
// them and the Branches tab settles one as mine and one as theirs.
TEST_F(VosselProjectWindowTest, ASyncConflictIsSettledAsMineAndAsTheirs) {
  start_host();
  start_program();
  const fs::path first = work_.path() / "Map";
  const std::string a = make_project("Map", first, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  write_file(first / "north.txt", "north base\n");
  write_file(first / "south.txt", "south base\n");
  commit_all(a, "base");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", a}})["ok"], true);
  const fs::path second = work_.path() / "Map copy";
  const std::string b = make_project("Map copy", second, {{"remoteUrl", remote_of(a)}});
  ASSERT_FALSE(b.empty());
  write_file(second / "north.txt", "north theirs\n");
  write_file(second / "south.txt", "south theirs\n");
  commit_all(b, "their map");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", b}})["ok"], true);

  // The first copy commits without syncing first. "my map" and "their map" then both stem from
  // "base" and change the same line of each file, and that is what makes the sync stop.
  write_file(first / "north.txt", "north mine\n");
  write_file(first / "south.txt", "south mine\n");
  commit_all(a, "my map");
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "changes"));
  ASSERT_TRUE(until("document.getElementById('project-toolbar').dataset.server === '1'", "#toolbar-error"));
  // A sync that meets conflicts still counts as a run that worked: press accepts it because no
  // toolbar error is shown, and the conflicts are told in the status line instead.
  ASSERT_NO_FATAL_FAILURE(press("#toolbar-sync"));
  EXPECT_EQ(text_of("#toolbar-status"), "Synced; 2 files conflict. Settle them in Branches.");

  click("#project-tabs button[data-tab=branches]");
  ASSERT_TRUE(until("!document.getElementById('conflicts').hidden && document.querySelectorAll('#conflict-list li').length === 2"));
  EXPECT_EQ(conflict_rows(), json::parse(R"([["north.txt","conflicted"],["south.txt","conflicted"]])"));
  vossel_shot("sync-conflicts");
  click("#conflict-list li[data-path=\"north.txt\"] .take-mine");
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"north.txt\"][data-state=\"resolved\"]')",
                    "#branches-error"));
  click("#conflict-list li[data-path=\"south.txt\"] .take-theirs");
  // After the last conflict is settled the page may either show the row as resolved or put the
  // whole panel away, so both are accepted. For north.txt above only the row will do, since
  // another conflict was still open.
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"south.txt\"][data-state=\"resolved\"]') || "
                    "document.getElementById('conflicts').hidden",
                    "#branches-error"));
  // The chosen side is in the folder as soon as a file is settled, before the merge is finished.
  // The same two checks are made again at the end, to show that finishing changes neither.
  EXPECT_EQ(read_file(first / "north.txt"), "north mine\n");
  EXPECT_EQ(read_file(first / "south.txt"), "south theirs\n");
  click("#merge-continue");
  ASSERT_TRUE(until("document.getElementById('branches-status').textContent === 'The merge is finished.'", "#branches-error"));
  // The page's words alone are not relied on; the program is asked as well, and "None" means that
  // no merge is left open in the working copy.
  auto status = invoke_from_page("working_copy_status", {{"projectId", a}});
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["in_progress"]["type"], "None") << status.dump();
  EXPECT_EQ(read_file(first / "north.txt"), "north mine\n");
  EXPECT_EQ(read_file(first / "south.txt"), "south theirs\n");
}

// The same settled through the command the page's editor uses, by each side.
TEST_F(VosselProjectWindowTest, ResolveConflictTakesEachSide) {
  start_host();
  start_program();
  const fs::path first = work_.path() / "Deck";
  const std::string a = make_project("Deck", first, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  write_file(first / "one.txt", "one base\n");
  write_file(first / "two.txt", "two base\n");
  commit_all(a, "base");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", a}})["ok"], true);
  const fs::path second = work_.path() / "Deck copy";
  const std::string b = make_project("Deck copy", second, {{"remoteUrl", remote_of(a)}});
  write_file(second / "one.txt", "one theirs\n");
  write_file(second / "two.txt", "two theirs\n");
  commit_all(b, "theirs");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", b}})["ok"], true);
  write_file(first / "one.txt", "one mine\n");
  write_file(first / "two.txt", "two mine\n");
  commit_all(a, "mine");
  auto synced = invoke_from_page("vossel_sync_working_copy", {{"projectId", a}});
  ASSERT_EQ(synced["ok"], true) << synced.dump();
  // The command answers ok even when files conflict, so the type has to be read to tell the two
  // apart. With any other type there would be nothing for the cases below to settle.
  ASSERT_EQ(synced["value"]["type"], "syncedWithConflicts") << synced.dump();

  // One conflict to settle: the file, the side as the command names it, and the content the file
  // must then have. "Ours" is the copy that synced, "Theirs" what came from the server.
  struct Case {
    const char* path;
    const char* resolution;
    const char* expected;
  };
  for (const Case& c : {Case{"one.txt", "Ours", "one mine\n"}, Case{"two.txt", "Theirs", "two theirs\n"}}) {
    auto done = invoke_from_page("resolve_conflict", {{"projectId", a}, {"path", c.path}, {"resolution", c.resolution}});
    ASSERT_EQ(done["ok"], true) << c.path << ": " << done.dump();
    EXPECT_EQ(read_file(first / c.path), c.expected) << c.resolution;
  }
  // "Both" is no known side and must be refused. one.txt was already settled, and the check at the
  // end that it still reads "one mine" shows that the refused call changed nothing.
  auto wrong = invoke_from_page("resolve_conflict", {{"projectId", a}, {"path", "one.txt"}, {"resolution", "Both"}});
  EXPECT_EQ(wrong["ok"], false) << wrong.dump();
  auto finished = invoke_from_page("continue_in_progress", {{"projectId", a}});
  ASSERT_EQ(finished["ok"], true) << finished.dump();
  auto status = invoke_from_page("working_copy_status", {{"projectId", a}});
  EXPECT_EQ(status["value"]["in_progress"]["type"], "None") << status.dump();
  EXPECT_EQ(read_file(first / "one.txt"), "one mine\n");
  EXPECT_EQ(read_file(first / "two.txt"), "two theirs\n");
}

// No host is started, so all of this has to work in a project without a server.
TEST_F(VosselProjectWindowTest, BranchesAreMadeSwitchedAndDeletedButNotRenamed) {
  start_program();
  const fs::path folder = work_.path() / "Atlas";
  const std::string id = make_project("Atlas", folder);
  ASSERT_FALSE(id.empty());
  write_file(folder / "atlas.txt", "atlas\n");
  commit_all(id, "atlas");
  ASSERT_NO_FATAL_FAILURE(open_tab(id, "branches"));
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')", "#branches-error"));
  // The first branch's name is read from the page and not written into the test, so the test holds
  // whatever that name is.
  const std::string trunk = current_branch();
  ASSERT_NO_FATAL_FAILURE(make_branch("islands", false));
  EXPECT_EQ(current_branch(), trunk);
  ASSERT_NO_FATAL_FAILURE(switch_branch("islands"));
  EXPECT_EQ(text_of("#project-branch"), "islands");
  write_file(folder / "islands.txt", "islands\n");
  // islands.txt is committed on its own branch only. Switching to the trunk must therefore take it
  // out of the folder, and switching back further down must bring it in again.
  commit_all(id, "islands");
  ASSERT_NO_FATAL_FAILURE(switch_branch(trunk));
  EXPECT_FALSE(fs::exists(folder / "islands.txt"));

  auto renamed = invoke_from_page("rename_branch", {{"projectId", id}, {"oldName", "islands"}, {"newName", "isles"}, {"pushToRemote", false}});
  EXPECT_EQ(renamed["ok"], false) << renamed.dump();
  EXPECT_NE(renamed.dump().find("Vossel branches cannot be renamed."), std::string::npos) << renamed.dump();

  // Switching by the old name also shows that the refused rename left the branch as it was.
  ASSERT_NO_FATAL_FAILURE(switch_branch("islands"));
  EXPECT_EQ(read_file(folder / "islands.txt"), "islands\n");
  ASSERT_NO_FATAL_FAILURE(switch_branch(trunk));
  // The button is pressed twice before the row is expected to go. The trunk was made current just
  // before, so the branch being deleted is not the one in use.
  click("#branch-list li[data-branch=\"islands\"] .branch-delete");
  click("#branch-list li[data-branch=\"islands\"] .branch-delete");
  ASSERT_TRUE(until("document.querySelectorAll('#branch-list li').length === 1", "#branches-error"));
  EXPECT_EQ(branch_names(), json::array({trunk}));
  vossel_shot("branches");
}

// A project with nothing committed yet, opened after a restart, has its state
// read afresh while the view opens: the header still names its branch once
// the state is read, though the view opens on the Changes tab.
TEST_F(VosselProjectWindowTest, TheHeaderNamesTheBranchOfAProjectOpenedAfterARestart) {
  start_program();
  const fs::path folder = work_.path() / "Harbour";
  const std::string id = make_project("Harbour", folder);
  ASSERT_FALSE(id.empty());
  write_file(folder / "harbour.txt", "harbour\n");
  // The Branches tab is visited only to learn the branch's name, for comparison after the restart.
  ASSERT_NO_FATAL_FAILURE(open_tab(id, "branches"));
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')", "#branches-error"));
  const std::string trunk = current_branch();
  ASSERT_FALSE(trunk.empty());
  ASSERT_NO_FATAL_FAILURE(open_tab(id, "changes"));
  // Ends the program but not the test: work_ and the global folder in it stay, so the program
  // started below finds the project in its list again. The log kept so far is emptied, so that it
  // holds only the second run.
  app_.reset();
  logged_.clear();

  start_program();
  ASSERT_NO_FATAL_FAILURE(open_tab(id, "changes"));
  ASSERT_TRUE(until("document.getElementById('tab-changes').dataset.loaded", "#changes-error"));
  // An EXPECT, unlike the wait before it, so that the picture is still taken when the name never
  // appears.
  EXPECT_TRUE(until("document.getElementById('project-branch').textContent === " + json(trunk).dump(), "#files-error"))
      << "the header shows \"" << text_of("#project-branch") << "\"";
  vossel_shot("branch-after-restart");
}

// The preview's count of conflicts is the count the merge then stops on.
TEST_F(VosselProjectWindowTest, TheMergePreviewCountsTheConflictsTheMergeFinds) {
  start_program();
  // The three counts cover the three wordings of the preview: none, one file, several files. Each
  // round has a project and folder of its own, so no round sees the branches or files of another.
  for (int conflicts : {0, 1, 3}) {
    SCOPED_TRACE(conflicts);
    const std::string name = "Plan" + std::to_string(conflicts);
    const fs::path folder = work_.path() / name;
    const std::string id = make_project(name, folder);
    ASSERT_FALSE(id.empty());
    for (int i = 0; i < 4; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), "base\n");
    commit_all(id, "base");
    ASSERT_NO_FATAL_FAILURE(open_tab(id, "branches"));
    ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')", "#branches-error"));
    const std::string trunk = current_branch();
    ASSERT_NO_FATAL_FAILURE(make_branch("side", true));
    for (int i = 0; i < 4; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), "side\n");
    commit_all(id, "side");
    ASSERT_NO_FATAL_FAILURE(switch_branch(trunk));
    // The trunk changes the first `conflicts` files, and adds one of its own.
    for (int i = 0; i < conflicts; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), "trunk\n");
    // With this file the trunk has a commit of its own even when conflicts is 0, so each round
    // merges two sides that have parted. With 1, f0.txt was changed on both sides and conflicts,
    // f1.txt to f3.txt changed only on "side" and merge by themselves, and trunk.txt is only here.
    write_file(folder / "trunk.txt", "trunk only\n");
    commit_all(id, "trunk");

    auto preview = invoke_from_page("get_merge_preview", {{"projectId", id}, {"source", "side"}});
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    EXPECT_EQ(preview["value"]["potential_conflicts"], conflicts) << preview.dump();
    click("#branch-list li[data-branch=\"side\"] .branch-merge");
    ASSERT_TRUE(until("document.getElementById('merge-preview').dataset.ready === '1'"));
    const std::string words = text_of("#merge-preview");
    // For 0, 1 and 3 the text must hold "no conflicts expected", "1 file may" and "3 files may".
    EXPECT_NE(words.find(conflicts == 0 ? std::string("no conflicts expected")
                                        : std::to_string(conflicts) + (conflicts == 1 ? " file may" : " files may")),
              std::string::npos)
        << words;
    click("#merge-start");
    if (conflicts == 0) {
      ASSERT_TRUE(until("document.getElementById('branches-status').textContent === 'Merged side.'", "#branches-error"));
      for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(folder / ("f" + std::to_string(i) + ".txt")), "side\n");
      // Without conflicts the merge is finished by the start button alone, so the steps for
      // settling and continuing are skipped.
      continue;
    }
    ASSERT_TRUE(until("!document.getElementById('conflicts').hidden && "
                      "document.querySelectorAll('#conflict-list li').length === " + std::to_string(conflicts),
                      "#branches-error"));
    auto status = invoke_from_page("working_copy_status", {{"projectId", id}});
    ASSERT_EQ(status["ok"], true) << status.dump();
    // The same count a third time, now from the program's own state, next to the preview's number
    // and the rows on the page.
    EXPECT_EQ(status["value"]["in_progress"]["conflict_paths"].size(), static_cast<std::size_t>(conflicts)) << status.dump();
    if (conflicts == 3) vossel_shot("three-conflicts");
    // Each settled from the page, then the merge finished.
    for (int i = 0; i < conflicts; ++i) {
      const std::string path = "f" + std::to_string(i) + ".txt";
      // The sides take turns by number: f0.txt theirs, f1.txt mine, f2.txt theirs. The merge runs
      // on the trunk, so mine is "trunk" and theirs is "side", and the files must end as side,
      // trunk, side.
      click("#conflict-list li[data-path=\"" + path + "\"] " + (i % 2 ? ".take-mine" : ".take-theirs"));
      ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"" + path + "\"][data-state=\"resolved\"]') || "
                        "document.getElementById('conflicts').hidden",
                        "#branches-error"));
    }
    click("#merge-continue");
    ASSERT_TRUE(until("document.getElementById('branches-status').textContent === 'The merge is finished.'", "#branches-error"));
    for (int i = 0; i < conflicts; ++i)
      EXPECT_EQ(read_file(folder / ("f" + std::to_string(i) + ".txt")), i % 2 ? "trunk\n" : "side\n") << i;
    EXPECT_EQ(read_file(folder / "trunk.txt"), "trunk only\n");
  }
}

// A sync still running keeps its own project's buttons waiting when the
// person goes to another project and back, and leaves the other's free.
TEST_F(VosselProjectWindowTest, ARunningSyncKeepsOnlyItsOwnProjectBusy) {
  start_host();
  start_program();
  const fs::path first = work_.path() / "Busy", second = work_.path() / "Idle";
  const std::string a = make_project("Busy", first, {{"serverUrl", host_->grpc_url()}});
  const std::string b = make_project("Idle", second, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "changes"));
  // Buttons may be disabled while the project is still opening. Waiting until Sync is free makes
  // sure that the disabled state seen later comes from the sync.
  ASSERT_TRUE(until("!document.getElementById('toolbar-sync').disabled"));
  const json runs = js("return Number(document.getElementById('project-toolbar').dataset.runs || 0);");
  hold_next_answer("vossel_sync_working_copy");
  click("#toolbar-sync");
  // From here the page has sent the sync and is without its answer, so the sync counts as running
  // for as long as the test likes, however fast the host is.
  ASSERT_TRUE(until("window.__release"));
  EXPECT_TRUE(disabled("#toolbar-sync"));

  ASSERT_NO_FATAL_FAILURE(open_tab(b, "changes"));
  EXPECT_FALSE(disabled("#toolbar-sync"));
  EXPECT_FALSE(disabled("#toolbar-push"));
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "changes"));
  EXPECT_TRUE(disabled("#toolbar-sync"));
  EXPECT_TRUE(disabled("#toolbar-pull"));
  EXPECT_TRUE(disabled("#toolbar-push"));
  // Leaving the project and coming back must not have sent the sync a second time.
  EXPECT_EQ(js("return window.__asked;"), 1);

  js("window.__release();");
  // The run is counted only once the page has its answer, so this wait shows that the release got
  // through even though another project was opened in between.
  ASSERT_TRUE(until("Number(document.getElementById('project-toolbar').dataset.runs || 0) > " + runs.dump()));
  EXPECT_FALSE(disabled("#toolbar-sync"));
}

// Going back to a project whose sync still runs shows that sync's progress
// and Cancel again, while the project on view meanwhile shows neither, even
// as the sync reports progress.
TEST_F(VosselProjectWindowTest, ARunningSyncShowsItsProgressOnlyOnItsOwnProject) {
  start_host();
  start_program();
  const std::string a = make_project("Busy", work_.path() / "Busy", {{"serverUrl", host_->grpc_url()}});
  const std::string b = make_project("Idle", work_.path() / "Idle", {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "changes"));
  ASSERT_TRUE(until("!document.getElementById('toolbar-sync').disabled"));
  const json runs = js("return Number(document.getElementById('project-toolbar').dataset.runs || 0);");
  // The sync's end is kept back until its answer is released, so that the
  // page sees it running however fast the host is.
  js("const real = window.dispatchEvent.bind(window); window.__realDispatch = real; window.__opEnds = [];"
     "window.dispatchEvent = (e) => { const d = e.type === 'tw2:event' ? e.detail : null;"
     " if (d && ['op:finished', 'op:failed', 'op:cancelled'].includes(d.event)) {"
     " window.__opEnds.push(e); return true; }"
     " if (d && d.event === 'op:started' && d.payload.kind === 'sync_working_copy') window.__syncOp = d.payload.id;"
     " return real(e); };"
     "window.__progress = (progress) =>"
     " window.dispatchEvent(new CustomEvent('tw2:event', {detail: {event: 'op:progress',"
     " payload: {id: window.__syncOp, update: {progress, cancelable: true}}}}));");
  // Two things are now held back: the command's answer by this call, and the events that end the
  // operation by the wrapper above, which puts them in __opEnds. The start event is let through
  // and its id kept in __syncOp, so that __progress can speak for this same operation. Both must
  // be in place before the click, or a quick sync could slip past.
  hold_next_answer("vossel_sync_working_copy");
  click("#toolbar-sync");
  // The answer's hold and the operation's id arrive by different ways and in no set order, so both
  // are waited for. Without the id, __progress would report for no operation.
  ASSERT_TRUE(until("window.__release && window.__syncOp"));
  js("window.__progress(0.25);");
  // Checks what belongs to a running sync: its panel, its Cancel button and the bar's value. 0.25
  // and 0.75 are exact in binary, so no rounding comes into the comparison.
  const auto shows = [&](double progress) {
    EXPECT_EQ(js("return document.getElementById('toolbar-op').hidden;"), false);
    EXPECT_EQ(js("return document.getElementById('toolbar-cancel').hidden;"), false);
    EXPECT_DOUBLE_EQ(js("return document.getElementById('toolbar-progress').value;").get<double>(), progress);
  };
  shows(0.25);

  ASSERT_NO_FATAL_FAILURE(open_tab(b, "changes"));
  EXPECT_EQ(js("return document.getElementById('toolbar-op').hidden;"), true);
  // Progress sent while the other project is on view must not show there, yet it must not be lost
  // either: back on the first project the bar has to stand at 0.75 and not at the 0.25 it last
  // showed.
  js("window.__progress(0.75);");
  EXPECT_EQ(js("return document.getElementById('toolbar-op').hidden;"), true);
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "changes"));
  shows(0.75);

  // The real dispatch is put back before the kept events are sent again; through the wrapper they
  // would only be stored once more and the page would never hear of the end.
  js("window.__release(); window.dispatchEvent = window.__realDispatch;"
     " window.__opEnds.forEach((e) => window.dispatchEvent(e));");
  EXPECT_TRUE(until("Number(document.getElementById('project-toolbar').dataset.runs || 0) > " + runs.dump() +
                    " && document.getElementById('toolbar-op').hidden"));
}

// Sign in pressed twice starts one sign-in; the button is free again once
// it has answered.
TEST_F(VosselProjectWindowTest, SignInPressedTwiceSignsInOnce) {
  start_host();
  start_program();
  const std::string a = make_project("Login", work_.path() / "Login", {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  ASSERT_NO_FATAL_FAILURE(open_tab(a, "changes"));
  // The host asks for no sign-in, so the page shows no button of its own.
  js("document.getElementById('toolbar-signin').hidden = false;");
  hold_next_answer("vossel_login");
  // Both clicks come from one script, so no answer and no other step of the test can fall between
  // them. If the second one started a sign-in too, __asked would be 2.
  js("const b = document.getElementById('toolbar-signin'); b.click(); b.click();");
  ASSERT_TRUE(until("window.__release"));
  EXPECT_TRUE(disabled("#toolbar-signin"));
  js("window.__release();");
  // The status line alone might change before the answer is taken in, and __settled alone might
  // come before the words do, so the wait asks for both.
  ASSERT_TRUE(until("window.__settled && document.getElementById('toolbar-status').textContent !== 'Signing in…'"));
  EXPECT_EQ(js("return window.__asked;"), 1);
  // Freed once the run's last step is through, which may come after its words.
  EXPECT_TRUE(until("!document.getElementById('toolbar-signin').disabled"));
}

// Of two merge previews asked in a row, the second branch's stands, however
// late the first one's answer comes.
TEST_F(VosselProjectWindowTest, ALateMergePreviewLeavesTheLaterBranchsPreview) {
  start_program();
  const fs::path folder = work_.path() / "Atlas";
  const std::string id = make_project("Atlas", folder);
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 2; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), "base\n");
  commit_all(id, "base");
  ASSERT_NO_FATAL_FAILURE(open_tab(id, "branches"));
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')", "#branches-error"));
  const std::string trunk = current_branch();
  // "one" touches one file the trunk changes too, "two" touches both.
  for (const auto& [branch, files] : {std::pair{"one", 1}, std::pair{"two", 2}}) {
    ASSERT_NO_FATAL_FAILURE(make_branch(branch, true));
    for (int i = 0; i < files; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), std::string(branch) + "\n");
    commit_all(id, branch);
    ASSERT_NO_FATAL_FAILURE(switch_branch(trunk));
  }
  for (int i = 0; i < 2; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), "trunk\n");
  commit_all(id, "trunk");

  hold_next_answer("get_merge_preview");
  click("#branch-list li[data-branch=\"one\"] .branch-merge");
  // The first preview must have been asked for before the second is clicked. Otherwise the hold
  // would catch the wrong request.
  ASSERT_TRUE(until("window.__release"));
  click("#branch-list li[data-branch=\"two\"] .branch-merge");
  // The first answer is still held, so this ready mark can only come from the preview of "two",
  // whose request went straight through.
  ASSERT_TRUE(until("document.getElementById('merge-preview').dataset.ready === '1'"));
  const std::string second = text_of("#merge-preview");
  EXPECT_NE(second.find("2 files may conflict"), std::string::npos) << second;
  js("window.__release();");
  // Without this wait the comparison could run before the late answer had reached the page, and
  // would pass without having tested anything.
  ASSERT_TRUE(until("window.__settled"));
  EXPECT_EQ(text_of("#merge-preview"), second);
  EXPECT_EQ(text_of("#merge-source"), "two");
}

// A merge aborted from the page leaves the trunk as it was; one left with
// conflicts is still there, with its resolutions, after a restart.
TEST_F(VosselProjectWindowTest, AMergeIsAbortedAndOneOutlivesARestart) {
  start_program();
  const fs::path folder = work_.path() / "Story";
  const std::string id = make_project("Story", folder);
  ASSERT_FALSE(id.empty());
  write_file(folder / "a.txt", "a base\n");
  write_file(folder / "b.txt", "b base\n");
  commit_all(id, "base");
  ASSERT_NO_FATAL_FAILURE(open_tab(id, "branches"));
  ASSERT_TRUE(until("document.querySelector('#branch-list li[data-current=\"1\"]')", "#branches-error"));
  const std::string trunk = current_branch();
  ASSERT_NO_FATAL_FAILURE(make_branch("rewrite", true));
  write_file(folder / "a.txt", "a rewrite\n");
  write_file(folder / "b.txt", "b rewrite\n");
  commit_all(id, "rewrite");
  ASSERT_NO_FATAL_FAILURE(switch_branch(trunk));
  write_file(folder / "a.txt", "a trunk\n");
  write_file(folder / "b.txt", "b trunk\n");
  commit_all(id, "trunk");

  click("#branch-list li[data-branch=\"rewrite\"] .branch-merge");
  ASSERT_TRUE(until("document.getElementById('merge-preview').dataset.ready === '1'"));
  click("#merge-start");
  ASSERT_TRUE(until("!document.getElementById('conflicts').hidden && document.querySelectorAll('#conflict-list li').length === 2",
                    "#branches-error"));
  click("#merge-abort");
  ASSERT_TRUE(until("document.getElementById('conflicts').hidden", "#branches-error"));
  auto status = invoke_from_page("working_copy_status", {{"projectId", id}});
  EXPECT_EQ(status["value"]["in_progress"]["type"], "None") << status.dump();
  // Neither side's text from the stopped merge may be left in the files; they read as the trunk
  // committed them.
  EXPECT_EQ(read_file(folder / "a.txt"), "a trunk\n");
  EXPECT_EQ(read_file(folder / "b.txt"), "b trunk\n");

  // Again, one file settled, and the program closed.
  click("#branch-list li[data-branch=\"rewrite\"] .branch-merge");
  ASSERT_TRUE(until("document.getElementById('merge-preview').dataset.ready === '1'"));
  click("#merge-start");
  ASSERT_TRUE(until("document.querySelectorAll('#conflict-list li').length === 2", "#branches-error"));
  click("#conflict-list li[data-path=\"a.txt\"] .take-theirs");
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"a.txt\"][data-state=\"resolved\"]')",
                    "#branches-error"));
  // Taken after a.txt has been settled, so that the state compared after the restart includes that
  // resolution and not just the conflicts.
  const auto store_before = invoke_from_page("merge_store_refresh", {{"projectId", id}});
  ASSERT_EQ(store_before["ok"], true) << store_before.dump();
  app_.reset();
  logged_.clear();

  start_program();
  ASSERT_EQ(invoke_from_page("open_project", {{"projectId", id}})["ok"], true);
  const auto store_after = invoke_from_page("merge_store_refresh", {{"projectId", id}});
  ASSERT_EQ(store_after["ok"], true) << store_after.dump();
  // The set of conflicts and the revisions of the sides must be the same as before the restart,
  // while the list of paths still in conflict holds only b.txt.
  EXPECT_EQ(store_after["value"]["state"]["conflictSet"], store_before["value"]["state"]["conflictSet"]);
  EXPECT_EQ(store_after["value"]["state"]["sideRevs"], store_before["value"]["state"]["sideRevs"]);
  EXPECT_EQ(store_after["value"]["state"]["inProgress"]["conflict_paths"], json::array({"b.txt"}));
  EXPECT_EQ(store_after["value"]["state"]["inProgress"]["type"], "Merge");
  ASSERT_NO_FATAL_FAILURE(open_tab(id, "branches"));
  // Only b.txt is waited for: before the restart a.txt had a row marked as resolved, but the panel
  // opened afresh lists just the files still in conflict.
  ASSERT_TRUE(until("!document.getElementById('conflicts').hidden && "
                    "document.querySelector('#conflict-list li[data-path=\"b.txt\"][data-state=\"conflicted\"]')",
                    "#branches-error"));
  // The settled file is settled still; the other waits.
  EXPECT_EQ(conflict_rows(), json::parse(R"([["b.txt","conflicted"]])"));
  EXPECT_EQ(read_file(folder / "a.txt"), "a rewrite\n");
  vossel_shot("after-restart");
  click("#conflict-list li[data-path=\"b.txt\"] .take-mine");
  ASSERT_TRUE(until("document.querySelector('#conflict-list li[data-path=\"b.txt\"][data-state=\"resolved\"]') || "
                    "document.getElementById('conflicts').hidden",
                    "#branches-error"));
  click("#merge-continue");
  ASSERT_TRUE(until("document.getElementById('branches-status').textContent === 'The merge is finished.'", "#branches-error"));
  // a.txt was settled in the first run of the program and b.txt in the second; the finished merge
  // must hold both choices.
  EXPECT_EQ(read_file(folder / "a.txt"), "a rewrite\n");
  EXPECT_EQ(read_file(folder / "b.txt"), "b trunk\n");
}

// A submit commits the chosen files and pushes them; its reply says so.
TEST_F(VosselProjectWindowTest, ASubmitCommitsPushesAndAnswers) {
  start_host();
  start_program();
  const fs::path folder = work_.path() / "Song";
  const std::string id = make_project("Song", folder, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(id.empty());
  write_file(folder / "verse.txt", "verse\n");
  write_file(folder / "chorus.txt", "chorus\n");
  auto reply = invoke_from_page("vossel_submit", {{"projectId", id},
                                                  {"message", "verse only"},
                                                  {"selection", {{"mode", "paths"}, {"paths", {"verse.txt"}}}},
                                                  {"ignoreAccept", json::array()},
                                                  {"ignoreDecline", json::array()}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // "pushed" is the answer when the first push goes through; a submit that had to sync before it
  // could push answers "recovered", as the next test shows.
  EXPECT_EQ(reply["value"]["type"], "pushed") << reply.dump();
  EXPECT_TRUE(reply["value"]["commitId"].is_string() && !reply["value"]["commitId"].get<std::string>().empty())
      << reply.dump();
  // A bad selection is refused before anything runs.
  auto bad = invoke_from_page("vossel_submit", {{"projectId", id}, {"message", "x"}, {"selection", "all"},
                                                {"ignoreAccept", json::array()}, {"ignoreDecline", json::array()}});
  // The selection must be an object with a mode, so the bare word "all" is turned away. That
  // chorus.txt is still untracked below, and that the history has one commit, shows that nothing
  // was committed.
  EXPECT_EQ(bad["ok"], false) << bad.dump();

  ASSERT_NO_FATAL_FAILURE(open_tab(id, "changes"));
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1", "#changes-error"));
  EXPECT_EQ(change_rows(), json::parse(R"([["chorus.txt","untracked"]])"));
  // The count of commits waiting to be pushed is down to 0, so the page too knows that the submit
  // reached the server.
  ASSERT_TRUE(until("document.getElementById('toolbar-pull-state').dataset.push === '0'", "#toolbar-error"));
  click("#project-tabs button[data-tab=history]");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1", "#history-error"));
  EXPECT_EQ(history_messages(), json::array({"verse only"}));
  vossel_shot("submitted");
}

// Someone else pushes a file of their own first: the loopback server refuses
// the diverged push (it merges nothing itself), so the submit syncs, merging
// theirs in (whose content the working copy never read), and pushes again.
TEST_F(VosselProjectWindowTest, ASubmitOntoAMovedServerSyncsAndPushesAgain) {
  start_host();
  start_program();
  const fs::path folder = work_.path() / "Song";
  const std::string id = make_project("Song", folder, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(id.empty());
  write_file(folder / "verse.txt", "verse\n");
  commit_all(id, "verse");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", id}})["ok"], true);
  // Written but not committed, because the submit is to do that itself. Its commit then stems from
  // "verse", as does the other copy's "bridge", and so the two part.
  write_file(folder / "chorus.txt", "chorus\n");
  const fs::path other = work_.path() / "Song copy";
  const std::string b = make_project("Song copy", other, {{"remoteUrl", remote_of(id)}});
  ASSERT_FALSE(b.empty());
  write_file(other / "bridge.txt", "bridge\n");
  commit_all(b, "bridge");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", b}})["ok"], true);
  auto merged = invoke_from_page("vossel_submit", {{"projectId", id},
                                                   {"message", "chorus"},
                                                   {"selection", {{"mode", "all"}, {"excluded", json::array()}}},
                                                   {"ignoreAccept", json::array()},
                                                   {"ignoreDecline", json::array()}});
  ASSERT_EQ(merged["ok"], true) << merged.dump();
  EXPECT_EQ(merged["value"]["type"], "recovered") << merged.dump();
  EXPECT_FALSE(merged["value"].value("commitId", std::string()).empty()) << merged.dump();
  // The other copy's file is now in this folder as well, which shows that the submit brought the
  // server's commit in and did not just push over it.
  EXPECT_EQ(read_file(folder / "bridge.txt"), "bridge\n");
  EXPECT_EQ(read_file(folder / "chorus.txt"), "chorus\n");
  // The server has both: a sync of the other copy brings the chorus.
  auto synced = invoke_from_page("vossel_sync_working_copy", {{"projectId", b}});
  ASSERT_EQ(synced["ok"], true) << synced.dump();
  EXPECT_EQ(read_file(other / "chorus.txt"), "chorus\n");
}

// The clone command from the host into a new folder; into a folder that
// holds files already it is refused.
TEST_F(VosselProjectWindowTest, ACloneFromTheHostBringsTheFiles) {
  start_host();
  start_program();
  const fs::path folder = work_.path() / "Origin";
  const std::string a = make_project("Origin", folder, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  write_file(folder / "origin.txt", "origin\n");
  commit_all(a, "origin");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", a}})["ok"], true);

  const fs::path dest = work_.path() / "Cloned";
  auto cloned = invoke_from_page("vossel_clone_repo", {{"url", remote_of(a)}, {"dest", dest.string()}});
  ASSERT_EQ(cloned["ok"], true) << cloned.dump();
  EXPECT_EQ(read_file(dest / "origin.txt"), "origin\n");
  // A clone into a folder that holds files already is refused.
  auto again = invoke_from_page("vossel_clone_repo", {{"url", remote_of(a)}, {"dest", dest.string()}});
  EXPECT_EQ(again["ok"], false) << again.dump();
  // The refused clone must leave the files of the first one as they were.
  EXPECT_EQ(read_file(dest / "origin.txt"), "origin\n");
}

// After a sync has brought in another copy's commit, the file's history
// holds both commits (its blocks are read from the server).
TEST_F(VosselProjectWindowTest, AFileHistoryAfterASyncListsTheIncomingCommit) {
  start_host();
  start_program();
  const fs::path first = work_.path() / "Tune";
  const std::string a = make_project("Tune", first, {{"serverUrl", host_->grpc_url()}});
  ASSERT_FALSE(a.empty());
  write_file(first / "tune.txt", "tune v1\n");
  commit_all(a, "first tune");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", a}})["ok"], true);
  const fs::path second = work_.path() / "Tune copy";
  const std::string b = make_project("Tune copy", second, {{"remoteUrl", remote_of(a)}});
  ASSERT_FALSE(b.empty());
  write_file(second / "tune.txt", "tune v2\n");
  commit_all(b, "second tune");
  ASSERT_EQ(invoke_from_page("push", {{"projectId", b}})["ok"], true);
  auto synced = invoke_from_page("vossel_sync_working_copy", {{"projectId", a}});
  ASSERT_EQ(synced["ok"], true) << synced.dump();
  // Makes sure the commit really came in before the history is asked for; otherwise a missing
  // entry could be the sync's doing.
  ASSERT_EQ(read_file(first / "tune.txt"), "tune v2\n");
  auto history = invoke_from_page("get_file_history", {{"projectId", a}, {"path", "tune.txt"}});
  ASSERT_EQ(history["ok"], true) << history.dump();
  // Both messages are looked for anywhere in the answer, so the order of the entries is not tested
  // here.
  EXPECT_NE(history["value"].dump().find("second tune"), std::string::npos) << history.dump();
  EXPECT_NE(history["value"].dump().find("first tune"), std::string::npos) << history.dump();
}

}  // namespace
}  // namespace tw2::desktop
