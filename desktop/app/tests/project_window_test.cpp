// The project commands in the real window: the page lists the project
// database, a project created in a new folder opens and shows its files, a
// Git project is refused, and settings outlive a restart with the file's own
// lines kept.
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "window_test_base.hpp"
#include "tw2/commands/testing/fake_vossel.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/projects/project_database.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ProjectWindowTest : public test::WindowTestBase {
 protected:
  ProjectWindowTest() : WindowTestBase(90) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    backend_ = std::make_shared<commands::testing::FakeVosselBackend>();
    backend_->list_from_disk = true;
  }

  void start() {
    logged_.clear();
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    // The engine's back end is a stand-in here; everything else is the program's.
    app_->command_context().vossel = backend_;
    record_page_log();
    wait_until_ready();
  }

  // An invoke as the page makes it; the reply object {"ok", "value"/"error"}.
  json invoke(const std::string& cmd, const json& args = json::object()) { return invoke_from_page(cmd, args); }
  json project_names() { return js("return [...document.querySelectorAll('#project-list button')].map(b => b.textContent);"); }

  vossel::testing::TempDir work_;
  std::shared_ptr<commands::testing::FakeVosselBackend> backend_;
};

std::size_t png_colours(const std::string& png) {
  struct Reader { const std::string* data; std::size_t offset = 0; } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        if (r->offset + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  std::set<std::uint32_t> colours;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    auto* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) colours.insert(*reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) & 0xffffff);
  }
  cairo_surface_destroy(s);
  return colours.size();
}

TEST_F(ProjectWindowTest, ListCreateOpenAndRefuseGit) {
  // The database as an earlier run left it: one Git project.
  fs::create_directories(data_.path() / "db");
  auto git = work_.path() / "old-git";
  fs::create_directories(git);
  ASSERT_EQ(std::system(("git init -q '" + git.string() + "'").c_str()), 0);
  {
    auto db = projects::ProjectDatabase::open(data_.path() / "db" / "projects.db").value();
    ASSERT_TRUE(db->insert_project("Old Git", git.string(), std::nullopt, false));
  }
  start();
  EXPECT_EQ(project_names(), json::array({"Old Git"}));
  std::optional<std::expected<std::string, std::string>> before;
  app_->shell().snapshot("main", [&](auto r) { before = std::move(r); });
  web_shell::Shell::run_until([&] { return before.has_value(); });
  ASSERT_TRUE(*before) << before->error();

  // A new project in a new folder, then the list as the page loads it.
  auto folder = work_.path() / "Castle";
  auto created = invoke("create_project", {{"name", "Castle"}, {"path", folder.string()}, {"vcs", "vossel"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  std::ofstream(folder / "castle.kproject") << "{}";
  fs::create_directories(folder / "Content");
  js("location.reload();");
  logged_.clear();
  web_shell::Shell::run_until([&] {
    return std::find(logged_.begin(), logged_.end(), "main page ready") != logged_.end();
  });
  EXPECT_EQ(project_names(), json::array({"Castle", "Old Git"}));

  // Opening it as the page does shows its files.
  js("document.querySelector('#project-list button').click();");
  auto items = [&] { return js("return [...document.querySelectorAll('#folder li')].map(li => li.textContent);"); };
  web_shell::Shell::run_until([&] { return items().size() == 2; });
  EXPECT_EQ(items(), json::array({"Content", "castle.kproject"}));
  EXPECT_EQ(js("return document.getElementById('project-error').hidden;"), true);

  std::optional<std::expected<std::string, std::string>> after;
  app_->shell().snapshot("main", [&](auto r) { after = std::move(r); });
  web_shell::Shell::run_until([&] { return after.has_value(); });
  ASSERT_TRUE(*after) << after->error();
  fs::create_directories(TW2_ARTEFACT_DIR);
  std::ofstream(fs::path(TW2_ARTEFACT_DIR) / "project-window.png", std::ios::binary) << **after;
  // The open project's name and files are drawn: the window shows more than before.
  EXPECT_NE(**after, **before);
  EXPECT_GT(png_colours(**after), 3u);

  // The Git project is refused with the build's text.
  js("document.querySelectorAll('#project-list button')[1].click();");
  auto error = [&] { return js("return document.getElementById('project-error').textContent;"); };
  web_shell::Shell::run_until([&] { return error() != ""; });
  EXPECT_EQ(error(), "This build of Tarnwick does not support Git projects.");
}

TEST_F(ProjectWindowTest, SettingsSurviveARestartWithTheFilesOwnLines) {
  fs::create_directories(data_.path());
  std::ofstream(data_.path() / "application.ini") << "; written by hand\n[custom]\nkeep = me\n";
  start();
  auto set = invoke("set_application_settings", {{"settings", {{"show_hidden_files", true}, {"notification_style", "tarnwick"}}}});
  ASSERT_EQ(set["ok"], true) << set.dump();
  ASSERT_EQ(invoke("set_user_settings", {{"settings", {{"pull_merge_operation", "rebase"}}}})["ok"], true);
  app_.reset();
  start();
  auto got = invoke("get_application_settings");
  EXPECT_EQ(got["value"]["show_hidden_files"], true);
  EXPECT_EQ(got["value"]["notification_style"], "tarnwick");
  EXPECT_EQ(invoke("get_user_settings")["value"]["pull_merge_operation"], "rebase");
  std::ifstream in(data_.path() / "application.ini");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("; written by hand"), std::string::npos);
  EXPECT_NE(text.str().find("keep = me"), std::string::npos);
}

}  // namespace
}  // namespace tw2::desktop
