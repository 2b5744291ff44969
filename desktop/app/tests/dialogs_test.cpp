// The dialog plugin from the main page, answered with real key input
// (xdotool on the virtual display): file pickers give absolute paths or null,
// questions give true or false, and each invoke gets one reply.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The shell's dialog titled `title`, when it is on screen.
GtkWindow* shown_dialog(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

class Dialogs : public ::testing::Test {
 protected:
  // Every wait is bounded: a lost event fails with what was awaited instead
  // of hanging until the runner's limit.
  static constexpr std::chrono::seconds kLimit{90};

  void SetUp() override {
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    ASSERT_TRUE(web_shell::Shell::run_until([&] { return app_->shell().is_visible("main"); }, kLimit))
        << "the main window never showed";
    fs::create_directories(data_.path() / "pick" / "folder");
    std::ofstream(data_.path() / "pick" / "scene.blend") << "x";
  }
  // Invokes `cmd` from the main page, waits until its dialog titled `title`
  // can take keys, and types `keys`. Keys typed earlier are lost: a file
  // chooser ignores Return until it shows the proposed file selected, and a
  // window gets keys only once it holds the focus.
  json answer(const std::string& cmd, json options, const std::string& title, const std::string& keys) {
    options["title"] = title;
    std::string body = "return await window.webkit.messageHandlers.tw2.postMessage(" +
                       json(json{{"cmd", cmd}, {"args", {{"options", options}}}}.dump()).dump() + ");";
    auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    app_->shell().evaluate("main", body, [result](auto r) { *result = std::move(r); });
    const bool preselected = cmd == "plugin:dialog|open" && !options.value("directory", false) &&
                             options.contains("defaultPath") &&
                             fs::is_regular_file(options["defaultPath"].get<std::string>());
    GtkWindow* dialog = nullptr;
    if (!web_shell::Shell::run_until(
            [&] {
              dialog = shown_dialog(title);
              if (!dialog || !preselected) return dialog != nullptr;
              gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
              g_free(file);
              return file != nullptr;
            },
            kLimit)) {
      ADD_FAILURE() << "the dialog " << title << " never showed ready";
      return json();
    }
    gtk_window_present(dialog);
    if (!web_shell::Shell::run_until([&] { return gtk_window_is_active(dialog) != FALSE; }, kLimit)) {
      ADD_FAILURE() << "the dialog " << title << " never took the focus";
      return json();
    }
    EXPECT_EQ(std::system(("xdotool " + keys).c_str()), 0) << keys;
    if (!web_shell::Shell::run_until([&] { return result->has_value(); }, kLimit)) {
      ADD_FAILURE() << "the dialog " << title << " gave no answer to " << keys;
      return json();
    }
    EXPECT_TRUE(**result) << (*result)->error();
    return (*result)->has_value() ? json::parse(json::parse(***result).get<std::string>()) : json();
  }

  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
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
  ASSERT_TRUE(web_shell::Shell::run_until([&] { return reply.has_value(); }, kLimit));
  EXPECT_EQ(*reply, json::array());
}

}  // namespace
}  // namespace tw2::desktop
