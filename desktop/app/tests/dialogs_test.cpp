// The dialog plugin from the main page, answered with real key input
// (xdotool on the virtual display): file pickers give absolute paths or null,
// questions give true or false, and each invoke gets one reply.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_ = g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          ADD_FAILURE() << "the dialog test did not finish within 60 s";
          std::abort();
        },
        nullptr);
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    web_shell::Shell::run_until([&] { return app_->shell().is_visible("main"); });
    fs::create_directories(data_.path() / "pick" / "folder");
    std::ofstream(data_.path() / "pick" / "scene.blend") << "x";
  }
  void TearDown() override {
    g_source_remove(guard_);
    app_.reset();
  }

  // Invokes `cmd` from the main page while another thread waits for the
  // dialog titled `title`, focuses it and types `keys`.
  json answer(const std::string& cmd, json options, const std::string& title, const std::string& keys) {
    options["title"] = title;
    auto typist = std::async(std::launch::async, [title, keys] {
      const std::string find = "xdotool search --sync --onlyvisible --name '^" + title + "$' windowfocus --sync";
      return std::system(find.c_str()) == 0 && std::system(("xdotool " + keys).c_str()) == 0;
    });
    std::string body = "return await window.webkit.messageHandlers.tw2.postMessage(" +
                       json(json{{"cmd", cmd}, {"args", {{"options", options}}}}.dump()).dump() + ");";
    std::optional<std::expected<std::string, std::string>> result;
    app_->shell().evaluate("main", body, [&](auto r) { result = std::move(r); });
    web_shell::Shell::run_until([&] { return result.has_value(); });
    EXPECT_TRUE(typist.get()) << title;
    EXPECT_TRUE(*result) << result->error();
    return result->has_value() ? json::parse(json::parse(**result).get<std::string>()) : json();
  }

  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
  guint guard_ = 0;
};

TEST_F(Dialogs, FilePickersGiveThePathsOrNull) {
  const fs::path pick = data_.path() / "pick";
  struct Case {
    std::string cmd;
    json options;
    std::string keys;
    json value;
  } cases[] = {
      // The proposed file or folder, taken with the dialog's default button.
      {"plugin:dialog|open",
       {{"defaultPath", (pick / "scene.blend").string()},
        {"filters", {{{"name", "Scenes"}, {"extensions", {"blend"}}}}}},
       "key Return",
       (pick / "scene.blend").string()},
      {"plugin:dialog|open",
       {{"multiple", true}, {"defaultPath", (pick / "scene.blend").string()}},
       "key Return",
       json::array({(pick / "scene.blend").string()})},
      {"plugin:dialog|open",
       {{"directory", true}, {"defaultPath", (pick / "folder").string()}},
       "key Return",
       (pick / "folder").string()},
      {"plugin:dialog|save",
       {{"defaultPath", (pick / "export.png").string()}},
       "key Return",
       (pick / "export.png").string()},
      {"plugin:dialog|open", json::object(), "key Escape", nullptr},
      {"plugin:dialog|save", json::object(), "key Escape", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.options.dump());
    json reply = answer(c.cmd, c.options, "Pick " + std::to_string(++n), c.keys);
    EXPECT_EQ(reply, (json{{"ok", true}, {"value", c.value}})) << c.cmd << " " << c.options;
  }
}

TEST_F(Dialogs, QuestionsAnswerTrueOrFalse) {
  struct Case {
    std::string cmd;
    std::string keys;
    json value;
  } cases[] = {
      {"plugin:dialog|ask", "key Return", true},
      {"plugin:dialog|confirm", "key Escape", false},
      {"plugin:dialog|message", "key Return", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    json reply = answer(c.cmd, {{"message", "Go on?"}, {"kind", "warning"}}, "Question " + std::to_string(++n), c.keys);
    EXPECT_EQ(reply, (json{{"ok", true}, {"value", c.value}})) << c.cmd;
  }
}

// Closing the parent window with its dialog open still answers the invoke.
TEST_F(Dialogs, ADialogWhoseWindowGoesAwayStillAnswers) {
  web_shell::WindowOptions extra;
  extra.label = "extra";
  extra.visible = true;
  ASSERT_TRUE(app_->shell().create_window(extra));
  std::optional<json> reply;
  web_shell::FileDialogOptions options;
  options.title = "Orphan";
  app_->shell().file_dialog("extra", options, [&](std::vector<std::string> paths) { reply = paths; });
  app_->shell().destroy("extra");
  web_shell::Shell::run_until([&] { return reply.has_value(); });
  EXPECT_EQ(*reply, json::array());
}

}  // namespace
}  // namespace tw2::desktop
