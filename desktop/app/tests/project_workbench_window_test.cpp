// The pages a person works in around a project, in the real window: another
// person's push while the program is in the background pops up a notice that
// opens the project; the Terminal tab runs a shell in the project's folder
// that takes what is typed; the Files tab shows thumbnails; text previews and
// diffs (a commit's against its parent too) are coloured by the file's
// language; the log page follows new lines and narrows them by level and
// text; a Gerber layer and an EAGLE schematic open in the CAD viewer,
// counted from the scene's geometry as bytes; a picture the person picks
// becomes a file's thumbnail and stays so after a restart; boards, Gerber
// jobs and schematics get their thumbnails in the changes list.
//
// The file's name keeps these tests before the update tests of this binary,
// whose quit stops the engine's runtime for the rest of the process.
#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <fstream>

#include "tw2/logging/event.hpp"
#include "tw2/logging/log_bus.hpp"
#include "vossel/testing/env_guard.hpp"
#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void workbench_write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void workbench_png(const fs::path& file, double red, double green, double blue) {
  fs::create_directories(file.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, red, green, blue);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

// What the program's log router does for the log page: records of the
// program's own targets reach the log bus.
class WorkbenchBusCollector final : public tw2::logging::Collector {
 public:
  void collect(const tw2::logging::Event& event) override {
    if (event.target.starts_with("app")) tw2::logging::LogBus::global().publish(event);
  }
};

class WorkbenchWindowTest : public test::WindowTestBase {
 protected:
  WorkbenchWindowTest() : WindowTestBase(300) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
    // The terminal's shell keeps its history here, not in the user's file.
    env_.set("HISTFILE", (work_.path() / "shell-history").string());
  }

  [[nodiscard]] ::testing::AssertionResult until(const std::string& condition, const std::string& error_selector = "",
                                                 int seconds = 90) {
    return wait_for(condition, error_selector, std::chrono::seconds(seconds),
                    "return document.body.dataset.page + ' ' + document.querySelector('main').innerText.slice(0, 2000);");
  }
  void screenshot(const std::string& name) { screenshot_to(fs::path(TW2_ARTEFACT_DIR) / "workbench" / (name + ".png")); }

  // The project form filled and sent; the project's id once its view is open.
  std::string make_project(const std::string& name, const fs::path& folder) {
    submit_new_project(name, folder);
    EXPECT_TRUE(until("document.getElementById('tab-changes').dataset.loaded && "
                      "document.getElementById('page-project').dataset.opened === '1'",
                      "#create-error"));
    return js("return document.getElementById('page-project').dataset.projectId;").get<std::string>();
  }
  void commit_from_page(const std::string& message) {
    js("const m = document.getElementById('commit-message'); m.value = " + json(message).dump() +
       "; delete document.getElementById('tab-changes').dataset.commit;"
       "document.getElementById('commit-button').click();");
    ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)"));
    ASSERT_EQ(js("return document.getElementById('tab-changes').dataset.commit;"), "done") << text_of("#commit-error");
  }
  // Keys pressed on the focused element, one event per key as the keyboard
  // sends them ("\n" is Enter).
  void press_keys(const std::string& selector, const std::string& keys) {
    json list = json::array();
    for (char c : keys) list.push_back(c == '\n' ? std::string("Enter") : std::string(1, c));
    ASSERT_EQ(js("const e = document.querySelector(" + json(selector).dump() + "); if (!e) return false; e.focus();"
                 "for (const key of " + list.dump() + ") e.dispatchEvent(new KeyboardEvent('keydown', "
                 "{key, bubbles: true, cancelable: true})); return document.activeElement === e;"),
              true)
        << selector;
  }
  void press_control(const std::string& selector, const std::string& letter) {
    js("document.querySelector(" + json(selector).dump() + ").dispatchEvent(new KeyboardEvent('keydown', "
       "{key: " + json(letter).dump() + ", ctrlKey: true, bubbles: true, cancelable: true}));");
  }
  // What the window shows at the element's centre: [r, g, b] read from a
  // picture of the window.
  json pixel_at(const std::string& selector) {
    const json at = js("const el = document.querySelector(" + json(selector).dump() +
                       "); if (!el) return null; el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect();"
                       " const s = window.devicePixelRatio || 1; return [(r.left + r.width / 2) * s, (r.top + r.height / 2) * s];");
    if (!at.is_array()) return nullptr;
    std::optional<std::expected<std::string, std::string>> png;
    app_->shell().snapshot("main", [&](auto r) { png = std::move(r); });
    web_shell::Shell::run_until([&] { return png.has_value(); });
    if (!*png) return nullptr;
    const fs::path file = work_.path() / "window.png";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << **png;
    cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
    json out = nullptr;
    const int x = static_cast<int>(at[0].get<double>()), y = static_cast<int>(at[1].get<double>());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 && x < cairo_image_surface_get_width(s) &&
        y < cairo_image_surface_get_height(s)) {
      cairo_surface_flush(s);
      std::uint32_t v = 0;
      std::memcpy(&v, cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4, 4);
      out = json::array({(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff});
    }
    cairo_surface_destroy(s);
    return out;
  }

  vossel::testing::TempDir work_;
  vossel::testing::EnvGuard env_;
};

TEST_F(WorkbenchWindowTest, AnotherPersonsPushInTheBackgroundPopsUpAndOpensTheProject) {
  start_program();
  const fs::path folder = work_.path() / "Studio";
  workbench_write(folder / "notes.txt", "notes\n");
  const std::string id = make_project("Studio", folder);
  ASSERT_FALSE(id.empty());
  click("header nav button[data-page=projects]");
  ASSERT_TRUE(until("document.body.dataset.page === 'projects'"));

  // The program goes to the background: its window is closed away.
  ASSERT_TRUE(app_->shell().hide("main"));
  const json push = {{"projectId", id}, {"kind", "branch_pushed"}, {"user", "bob"},
                     {"branch", "main"}, {"revisionNumber", 2}, {"own", false}};
  json own = push;
  own["own"] = true;
  own["user"] = "me";
  app_->emit("vossel-notification", own);
  app_->emit("vossel-notification", push);
  json newer = push;
  newer["revisionNumber"] = 3;
  app_->emit("vossel-notification", newer);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!app_->shell().has_window("tw-notice-popup")) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no popup; notices: " << app_->notice_popup().snapshot().size();
    pump_a_turn();
  }
  auto popup = [&](const std::string& body) {
    const std::string text = run_script(body, "tw-notice-popup");
    return json::parse(text.empty() ? "null" : text);
  };
  // One notice: the person's own push is not told, the newer push replaces the older.
  const std::string cards = "return [...document.querySelectorAll('.card')].map(c => c.textContent);";
  const json expected = json::array({"New work on Studiobob pushed revision 3 of Studio. Sync to take it in.\u00d7Open"});
  while (popup(cards) != expected) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << popup(cards).dump();
    pump_a_turn();
  }
  EXPECT_EQ(popup("return document.querySelector('.card .title').textContent;"), "New work on Studio");
  {
    std::optional<std::expected<std::string, std::string>> png;
    app_->shell().snapshot("tw-notice-popup", [&](auto r) { png = std::move(r); });
    web_shell::Shell::run_until([&] { return png.has_value(); });
    ASSERT_TRUE(*png) << png->error();
    fs::create_directories(fs::path(TW2_ARTEFACT_DIR) / "workbench");
    std::ofstream(fs::path(TW2_ARTEFACT_DIR) / "workbench" / "push-popup.png", std::ios::binary) << **png;
  }

  // Clicking it brings the window back on the project.
  app_->shell().evaluate("tw-notice-popup", "document.querySelector('.card .action').click();", [](auto) {});
  web_shell::Shell::run_until([&] { return app_->shell().is_visible("main"); });
  ASSERT_TRUE(until("document.body.dataset.routed === 'open_project' && !document.getElementById('page-project').hidden"));
  EXPECT_EQ(js("return document.getElementById('page-project').dataset.projectId;"), id);
  EXPECT_EQ(text_of("#project-name"), "Studio");
  web_shell::Shell::run_until([&] { return !app_->shell().has_window("tw-notice-popup"); });
  screenshot("push-opened");
}

TEST_F(WorkbenchWindowTest, ASyncThatTookThePushInClearsItsNotice) {
  start_program();
  const fs::path folder = work_.path() / "Synced";
  workbench_write(folder / "notes.txt", "notes\n");
  const std::string id = make_project("Synced", folder);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(app_->shell().hide("main"));
  app_->emit("vossel-notification", {{"projectId", id}, {"kind", "branch_pushed"}, {"user", "bob"},
                                     {"branch", "main"}, {"revisionNumber", 2}, {"own", false}});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app_->notice_popup().snapshot().size() != 1 || !app_->shell().has_window("tw-notice-popup")) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no popup";
    pump_a_turn();
  }
  // Operations as the registry reports them: a failed sync and another
  // project's leave the notice; this project's finished sync takes it away.
  const auto run = [&](const std::string& op, const std::string& kind, const std::string& project, const char* end) {
    app_->emit("op:started", {{"id", op}, {"projectId", project}, {"kind", kind}});
    app_->emit("op:progress", {{"id", op}, {"update", {{"progress", 0.5}}}});
    app_->emit(end, {{"id", op}});
  };
  run("00000000-0000-4000-8000-000000000001", "sync_working_copy", id, "op:failed");
  run("00000000-0000-4000-8000-000000000002", "sync_working_copy", "00000000-0000-4000-8000-0000000000ff", "op:finished");
  run("00000000-0000-4000-8000-000000000003", "commit", id, "op:finished");
  // The events are handled in order on the main loop: once the observer has
  // seen a later one, the earlier ones have been handled.
  bool marker = false;
  app_->set_event_observer([&](const std::string& event, const json&) {
    if (event == "test:marker") marker = true;
  });
  app_->emit("test:marker", nullptr);
  web_shell::Shell::run_until([&] { return marker; });
  EXPECT_EQ(app_->notice_popup().snapshot().size(), 1u);
  EXPECT_TRUE(app_->shell().has_window("tw-notice-popup"));
  run("00000000-0000-4000-8000-000000000004", "sync_working_copy", id, "op:finished");
  web_shell::Shell::run_until([&] { return !app_->shell().has_window("tw-notice-popup"); });
  EXPECT_TRUE(app_->notice_popup().snapshot().empty());
}

TEST_F(WorkbenchWindowTest, TheTerminalTabRunsAShellInTheProjectFolder) {
  // The shell is the one the keys below are written for, and it starts from
  // a home of the test's own: the machine's start-up files may set a prompt
  // hook, load completions or print, and on a loaded machine that is what
  // the waits below would measure.
  env_.set("SHELL", "/bin/bash");
  fs::create_directories(work_.path() / "home");
  env_.set("HOME", (work_.path() / "home").string());
  start_program();
  const fs::path folder = work_.path() / "Shell project";
  workbench_write(folder / "readme.txt", "hello\n");
  ASSERT_FALSE(make_project("Shell project", folder).empty());
  click("#project-tabs button[data-tab=terminal]");
  ASSERT_TRUE(until("document.getElementById('tab-terminal').dataset.state === 'running'", "#terminal-error"));
  EXPECT_EQ(js("return document.activeElement === document.getElementById('terminal-screen');"), true)
      << "the screen takes the keys once shown";

  press_keys("#terminal-screen", "echo \"sum-$((6*7))\"; pwd; cat readme.txt\n");
  const std::string screen = "document.getElementById('terminal-screen').textContent";
  ASSERT_TRUE(until(screen + ".includes('sum-42') && " + screen + ".includes(" + json(folder.string()).dump() +
                        ") && " + screen + ".split('\\n').some(l => l === 'hello')",
                    "#terminal-error", 30));
  EXPECT_EQ(js("return " + screen + ".includes('\\x1b');"), false) << "escape sequences reach the screen";
  // Backspace rubs out what was typed; Ctrl+C drops the line.
  press_keys("#terminal-screen", "echo abX");
  js("document.getElementById('terminal-screen').dispatchEvent(new KeyboardEvent('keydown', {key: 'Backspace', bubbles: true}));");
  press_keys("#terminal-screen", "c-done\n");
  ASSERT_TRUE(until(screen + ".split('\\n').some(l => l === 'abc-done')", "#terminal-error", 30));
  press_keys("#terminal-screen", "echo never-run");
  press_control("#terminal-screen", "c");
  // The interrupt drops what the shell has not read yet (some of the line
  // above, and anything typed before the shell takes it), as in any
  // terminal: the next line waits for the prompt after the "^C".
  ASSERT_TRUE(wait_for("(() => { const l = " + screen + ".split('\\n'); const i = l.findLastIndex(x => x.includes('^C'));"
                    " return i >= 0 && i < l.length - 1; })()",
                    "#terminal-error", std::chrono::seconds(30), "return " + screen + ";"));
  press_keys("#terminal-screen", "echo after-$((1+1))\n");
  ASSERT_TRUE(until(screen + ".split('\\n').some(l => l === 'after-2')", "#terminal-error", 30));
  EXPECT_EQ(js("return " + screen + ".split('\\n').some(l => l === 'never-run');"), false);
  // Colours come as the program sets them.
  press_keys("#terminal-screen", "printf 'x\\033[31mred-on\\033[0m-plain\\n'\n");
  ASSERT_TRUE(until("[...document.querySelectorAll('#terminal-screen span')].some(s => s.textContent === 'red-on' &&"
                    " s.style.color === 'rgb(205, 49, 49)')",
                    "#terminal-error", 30));
  EXPECT_EQ(js("return " + screen + ".split('\\n').some(l => l === 'xred-on-plain');"), true);
  screenshot("terminal");
  // A full-screen program draws on the alternate screen by cursor address;
  // the shell's lines come back when it leaves.
  press_keys("#terminal-screen", "printf '\\033[?1049h\\033[2J\\033[3;5HXY'; read -r x; printf '\\033[?1049l'\n");
  ASSERT_TRUE(until(screen + ".split('\\n').length >= 3 && " + screen + ".split('\\n')[2].trimEnd() === '    XY' && !" +
                        screen + ".includes('abc-done')",
                    "#terminal-error", 30));
  screenshot("terminal-full-screen");
  press_keys("#terminal-screen", "\n");
  ASSERT_TRUE(until(screen + ".includes('abc-done') && !" + screen + ".includes('XY\\n')", "#terminal-error", 30));

  // The shell's end is said, and it starts again on request.
  press_keys("#terminal-screen", "exit\n");
  ASSERT_TRUE(until("document.getElementById('tab-terminal').dataset.state === 'exited'", "#terminal-error", 30));
  EXPECT_EQ(text_of("#terminal-status"), "The shell ended.");
  click("#terminal-restart");
  ASSERT_TRUE(until("document.getElementById('tab-terminal').dataset.state === 'running'", "#terminal-error"));
  press_keys("#terminal-screen", "echo again-ok\n");
  ASSERT_TRUE(until(screen + ".split('\\n').some(l => l === 'again-ok')", "#terminal-error", 30));
}

TEST_F(WorkbenchWindowTest, FilesShowThumbnailsAndTextIsColouredByItsLanguage) {
  const fs::path folder = work_.path() / "Tools";
  workbench_png(folder / "art" / "swatch.png", 0.1, 0.8, 0.2);
  workbench_write(folder / "tool.py", "# the tool\ndef run():\n    return \"done\" + str(42)\n");
  workbench_write(folder / "notes.txt", "return 42 \"plain\"\n");
  start_program();
  ASSERT_FALSE(make_project("Tools", folder).empty());
  commit_from_page("First");

  // The Files tab: each file with its thumbnail, the picture's drawn in its colour.
  click("#project-tabs button[data-tab=files]");
  ASSERT_TRUE(until("document.querySelector('#folder li[data-path=\"art\"]')", "#files-error"));
  click("#folder li[data-path=\"art\"]");
  const std::string thumb = "#folder li[data-path=\"art/swatch.png\"] img.thumb";
  ASSERT_TRUE(until("document.querySelector('" + thumb + "')?.dataset.thumbnail", "#files-error"));
  ASSERT_EQ(js("return document.querySelector('" + thumb + "').dataset.thumbnail;"), "shown")
      << js("return document.querySelector('" + thumb + "').title;");
  ASSERT_TRUE(until("document.querySelector('" + thumb + "').naturalWidth > 0", "#files-error"));
  const json colour = pixel_at(thumb);
  ASSERT_TRUE(colour.is_array()) << colour.dump();
  EXPECT_NEAR(colour[0].get<int>(), 26, 10) << colour.dump();
  EXPECT_NEAR(colour[1].get<int>(), 204, 10) << colour.dump();
  EXPECT_NEAR(colour[2].get<int>(), 51, 10) << colour.dump();
  screenshot("files-thumbnails");

  // The script's preview: comment, keywords, string and number coloured;
  // plain text stays plain.
  click("#folder-up");
  ASSERT_TRUE(until("document.querySelector('#folder li[data-path=\"tool.py\"]')", "#files-error"));
  click("#folder li[data-path=\"tool.py\"]");
  ASSERT_TRUE(until("document.getElementById('files-preview').dataset.ready === '1' && "
                    "document.querySelector('#files-preview .preview-text')"));
  auto spans = [&](const std::string& pane, const std::string& kind) {
    return js("return [...document.querySelectorAll('" + pane + " .syn-" + kind + "')].map(s => s.textContent);");
  };
  EXPECT_EQ(spans("#files-preview", "comment"), json::array({"# the tool"}));
  EXPECT_EQ(spans("#files-preview", "keyword"), json::array({"def", "return"}));
  EXPECT_EQ(spans("#files-preview", "string"), json::array({"\"done\""}));
  EXPECT_EQ(spans("#files-preview", "number"), json::array({"42"}));
  EXPECT_EQ(text_of("#files-preview .preview-text"), "# the tool\ndef run():\n    return \"done\" + str(42)\n");
  const json keyword = js("return getComputedStyle(document.querySelector('#files-preview .syn-keyword')).color;");
  const json plain = js("return getComputedStyle(document.querySelector('#files-preview .preview-text')).color;");
  EXPECT_NE(keyword, plain) << "keywords drawn as plain text";
  screenshot("coloured-text");
  click("#folder li[data-path=\"notes.txt\"]");
  ASSERT_TRUE(until("document.getElementById('files-preview').dataset.path === 'notes.txt' && "
                    "document.getElementById('files-preview').dataset.ready === '1'"));
  EXPECT_EQ(js("return document.querySelectorAll('#files-preview [class^=syn-]').length;"), 0);

  // A change of the script: the diff's lines coloured on both sides.
  workbench_write(folder / "tool.py", "# the tool\ndef run():\n    return 'later' + str(7)\n");
  click("#project-tabs button[data-tab=changes]");
  click("#changes-refresh");
  ASSERT_TRUE(until("document.querySelector('#changes-list li[data-path=\"tool.py\"]')", "#changes-error"));
  click("#changes-list li[data-path=\"tool.py\"]");
  ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.ready === '1' && "
                    "document.querySelector('#changes-preview .preview-diff')"));
  EXPECT_EQ(spans("#changes-preview .line-removed", "string"), json::array({"\"done\""}));
  EXPECT_EQ(spans("#changes-preview .line-added", "string"), json::array({"'later'"}));
  EXPECT_EQ(spans("#changes-preview .line-added", "number"), json::array({"7"}));
  EXPECT_EQ(spans("#changes-preview .line-kept", "keyword"), json::array({"def"}));
  EXPECT_EQ(text_of("#changes-preview .line-added"), "+     return 'later' + str(7)\n");
  screenshot("coloured-diff");

  // The commit of it, in the history: its change against its parent, coloured.
  commit_from_page("Later");
  click("#project-tabs button[data-tab=history]");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 2", "#history-error"));
  click("#history-list li:first-child .commit-message");
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1' && "
                    "document.querySelector('#commit-files li[data-path=\"tool.py\"]')", "#commit-details-error"));
  EXPECT_EQ(text_of("#commit-files li[data-path=\"tool.py\"] .status"), "modified");
  click("#commit-files li[data-path=\"tool.py\"]");
  ASSERT_TRUE(until("document.getElementById('history-preview').dataset.ready === '1' && "
                    "document.querySelector('#history-preview .preview-diff')", "#commit-details-error"));
  EXPECT_EQ(spans("#history-preview .line-removed", "string"), json::array({"\"done\""}));
  EXPECT_EQ(spans("#history-preview .line-added", "string"), json::array({"'later'"}));
  screenshot("commit-diff");
}

TEST_F(WorkbenchWindowTest, TheLogPageFollowsNewLinesAndNarrowsThem) {
  auto collector = std::make_shared<WorkbenchBusCollector>();
  const bool installed = tw2::logging::install_collector(collector);
  struct Uninstall {
    const tw2::logging::Collector* c;
    bool on;
    ~Uninstall() {
      if (on) tw2::logging::uninstall_collector(c);
    }
  } uninstall{collector.get(), installed};
  // The bus is the process's, not the program's: the records of a program
  // started earlier in this binary (another test, or this one repeated)
  // would show on this program's page too.
  tw2::logging::LogBus::global().clear();
  start_program();
  click("header nav button[data-page=log]");
  ASSERT_TRUE(until("document.body.dataset.page === 'log' && document.getElementById('log-count').textContent", "#no-such"));
  tw2::logging::log(tw2::logging::Level::Info, "app", "an ordinary line from the test");
  tw2::logging::log(tw2::logging::Level::Warn, "app", "a warning line from the test");
  tw2::logging::log(tw2::logging::Level::Error, "app", "an error line from the test");
  const std::string lines = "[...document.querySelectorAll('#log-lines li')]";
  const std::string shown = lines + ".filter(l => !l.hidden && l.textContent.includes('from the test')).map(l => l.dataset.level)";
  ASSERT_TRUE(until(shown + ".length === 3"));
  EXPECT_EQ(js("return " + shown + ";"), json::array({"info", "warn", "error"}));

  js("const s = document.getElementById('log-level'); s.value = 'warn'; s.dispatchEvent(new Event('change'));");
  EXPECT_EQ(js("return " + shown + ";"), json::array({"warn", "error"}));
  // A new line below the level stays out of view; one above it shows.
  tw2::logging::log(tw2::logging::Level::Info, "app", "a later ordinary line from the test");
  tw2::logging::log(tw2::logging::Level::Error, "app", "a later error line from the test");
  ASSERT_TRUE(until(lines + ".some(l => l.textContent.includes('a later error line'))"));
  ASSERT_TRUE(until(lines + ".some(l => l.textContent.includes('a later ordinary line'))"));
  EXPECT_EQ(js("return " + shown + ";"), json::array({"warn", "error", "error"}));

  js("const f = document.getElementById('log-filter'); f.value = 'LATER'; f.dispatchEvent(new Event('input'));");
  EXPECT_EQ(js("return " + shown + ";"), json::array({"error"}));
  EXPECT_TRUE(text_of("#log-count").starts_with("1 of ")) << text_of("#log-count");
  screenshot("log-narrowed");
  js("const s = document.getElementById('log-level'); s.value = 'trace'; s.dispatchEvent(new Event('change'));");
  EXPECT_EQ(js("return " + shown + ";"), json::array({"info", "error"}));
}

TEST_F(WorkbenchWindowTest, BoardsAndSchematicsZoomInTheCadViewerCountedFromTheirGeometryBytes) {
  const fs::path folder = work_.path() / "Board";
  // One square copper pad in the middle of its view.
  workbench_write(folder / "board-F_Cu.gtl", "%FSLAX26Y26*%%MOMM*%%ADD10R,4X4*%D10*X10000000Y5000000D03*M02*");
  workbench_write(folder / "amp.sch",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><eagle version=\"9.6.2\"><drawing><layers>"
                  "<layer number=\"94\" name=\"Symbols\" color=\"4\"/></layers><schematic><libraries/><parts/><sheets>"
                  "<sheet><plain><wire x1=\"0\" y1=\"0\" x2=\"50\" y2=\"20\" width=\"0.254\" layer=\"94\"/>"
                  "<wire x1=\"0\" y1=\"20\" x2=\"50\" y2=\"0\" width=\"0.254\" layer=\"94\"/></plain></sheet>"
                  "</sheets></schematic></drawing></eagle>");
  start_program();
  ASSERT_FALSE(make_project("Board", folder).empty());
  for (const std::string name : {"board-F_Cu.gtl", "amp.sch"}) {
    SCOPED_TRACE(name);
    const std::string row = "#changes-list li[data-path=\"" + name + "\"]";
    ASSERT_TRUE(until("document.querySelector('" + row + "')", "#changes-error"));
    click(row);
    ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.path === '" + name +
                      "' && document.getElementById('changes-preview').dataset.ready === '1' && "
                      "document.querySelector('#changes-preview .preview-zoom')"));
    click("#changes-preview .preview-zoom");
    const std::string box = "document.querySelector('#changes-preview .preview-media')";
    ASSERT_TRUE(until(box + ".dataset.state === 'drawn' && document.querySelector('#changes-preview .preview-cad-view')"
                      "?.naturalWidth > 0"));
    const int shapes = std::stoi(js("return " + box + ".dataset.shapes;").get<std::string>());
    EXPECT_GT(shapes, 0);
    EXPECT_TRUE(text_of("#changes-preview .preview-note").starts_with(std::to_string(shapes) + " shape"))
        << text_of("#changes-preview .preview-note");
    screenshot("zoomed-" + name);
  }
  // The geometry reaches the page as bytes, one character each after STX
  // (not as JSON): "TWCG", version 2, one shape.
  const json reply = js(
      "const ask = async (cmd, args) => window.webkit.messageHandlers.tw2.postMessage(JSON.stringify({cmd, args}));"
      "const path = " + json((folder / "board-F_Cu.gtl").string()).dump() + ";"
      "const opened = JSON.parse(await ask('cad_open', {path})).value;"
      "const text = await ask('cad_geometry', {sceneKey: opened.scene_key, path});"
      "if (text.charCodeAt(0) !== 2) return text.slice(0, 80);"
      "const bytes = Uint8Array.from(text.slice(1), (c) => c.charCodeAt(0)); const v = new DataView(bytes.buffer);"
      "return {magic: String.fromCharCode(...bytes.slice(0, 4)), version: v.getUint32(4, true), shapes: v.getUint32(8, true),"
      " length: bytes.length, wide: [...text].some((c) => c.charCodeAt(0) > 255)};");
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["magic"], "TWCG");
  EXPECT_EQ(reply["version"], 2);
  EXPECT_EQ(reply["shapes"], 1) << "one pad";
  EXPECT_GT(reply["length"].get<int>(), 40);
  EXPECT_EQ(reply["wide"], false);
}

bool workbench_near(const json& seen, const std::array<int, 3>& want) {
  if (!seen.is_array() || seen.size() != 3) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(seen[i].get<int>() - want[i]) > 10) return false;
  return true;
}

// The colour `read` gives once it is near `want`; the last one seen
// otherwise.
json workbench_colour_near(const std::function<json()>& read, const std::array<int, 3>& want, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  json seen;
  for (;;) {
    seen = read();
    if (workbench_near(seen, want)) return seen;
    if (std::chrono::steady_clock::now() > end) return seen;
    const auto turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    web_shell::Shell::run_until([&] { return std::chrono::steady_clock::now() > turn; });
  }
}

TEST_F(WorkbenchWindowTest, APickedPictureBecomesAFilesThumbnailAndStaysAfterARestart) {
  const fs::path folder = work_.path() / "Swatches";
  workbench_png(folder / "swatch.png", 0.1, 0.8, 0.2);
  workbench_png(work_.path() / "blue.png", 0.1, 0.2, 0.9);
  std::ifstream in(work_.path() / "blue.png", std::ios::binary);
  const std::string blue((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json blue_bytes = json::array();
  for (unsigned char c : blue) blue_bytes.push_back(c);
  start_program();
  const std::string id = make_project("Swatches", folder);
  ASSERT_FALSE(id.empty());
  const std::string row = "#changes-list li[data-path=\"swatch.png\"]";
  const std::string thumb = row + " img.thumb";
  auto shown_thumb = [&] {
    return until("document.querySelector('" + thumb + "')?.dataset.thumbnail === 'shown' && "
                 "document.querySelector('" + thumb + "').naturalWidth > 0", "#changes-error");
  };
  ASSERT_TRUE(shown_thumb());
  auto colour = [&] { return pixel_at(thumb); };
  const json first = workbench_colour_near(colour, {26, 204, 51}, 10);
  EXPECT_TRUE(workbench_near(first, {26, 204, 51})) << "not the file's own picture: " << first.dump();

  click(row);
  ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.ready === '1' && "
                    "document.querySelector('#changes-preview .custom-thumbnail-button')"));
  // The person picks the blue picture in the file chooser.
  js("const input = document.querySelector('#changes-preview .custom-thumbnail-file'); const t = new DataTransfer();"
     "t.items.add(new File([new Uint8Array(" + blue_bytes.dump() + ")], 'blue.png', {type: 'image/png'}));"
     "input.files = t.files; input.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(until("document.querySelector('#changes-preview .custom-thumbnail').dataset.done"));
  ASSERT_EQ(js("return document.querySelector('#changes-preview .custom-thumbnail').dataset.done;"), "1")
      << text_of("#changes-preview .custom-thumbnail-status");
  const json now = workbench_colour_near(colour, {26, 51, 230}, 30);
  EXPECT_TRUE(workbench_near(now, {26, 51, 230})) << "the list does not draw the picked picture: " << now.dump();
  screenshot("custom-thumbnail");

  // After a restart the file keeps the picked thumbnail.
  app_.reset();
  logged_.clear();
  start_program();
  click("#project-list button[data-project-id=\"" + id + "\"]");
  ASSERT_TRUE(until("document.getElementById('page-project').dataset.opened === '1'", "#project-error"));
  ASSERT_TRUE(shown_thumb());
  const json kept = workbench_colour_near(colour, {26, 51, 230}, 30);
  EXPECT_TRUE(workbench_near(kept, {26, 51, 230})) << "the picked thumbnail is gone: " << kept.dump();
}

TEST_F(WorkbenchWindowTest, ThumbnailsOfBoardsJobsAndSchematicsArriveInTheChangesList) {
  const fs::path folder = work_.path() / "Electronics";
  workbench_write(folder / "main.kicad_pcb",
                  "(kicad_pcb (version 20221018) (gr_line (start 0 0) (end 30 0) (layer \"Edge.Cuts\"))"
                  " (gr_line (start 30 0) (end 30 20) (layer \"Edge.Cuts\")) (gr_line (start 30 20) (end 0 20)"
                  " (layer \"Edge.Cuts\")) (gr_line (start 0 20) (end 0 0) (layer \"Edge.Cuts\")))");
  workbench_write(folder / "gerber" / "board-Edge_Cuts.gm1",
                  "%FSLAX26Y26*%%MOMM*%%ADD10C,0.1*%D10*X0Y0D02*X20000000Y0D01*X20000000Y10000000D01*X0Y10000000D01*"
                  "X0Y0D01*M02*");
  workbench_write(folder / "gerber" / "board-F_Cu.gtl", "%FSLAX26Y26*%%MOMM*%%ADD10R,4X4*%D10*X10000000Y5000000D03*M02*");
  workbench_write(folder / "gerber" / "board-job.gbrjob",
                  R"({"FilesAttributes": [{"Path": "board-Edge_Cuts.gm1", "FileFunction": "Profile,NP"},)"
                  R"({"Path": "board-F_Cu.gtl", "FileFunction": "Copper,L1,Top"}]})");
  workbench_write(folder / "amp.sch",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><eagle version=\"9.6.2\"><drawing><layers>"
                  "<layer number=\"94\" name=\"Symbols\" color=\"4\"/></layers><schematic><libraries/><parts/><sheets>"
                  "<sheet><plain><wire x1=\"0\" y1=\"0\" x2=\"50\" y2=\"20\" width=\"0.254\" layer=\"94\"/>"
                  "</plain></sheet></sheets></schematic></drawing></eagle>");
  start_program();
  ASSERT_FALSE(make_project("Electronics", folder).empty());
  for (const std::string path : {"main.kicad_pcb", "gerber/board-job.gbrjob", "gerber/board-F_Cu.gtl", "amp.sch"}) {
    SCOPED_TRACE(path);
    const std::string thumb = "document.querySelector('#changes-list li[data-path=\"" + path + "\"] img.thumb')";
    ASSERT_TRUE(until(thumb + "?.dataset.thumbnail", "#changes-error"));
    EXPECT_EQ(js("return " + thumb + ".dataset.thumbnail;"), "shown") << js("return " + thumb + ".title;");
    ASSERT_TRUE(until(thumb + ".naturalWidth > 0", "#changes-error"));
  }
  screenshot("electronics-thumbnails");
}

}  // namespace
}  // namespace tw2::desktop
