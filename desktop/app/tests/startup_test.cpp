// The program's windows on a real (virtual) display: start-up, the page's
// round trip through invokes, access decisions and the served policy.
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <set>
#include <thread>
#include <vossel/testing/test_support.hpp>

#include "tw2/desktop/desktop_app.hpp"
#include "tw2/tools/crash_ingest_stand_in.hpp"
#include "test_options.hpp"
#include "window_test_base.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Base for the tests that need a live window. A test writes whatever files it wants found into the
// data folder, calls start, waits for the page, then drives it through js or invoke_from_page and
// compares the answers.
class WindowTest : public test::WindowTestBase {
 protected:
  WindowTest() : WindowTestBase(60) {}

  // The two hooks run at different times: configure edits the options before the program is
  // created, before_pages gets the created program while its loop has not turned yet. The returned
  // reference points into app_, so it ends when app_ is reset or start is called again.
  DesktopApp& start(bool minimized, std::function<void(DesktopApp&)> before_pages = {},
                    std::function<void(AppOptions&)> configure = {}) {
    AppOptions o = test_options(data_.path(), minimized);
    if (configure) configure(o);
    auto ctx = app_context::generate_app_context(frontend_assets::asset_table(), {}, {});
    auto app = DesktopApp::create(o, std::move(ctx));
    EXPECT_TRUE(app) << (app ? "" : app.error());
    app_ = std::move(*app);
    // Keeps the event names in arrival order and drops their payloads.
    app_->set_event_observer([this](const std::string& e, const json&) { events_.push_back(e); });
    // Page loads and invokes only run once the loop turns, so bodies set here
    // are in place before the page's first invoke.
    record_page_log();
    if (before_pages) before_pages(*app_);
    return *app_;
  }

  // Gives back the script's return value as JSON text, not as a plain string: a script returning
  // the string 1 yields "1" with its quotes. Callers therefore compare against quoted text or
  // parse the result first.
  std::string js(const std::string& body, const std::string& label = "main") { return run_script(body, label); }

  std::vector<std::string> events_;
};

struct Pixels {
  int width = 0, height = 0;
  // Sampled colours as 0xRRGGBB, with duplicates folded by the set.
  std::set<std::uint32_t> colours;
};

// Decodes a PNG held in memory through cairo's stream reader. Bytes that do not decode give a
// Pixels of 0 by 0 with no colours, so the caller's size checks fail instead of a crash.
Pixels decode_png(const std::string& png) {
  struct Reader {
    const std::string* data;
    std::size_t offset = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        // Cairo expects exactly the length it asked for. A request running past the end is
        // answered with an error, which stops a truncated picture from being read beyond the
        // string.
        if (r->offset + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Pixels p;
  // On failure cairo still returns a surface object, one in an error state. That is why the status
  // is tested here rather than a null pointer, and why the destroy below runs on both paths.
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(s);
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // Looks at one pixel in four: even rows and even columns. Rows are stepped by the stride in
    // bytes, which may be more than width * 4, and the mask drops the top byte so that alpha does
    // not split one colour into several.
    for (int y = 0; y < p.height; y += 2)
      for (int x = 0; x < p.width; x += 2)
        p.colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff);
  }
  cairo_surface_destroy(s);
  return p;
}

// Covers the minimized start: the main window exists from the beginning but stays invisible and
// sends no event until show_main_window is called.
TEST_F(WindowTest, StartsHiddenShowsTheMainWindowAndRendersThePage) {
  auto& app = start(/*minimized=*/true);
  ASSERT_TRUE(app.shell().has_window("main"));
  EXPECT_FALSE(app.shell().is_visible("main"));
  EXPECT_TRUE(events_.empty());

  EXPECT_EQ(app.show_main_window(), "main");
  // The shown event arrives through the loop, so the loop has to turn before the list can be read;
  // front() on an empty list would be undefined.
  web_shell::Shell::run_until([&] { return !events_.empty(); });
  EXPECT_EQ(events_.front(), "app://window-shown");
  EXPECT_TRUE(app.shell().is_visible("main"));
  EXPECT_EQ(app.shell().title("main"), "Tarnwick for Vossel");

  wait_until_ready();
  EXPECT_EQ(js("return document.body.dataset.ready;"), "\"1\"");
  EXPECT_EQ(app.shell().page_url("main"), "app://localhost/index.html");

  // Two layers with different meanings: the optional says whether the callback has run, the
  // expected inside says whether the snapshot worked.
  std::optional<std::expected<std::string, std::string>> png;
  app.shell().snapshot("main", [&](auto r) { png = std::move(r); });
  web_shell::Shell::run_until([&] { return png.has_value(); });
  ASSERT_TRUE(*png) << png->error();
  // The picture is written out before its size and colours are checked, so a failed check leaves
  // the image behind to look at.
  fs::create_directories(TW2_ARTEFACT_DIR);
  std::ofstream(fs::path(TW2_ARTEFACT_DIR) / "main-window.png", std::ios::binary) << **png;
  Pixels pixels = decode_png(**png);
  EXPECT_GE(pixels.width, 720);
  EXPECT_GE(pixels.height, 480);
  // The page's own header colour and more than the window's background.
  EXPECT_TRUE(pixels.colours.contains(0x2f6fdb)) << pixels.colours.size() << " colours";
  // A blank or unstyled window would show very few distinct colours, so a minimum count catches a
  // page that loaded without being drawn.
  EXPECT_GT(pixels.colours.size(), 3u);
}

// Both checks are needed: a list that failed to load would also show no entries, and the hidden
// error element is what tells an empty database from a failed query.
TEST_F(WindowTest, MainPageListsAnEmptyProjectDatabaseWithoutAnError) {
  start(false);
  wait_until_ready();
  EXPECT_EQ(json::parse(js("return document.getElementById('projects-error').hidden;")), true);
  EXPECT_EQ(json::parse(js("return document.querySelectorAll('#project-list li').length;")), 0);
}

// Replaces four commands with recorders that return fixed replies, then follows one click from the
// project list to the folder list. The calls show what the page asked for, and the page's elements
// show what it did with the answers.
TEST_F(WindowTest, MainPageListsOpensAndShowsProjects) {
  const std::string id = "7d3c1a52-2b4e-4c6f-9a8b-1c2d3e4f5a6b";
  std::vector<std::string> calls;
  start(false, [&](DesktopApp& app) {
    auto record = [&](const char* name, json reply) {
      // The name and reply are copied into the body because record's parameters are gone by the
      // time the page invokes it; calls is taken by reference so that the four bodies append to
      // one list.
      app.dispatcher().set_body(name, [&calls, name, reply](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
        // The JSON library writes object keys in sorted order, so path comes before projectId in
        // the expected texts below whatever order the page used.
        calls.push_back(std::string(name) + " " + a.values.dump());
        return reply;
      });
    };
    record("list_projects", json::array({{{"id", id}, {"name", "Castle"}, {"path", "/p/castle"}}}));
    record("open_project", nullptr);
    record("get_repo_info", {{"branch", "main"}});
    record("get_folder_children", json::array({{{"name", "Content"}}, {{"name", "castle.kproject"}}}));
  });
  wait_until_ready();
  EXPECT_EQ(json::parse(js("return document.querySelector('#project-list button').textContent;")), "Castle");
  js("document.querySelector('#project-list button').click();");
  // Waiting for four entries also guards the indexing below, which reads up to calls[3].
  web_shell::Shell::run_until([&] { return calls.size() >= 4; });
  EXPECT_EQ(calls[0], "list_projects {}");
  EXPECT_EQ(calls[1], "open_project {\"projectId\":\"" + id + "\"}");
  EXPECT_EQ(calls[3], "get_folder_children {\"path\":\"\",\"projectId\":\"" + id + "\"}");
  auto items = [&] { return js("return [...document.querySelectorAll('#folder li')].map(li => li.textContent);"); };
  // A recorded call means the request arrived, not that the page has drawn the reply. The list is
  // therefore read again and again until both entries are there.
  web_shell::Shell::run_until([&] { return json::parse(items()).size() == 2; });
  EXPECT_EQ(json::parse(items()), json::array({"Content", "castle.kproject"}));
}

// Sends a table of commands from the page and compares the complete reply, so an additional key
// fails a case as much as a wrong value does. Success carries ok and value, refusal carries ok and
// error.
TEST_F(WindowTest, InvokesFromThePageGetOneReplyEach) {
  start(false);
  wait_until_ready();
  // The rows keep three refusals apart: a name that is not found, a plugin command the ACL denies,
  // and one that is permitted but not supported by the shell. Some odd inputs are no errors at
  // all: a local folder has no web address and an unknown event name is accepted, and both answer
  // null.
  struct Case {
    std::string cmd;
    json args;
    json reply;
  } cases[] = {
      {"app_version", json::object(), {{"ok", true}, {"value", "1.0.0"}}},
      {"app_capabilities", json::object(), {{"ok", true}, {"value", {{"cloud", false}, {"git", false}}}}},
      {"list_projects", json::object(), {{"ok", true}, {"value", json::array()}}},
      {"terminal_resize", {{"cols", 80}}, {{"ok", false}, {"error", "command terminal_resize missing required key rows"}}},
      {"Commit", json::object(), {{"ok", false}, {"error", "Command Commit not found"}}},
      {"remote_web_url", {{"url", "git@host:team/castle.git"}}, {{"ok", true}, {"value", "https://host/team/castle"}}},
      {"remote_web_url", {{"url", "/local/folder"}}, {{"ok", true}, {"value", nullptr}}},
      {"get_background_status", json::object(),
       {{"ok", true},
        {"value",
         {{"trayAvailable", false}, {"trayReason", nullptr}, {"devInstance", true}, {"notificationsBlocked", false},
          {"popupsSupported", false}}}}},
      {"track_event", {{"name", "not_an_event"}}, {{"ok", true}, {"value", nullptr}}},
      {"plugin:process|exit", json::object(), {{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}},
      {"plugin:webview|set_webview_focus", json::object(),
       {{"ok", false}, {"error", "Command plugin:webview|set_webview_focus not allowed by ACL"}}},
      {"plugin:app|name", json::object(), {{"ok", true}, {"value", "Tarnwick for Vossel"}}},
      {"plugin:window|is_visible", json::object(), {{"ok", true}, {"value", true}}},
      {"plugin:drag|start_drag", json::object(),
       {{"ok", false}, {"error", "plugin:drag|start_drag is not supported by this shell"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke_from_page(c.cmd, c.args), c.reply) << c.cmd;
}

TEST_F(WindowTest, ArgumentsThatDoNotParseFailTheInvoke) {
  start(false);
  wait_until_ready();
  // A lone surrogate survives the page's JSON but no strict decoder: the
  // command must not run as if it had no arguments.
  for (const char* cmd : {"app_version", "plugin:window|is_visible"}) {
    const std::string body = std::string("return await window.webkit.messageHandlers.tw2.postMessage(JSON.stringify({cmd: '") +
                             cmd + "', args: {label: 'main', x: '\\ud800'}}));";
    // Parsed twice: the outer layer is the script's result, a JSON string, and the text inside it
    // is the reply object.
    const json reply = json::parse(json::parse(js(body)).get<std::string>());
    EXPECT_EQ(reply["ok"], false) << cmd << ": " << reply.dump();
    // Only the beginning is compared, since the decoder's own wording follows the colon.
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(std::string("invalid args for command `") + cmd + "`: "))
        << reply.dump();
  }
  // The same command with good arguments still works afterwards, so a refused message does not
  // disturb later ones.
  EXPECT_EQ(invoke_from_page("app_version"), (json{{"ok", true}, {"value", "1.0.0"}}));
}

TEST_F(WindowTest, ShellPluginsThePagesUse) {
  start(false);
  wait_until_ready();
  // The write has to come before the read below, which expects this very text back.
  EXPECT_EQ(invoke_from_page("plugin:clipboard-manager|write_text", {{"text", "copied text"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke_from_page("plugin:clipboard-manager|read_text"), (json{{"ok", true}, {"value", "copied text"}}));
  // A file address and a path outside what may be opened are both refused, with the target named
  // in the error.
  EXPECT_EQ(invoke_from_page("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            (json{{"ok", false}, {"error", "opening file:///etc/passwd is not allowed"}}));
  EXPECT_EQ(invoke_from_page("plugin:opener|open_path", {{"path", "/etc/passwd"}}),
            (json{{"ok", false}, {"error", "opening /etc/passwd is not allowed"}}));
  EXPECT_EQ(invoke_from_page("plugin:window-state|save_window_state"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(fs::exists(data_.path() / ".window-state.json"));
  EXPECT_EQ(invoke_from_page("plugin:updater|check"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke_from_page("plugin:sentry|breadcrumb", {{"breadcrumb", {{"message", "clicked"}}}}),
            (json{{"ok", true}, {"value", nullptr}}));
}

// A file opened by its path is the file of that name, whatever characters an
// address gives meaning to the name holds: a "#" cut the name short, a "%25"
// or "%41" stood for another name. Nothing opens these bytes, so the system's
// answer names what it looked at.
TEST_F(WindowTest, OpeningAPathOpensTheFileOfThatName) {
  start(false);
  wait_until_ready();
  const fs::path folder = data_.path() / "opened";
  fs::create_directories(folder);
  // Read as parts of an address, these would point at notes, 100%.tw2probe and A.tw2probe. None of
  // those exists in the folder, so a wrongly built address shows up as a missing file.
  for (const std::string name : {"notes#draft.tw2probe", "100%25.tw2probe", "%41.tw2probe"}) {
    const fs::path file = folder / name;
    // The length is given because the first byte is zero; without it the string would end there
    // and the file would be empty.
    std::ofstream(file, std::ios::binary) << std::string("\x00\x01\x02", 3);
    const json reply = invoke_from_page("plugin:opener|open_path", {{"path", file.string()}});
    // A system that does have a handler for the file may open it, which is as good a result as a
    // refusal for another reason.
    if (reply["ok"] == true) continue;
    const std::string error = reply["error"].get<std::string>();
    // Both fragments mean the system looked for a file that was not there. Other errors, such as
    // having no handler, are accepted.
    EXPECT_EQ(error.find("No such file"), std::string::npos) << name << ": " << error;
    EXPECT_EQ(error.find("Error when getting information"), std::string::npos) << name << ": " << error;
  }
}

// The updater plugin's install runs where `install_update` runs it, off the
// event loop, and its error reaches the page.
TEST_F(WindowTest, UpdaterPluginInstallsOffTheEventLoop) {
  // Taken on the test's own thread, the one that turns the loop while waiting for replies.
  const auto event_loop = std::this_thread::get_id();
  std::optional<std::thread::id> installed_on;
  // Starts out as success, which is what the first install returns. It is changed to an error only
  // after that install's reply has arrived, so the installer thread is not reading it at the time.
  std::expected<void, std::string> outcome;
  start(false, [&](DesktopApp& app) {
    app.set_update_installer([&]() -> std::expected<void, std::string> {
      installed_on = std::this_thread::get_id();
      return outcome;
    });
  });
  wait_until_ready();
  EXPECT_EQ(invoke_from_page("plugin:updater|install"), (json{{"ok", true}, {"value", nullptr}}));
  // Stops the test if the installer never ran, before the empty optional is read.
  ASSERT_TRUE(installed_on);
  EXPECT_NE(*installed_on, event_loop);
  outcome = std::unexpected(std::string("the installer said no"));
  EXPECT_EQ(invoke_from_page("plugin:updater|download_and_install"),
            (json{{"ok", false}, {"error", "the installer said no"}}));
}

TEST_F(WindowTest, WithoutCrashReportingAtStartThePagesHaveNoCrashBridge) {
  // Switched on in the settings after the start: this run still sends nothing.
  std::ofstream(data_.path() / "application.ini") << "[app]\ncrash_reports = true\n";
  // The options decide, not the file: application.ini already asks for crash reports when the
  // program is created, yet with crash_reporting false both commands answer like a plugin the
  // shell does not have.
  start(false, {}, [](AppOptions& o) { o.crash_reporting = false; });
  wait_until_ready();
  for (const char* command : {"breadcrumb", "envelope"}) {
    const std::string name = std::string("plugin:sentry|") + command;
    EXPECT_EQ(invoke_from_page(name, {{"event", {{"message", "page error"}}}}),
              (json{{"ok", false}, {"error", "plugin:sentry|" + std::string(command) + " is not supported by this shell"}}));
  }
}

// The page's crash events are its own JSON: a shape the report cannot carry
// is refused, and the program goes on answering.
TEST_F(WindowTest, ACrashEventOfAnyShapeGetsAnAnswer) {
  tw2::tools::CrashIngestStandIn ingest;
  setenv("TW2_CRASH_DSN", ingest.dsn().c_str(), 1);
  start(false);
  wait_until_ready();
  EXPECT_EQ(invoke_from_page("plugin:sentry|envelope", {{"event", json::array({1, 2})}}),
            (json{{"ok", false}, {"error", "a crash event is a JSON object"}}));
  // An object, so it passes the shape check, but with numbers and a list in its fields. It must be
  // accepted without the mistyped values upsetting the program.
  const json odd = {{"event_id", 7},
                    {"exception", {{"values", json::array({{{"type", 7}, {"value", {1}}}})}}}};
  EXPECT_EQ(invoke_from_page("plugin:sentry|envelope", {{"event", odd}}), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke_from_page("app_version"), (json{{"ok", true}, {"value", "1.0.0"}}));
  // The environment belongs to the process, so it is cleared for the tests that run after this
  // one.
  unsetenv("TW2_CRASH_DSN");
}

// A saved place without a size leaves the window as it was made, and a save
// whose file could not be written keeps the places saved before.
TEST_F(WindowTest, WindowPlacesSurviveAnEntryWithoutSizeAndAFailedSave) {
  // Has a position but neither width nor height; the checks below require the window to have a
  // real size all the same.
  const json saved = {{"main", {{"x", 10}, {"y", 20}}}};
  std::ofstream(data_.path() / ".window-state.json") << saved.dump();
  auto& app = start(false);
  wait_until_ready();
  auto g = app.shell().geometry("main");
  ASSERT_TRUE(g);
  EXPECT_GT(g->width, 0);
  EXPECT_GT(g->height, 0);
  // Writes to /dev/full fail as if the disk were full. Linking the temporary name to it makes the
  // save fail while the real state file stays writable.
  fs::create_symlink("/dev/full", data_.path() / ".window-state.json.tmp");
  // The page is told ok although nothing could be saved.
  EXPECT_EQ(invoke_from_page("plugin:window-state|save_window_state"), (json{{"ok", true}, {"value", nullptr}}));
  // Had the temporary file been moved into place despite the failed write, the state file would
  // now be the link.
  EXPECT_FALSE(fs::is_symlink(data_.path() / ".window-state.json"));
  std::ifstream kept(data_.path() / ".window-state.json");
  // With false as the third argument a broken file gives a discarded value rather than an
  // exception, so damage appears as a failed comparison.
  EXPECT_EQ(json::parse(kept, nullptr, false), saved);
}

// The saved places are shared with other builds of the program: a save
// writes the open window's place and size and keeps every other key of the
// file, a window's own included.
TEST_F(WindowTest, SavingPlacesKeepsWhatAnotherBuildSavedBesideThem) {
  auto& app = start(false);
  wait_until_ready();
  const auto g = app.shell().geometry("main");
  ASSERT_TRUE(g);
  // Read once for the three cases, since nothing in the test moves or resizes the window between
  // the saves.
  const json place = {{"x", g->x}, {"y", g->y}, {"width", g->width}, {"height", g->height}};
  const struct {
    const char* name;
    json saved;
    json main_after;  // the rest of the file stays as saved
  } cases[] = {
      {"keys of the window's own entry",
       {{"main", {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}, {"maximized", true}, {"monitor", "HDMI-1"}}}},
       {{"maximized", true}, {"monitor", "HDMI-1"}}},
      {"a version number and a window not open",
       {{"version", 3}, {"main", {{"x", 1}, {"y", 2}}}, {"settings", {{"x", 5}, {"fullscreen", true}}}},
       json::object()},
      {"an entry that is no object", {{"main", 7}, {"layout", json::array({1, 2})}}, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the save reads it. Opening it also empties what the previous case left.
    std::ofstream(data_.path() / ".window-state.json") << c.saved.dump();
    EXPECT_EQ(invoke_from_page("plugin:window-state|save_window_state"), (json{{"ok", true}, {"value", nullptr}}));
    json expected = c.saved;
    // Builds the expected file from the saved one: main is reduced to its surviving keys and then
    // given the window's real place. In the first case maximized and monitor stay while 1, 2, 30
    // and 40 are replaced; in the last, the number 7 gives way to an object with just the four
    // place keys.
    expected["main"] = c.main_after;
    expected["main"].update(place);
    std::ifstream kept(data_.path() / ".window-state.json");
    EXPECT_EQ(json::parse(kept, nullptr, false), expected);
  }
}

// A folder where the saved places belong holds no places: the program starts
// with its windows as they are made, and a save leaves the folder alone.
TEST_F(WindowTest, AFolderInPlaceOfTheSavedPlacesIsNoSavedPlaces) {
  // Created before the start, so start-up, save and restore all meet the folder.
  fs::create_directory(data_.path() / ".window-state.json");
  auto& app = start(false);
  wait_until_ready();
  auto g = app.shell().geometry("main");
  ASSERT_TRUE(g);
  EXPECT_GT(g->width, 0);
  EXPECT_GT(g->height, 0);
  EXPECT_EQ(invoke_from_page("plugin:window-state|save_window_state"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke_from_page("plugin:window-state|restore_state"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(fs::is_directory(data_.path() / ".window-state.json"));
}

// A window command whose label is not a text is refused in words; it does
// not fall back to acting on the calling window.
TEST_F(WindowTest, AWindowLabelThatIsNotATextIsRefused) {
  auto& app = start(false);
  wait_until_ready();
  // The text expected after "invalid type". Numbers and booleans are quoted with their value,
  // lists and objects by kind alone, even when they contain a valid label.
  const struct {
    json label;
    std::string got;
  } cases[] = {{5, "integer `5`"}, {true, "boolean `true`"}, {json::array({"main"}), "sequence"},
               {json{{"label", "main"}}, "map"}};
  // Four labels against three commands. The error names the command without its plugin, so
  // window|title is reported as title.
  for (const auto& c : cases)
    for (const std::string command : {"window|title", "window|minimize", "window-state|restore_state"})
      EXPECT_EQ(invoke_from_page("plugin:" + command, {{"label", c.label}}),
                (json{{"ok", false},
                      {"error", "invalid args `label` for command `" + command.substr(command.find('|') + 1) +
                                    "`: invalid type: " + c.got + ", expected a string"}}))
          << command << " " << c.label.dump();
  // Minimize was among the refused commands, so a window still up shows that the refusal came
  // before any action.
  EXPECT_FALSE(app.shell().is_minimized("main"));
  EXPECT_EQ(invoke_from_page("plugin:window|is_visible", {{"label", "main"}}), (json{{"ok", true}, {"value", true}}));
  // Null is not treated as a wrong type: it gets the same answer as naming the main window.
  EXPECT_EQ(invoke_from_page("plugin:window|is_visible", {{"label", nullptr}}), (json{{"ok", true}, {"value", true}}));
}

// A saved place or size past int's range is no saved place: it must not wrap
// round to a small number that looks like one.
TEST_F(WindowTest, SavedPlacesPastTheRangeOfAnIntAreNotRestored) {
  // 2^32, the distance after which a 32-bit number repeats. Cut to 32 bits, 4294967416 becomes 120
  // and 900 - 2^32 becomes 900, so the four saved values would turn into the believable 120, 90,
  // 900 and 640.
  const std::int64_t wrap = std::int64_t(1) << 32;
  const json saved = {{"main", {{"x", wrap + 120}, {"y", wrap + 90}, {"width", 900 - wrap}, {"height", 640 - wrap}}}};
  std::ofstream(data_.path() / ".window-state.json") << saved.dump();
  auto& app = start(false);
  wait_until_ready();
  auto g = app.shell().geometry("main");
  ASSERT_TRUE(g);
  EXPECT_GT(g->width, 0);
  EXPECT_GT(g->height, 0);
  EXPECT_NE((std::array{g->x, g->y, g->width, g->height}), (std::array{120, 90, 900, 640}));
}

TEST_F(WindowTest, PagesAreServedWithTheirSecurityPolicy) {
  start(false);
  wait_until_ready();
  // No eval and no inline script without its hash.
  EXPECT_EQ(json::parse(js("try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; }")), "blocked");
  // A permitted inline script runs as soon as it is appended, so reading the marker on the next
  // line is conclusive: if it is still unset, the script was blocked.
  EXPECT_EQ(json::parse(js(R"(
    const s = document.createElement('script');
    s.textContent = 'document.body.dataset.injected = "1"';
    document.head.append(s);
    return document.body.dataset.injected ?? 'blocked';)")),
            "blocked");
  // Other scripts of the table load; a route that is not a file gives the main page.
  EXPECT_EQ(json::parse(js("const r = await fetch('/settings'); return (await r.text()).includes('id=\"root\"');")),
            true);
}

// Needs no window, as the functions under test work on plain values. On 2560 by 1440 a quadrant is
// 1280 by 720; the lowest bit of the number picks the right column and the next bit the lower row,
// so 2 gives x 0 and y 720.
TEST(Quadrant, GeometryOfTheValue) {
  // Higher bits are ignored: 4294967295, the largest 32-bit value, ends in binary 11 and lands
  // where 3 does. One more no longer fits and gives nothing. A leading plus and any leading zeros
  // are accepted, while a minus, a space, a lone plus or empty text are not.
  const std::pair<const char*, std::optional<web_shell::WindowGeometry>> cases[] = {
      {"3", web_shell::WindowGeometry{1280, 720, 1280, 720}}, {"0", web_shell::WindowGeometry{0, 0, 1280, 720}},
      {"2", web_shell::WindowGeometry{0, 720, 1280, 720}},    {"+1", web_shell::WindowGeometry{1280, 0, 1280, 720}},
      {"4294967295", web_shell::WindowGeometry{1280, 720, 1280, 720}},
      {"4294967296", std::nullopt}, {"+00000000003", web_shell::WindowGeometry{1280, 720, 1280, 720}},
      {"000000000004294967296", std::nullopt}, {"-1", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    auto g = quadrant_geometry(value, 2560, 1440);
    // Must hold before the values are compared, since both sides are dereferenced once g is set.
    ASSERT_EQ(g.has_value(), expected.has_value()) << value;
    if (g) {
      EXPECT_EQ((std::array{g->x, g->y, g->width, g->height}),
          (std::array{expected->x, expected->y, expected->width, expected->height})) << value;
    }
  }
  // The popup is left out of the saved places in both modes; the main window joins it when the
  // argument is true.
  EXPECT_EQ(window_state_excluded_labels(false), std::vector<std::string>{"tw-notice-popup"});
  EXPECT_EQ(window_state_excluded_labels(true), (std::vector<std::string>{"tw-notice-popup", "main"}));
}

TEST_F(WindowTest, TheQuadrantPlacesTheMainWindowAndKeepsItsGeometryUnsaved) {
  auto& app = start(false, {}, [](AppOptions& o) { o.window_quadrant = "3"; });
  wait_until_ready();
  const auto screen = app.shell().monitors().at(0);
  auto g = app.shell().geometry("main");
  ASSERT_TRUE(g);
  // Quadrant 3 is the lower right, so the position and the size are the same halves of whatever
  // screen the test runs on.
  EXPECT_EQ((std::array{g->x, g->y, g->width, g->height}),
            (std::array{screen.width / 2, screen.height / 2, screen.width / 2, screen.height / 2}));
  EXPECT_EQ(invoke_from_page("plugin:window-state|save_window_state"), (json{{"ok", true}, {"value", nullptr}}));
  std::ifstream saved(data_.path() / ".window-state.json");
  // An empty object rather than a missing file: the save did run, but had no window to record.
  EXPECT_EQ(json::parse(saved, nullptr, false), json::object()) << "main is left out in quadrant mode";
}

TEST_F(WindowTest, SignInReportsAliasOnceAndIdentifyEachTime) {
  tw2::telemetry::testing::AnalyticsStandIn server;
  auto telemetry = flush_only_telemetry(server);
  start(false, {}, [&](AppOptions& o) {
    o.telemetry = telemetry;
    o.install_id = "5f0c2f55-3c1d-4d4e-8f00-000000000001";
  });
  wait_until_ready();
  // A field named twice leaves the sign-in unknown: nothing is reported.
  const std::string twice =
      R"({"cmd":"plugin:event|emit","args":{"event":"auth-changed",)"
      R"("payload":{"signedIn":false,"signedIn":true,"account":{"sub":"x"}}}})";
  // Dumping the text as JSON adds the quotes and escapes that make it a valid string literal
  // inside the script. The reply comes back wrapped in a string too, hence the two parses.
  EXPECT_EQ(json::parse(json::parse(run_script("return await window.webkit.messageHandlers.tw2.postMessage(" +
                                               json(twice).dump() + ");"))
                            .get<std::string>()),
            (json{{"ok", true}, {"value", nullptr}}));
  const json signed_in = {{"signedIn", true}, {"account", {{"sub", "user-7"}, {"email", "ana@example.com"}}}};
  // A sign-in, a sign-out, three payloads with mistyped parts, a bare text, then the same sign-in
  // again. The page gets ok for all of them; the difference shows only in what is reported.
  for (const json& payload : {signed_in, json{{"signedIn", false}}, json{{"signedIn", "yes"}, {"account", 7}},
                              json{{"signedIn", true}, {"account", {{"sub", 7}}}}, json("text"), signed_in})
    EXPECT_EQ(invoke_from_page("plugin:event|emit", {{"event", "auth-changed"}, {"payload", payload}}),
              (json{{"ok", true}, {"value", nullptr}}));
  // Pushes out what is queued before the server's requests are read.
  tw2::telemetry::flush_telemetry(telemetry);
  std::vector<std::string> names;
  for (const auto& r : server.requests()) {
    const json body = json::parse(r.body);
    for (const auto& e : body["batch"])
      if (e["event"] != "app_started") names.push_back(e["event"]);
  }
  // The first sign-in gives the alias and an identify, the last one just an identify, and the
  // payloads between add nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"$create_alias", "$identify", "$identify"}));
}

TEST_F(WindowTest, TheMainWindowComesBackWhereItWasLeft) {
  auto& app = start(false);
  // The new geometry takes effect through the loop, so it is awaited below before the window is
  // closed and its place saved.
  ASSERT_TRUE(app.shell().set_geometry("main", 120, 90, 900, 640));
  web_shell::Shell::run_until([&] {
    auto g = app.shell().geometry("main");
    return g && g->x == 120 && g->y == 90 && g->width == 900;
  });
  app.set_quit_settings({[] {}, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000)});
  // Posted ahead of run, which holds this thread while it turns the loop; the close then happens
  // inside it and lets it return.
  web_shell::Shell::post([&] { app.shell().close("main"); });
  app.run();
  // Destroys the first program before a second one starts on the same data folder, which is the
  // sole link between the two runs.
  app_.reset();

  auto& again = start(false);
  auto g = again.shell().geometry("main");
  ASSERT_TRUE(g);
  EXPECT_EQ((std::array{g->x, g->y, g->width, g->height}), (std::array{120, 90, 900, 640}));
}

}  // namespace
}  // namespace tw2::desktop
