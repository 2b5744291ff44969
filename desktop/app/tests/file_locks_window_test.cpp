// The Files tab's locks in the real window, on a project of the loopback
// host: a file another person locked is marked with their name and offers
// no Lock, and their release reaches the page through the server's notice;
// Lock on another file takes it for this program (the other person is then
// refused, naming the holder) and Unlock gives it back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "machine_online.hpp"
#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "vossel/client/lock.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace lock_calls = ::vossel::client::lock;

class FileLocksWindowTest : public test::WindowTestBase {
 protected:
  FileLocksWindowTest() : WindowTestBase(240) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
    test::fix_machine_online(true);
    host_.emplace(VOSSEL_HOST_PROGRAM, work_.path() / "host");
    // A server without sign-in: the other person is whoever their identity names.
    host_->grpc_environment({{"auth_url", ""}, {"issuer", ""}});
    // The notifications are reached over TLS at the address the server advertises.
    ::vossel::grpc::set_grpc_extra_ca_file(host_->ca_file());
  }
  void TearDown() override {
    WindowTestBase::TearDown();
    test::fix_machine_online(false);
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }

  ::testing::AssertionResult until(const std::string& condition, const std::string& error_selector = "#files-error") {
    return wait_for(condition, error_selector);
  }
  void screenshot(const std::string& name) { screenshot_to(fs::path(TW2_ARTEFACT_DIR) / name); }

  // The other person's lock call on the same working copy, acting as `who`:
  // its status and completion message.
  std::pair<std::int32_t, std::string> other_person(const fs::path& folder, const std::string& who, bool take,
                                                    const std::string& path) {
    auto log = std::make_shared<::vossel::client::EventLog>();
    const auto globals = ::vossel::client::globals_for(folder.string(), who);
    const std::int32_t status =
        take ? lock_calls::lock(globals, lock_calls::VosselLockArgs{{path}}, log->callback()).wait()
             : lock_calls::unlock(globals, lock_calls::VosselUnlockArgs{{path}}, log->callback()).wait();
    std::string message;
    for (const auto& event : log->take())
      if (const auto* done = ::vossel::client::completion_of(event); done && done->message) message = *done->message;
    return {status, message};
  }
  // Pumps the main loop until the program has asked the host for the
  // project's notifications.
  void wait_for_subscription() {
    for (;;) {
      for (const auto& request : host_->record())
        if (request.value("method", "") == "Subscribe" &&
            request.value("service", "") == "vossel.notification.NotificationService")
          return;
      const auto turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      web_shell::Shell::run_until([&] { return std::chrono::steady_clock::now() > turn; });
    }
  }
  static void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  ::vossel::testing::TempDir work_;
  ::vossel::testing::EnvGuard env_;
  // Ends after the program (TearDown), so no open project loses its server first.
  std::optional<::vossel::host::HostProcess> host_;
};

TEST_F(FileLocksWindowTest, LockOnThePageMarksTheFileAndAnotherPersonsLockNamesThem) {
  start_program();

  const fs::path folder = work_.path() / "Poster";
  auto created = invoke_from_page("create_project", {{"name", "Poster"},
                                                     {"path", folder.string()},
                                                     {"vcs", "vossel"},
                                                     {"serverUrl", host_->grpc_url()}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string id = created["value"].value("id", std::string());
  ASSERT_EQ(invoke_from_page("open_project", {{"projectId", id}})["ok"], true);
  write_file(folder / "poster.txt", "the poster\n");
  write_file(folder / "notes.txt", "notes\n");
  auto committed = invoke_from_page("commit", {{"projectId", id},
                                               {"message", "first"},
                                               {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
  ASSERT_EQ(committed["ok"], true) << committed.dump();

  // Bob holds the notes before the page looks.
  ASSERT_EQ(other_person(folder, "bob", true, "notes.txt"), (std::pair<std::int32_t, std::string>{0, ""}));

  click("header nav button[data-page=projects]");
  ASSERT_TRUE(until("document.querySelector('#project-list button[data-project-id=\"" + id + "\"]')", "#projects-error"));
  click("#project-list button[data-project-id=\"" + id + "\"]");
  ASSERT_TRUE(until("document.getElementById('page-project').dataset.opened === '1'", "#toolbar-error"));
  click("#project-tabs button[data-tab=files]");
  ASSERT_TRUE(until("document.getElementById('tab-files').dataset.locks === 'shown'"));
  const std::string notes = "#folder li[data-path=\"notes.txt\"]";
  const std::string poster = "#folder li[data-path=\"poster.txt\"]";
  EXPECT_EQ(text_of(notes + " .lock-mark"), "Locked by bob");
  EXPECT_EQ(js("return document.querySelector('" + notes + " .lock-button') === null;"), true);
  EXPECT_EQ(text_of(poster + " .lock-button"), "Lock");
  EXPECT_EQ(js("return document.querySelector('" + poster + " .lock-mark') === null;"), true);

  // Bob lets the notes go while the page looks: the server's notice reaches
  // the page, which reads the locks again by itself.
  ASSERT_NO_FATAL_FAILURE(wait_for_subscription());
  ASSERT_EQ(other_person(folder, "bob", false, "notes.txt"), (std::pair<std::int32_t, std::string>{0, ""}));
  ASSERT_TRUE(until("document.querySelector('" + notes + " .lock-button')?.textContent === 'Lock'"));
  EXPECT_EQ(js("return document.querySelector('" + notes + " .lock-mark') === null;"), true);

  // Lock on the page: the file is this program's; Bob is refused and told who
  // holds it. The button waits for the command's answer.
  EXPECT_EQ(js("const b = document.querySelector('" + poster + " .lock-button'); b.click(); return b.disabled;"), true);
  ASSERT_TRUE(until("document.querySelector('" + poster + " .lock-mark.lock-mine')"));
  EXPECT_EQ(text_of(poster + " .lock-mark"), "Locked by you");
  EXPECT_EQ(text_of(poster + " .lock-button"), "Unlock");
  auto listed = invoke_from_page("list_locks", {{"projectId", id}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  std::string holder;
  for (const auto& lock : listed["value"])
    if (lock["path"] == "poster.txt") holder = lock.value("owner", "");
  ASSERT_FALSE(holder.empty()) << listed.dump();
  EXPECT_EQ(other_person(folder, "bob", true, "poster.txt"),
            (std::pair<std::int32_t, std::string>{lock_calls::kStatusLockHeld, "poster.txt is locked by " + holder}));
  screenshot("files-locks.png");

  // Unlock on the page gives it back: Bob takes it, and the page shows him after its next reading.
  click(poster + " .lock-button");
  ASSERT_TRUE(until("document.querySelector('" + poster + " .lock-button')?.textContent === 'Lock'"));
  EXPECT_EQ(js("return document.querySelector('" + poster + " .lock-mark') === null;"), true);
  ASSERT_EQ(other_person(folder, "bob", true, "poster.txt").first, 0);
  // The server's notice of Bob's lock reaches the page, which names him and
  // offers no button for a lock that is his.
  ASSERT_TRUE(until("document.querySelector('" + poster + " .lock-mark')?.textContent === 'Locked by bob'",
                    "#no-error-line"));
  EXPECT_EQ(js("return document.querySelector('" + poster + " .lock-button') === null;"), true);
  // A lock the page asks for all the same is refused with his name.
  auto refused = invoke_from_page("lock_files", {{"projectId", id}, {"paths", {"poster.txt"}}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_NE(refused.dump().find("poster.txt is locked by bob"), std::string::npos) << refused.dump();
}

}  // namespace
}  // namespace tw2::desktop
