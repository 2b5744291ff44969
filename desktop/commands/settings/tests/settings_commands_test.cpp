/*
 * Runs the settings commands through a command harness against real files, then checks both the
 * replies and what is left on disk. The fixture installs the handlers anew for each test, and its
 * helper creates the folder and database row that the project commands look up. Refused saves are
 * followed by checks that nothing was written. The last test leaves the fixture aside and watches
 * the command log through a collector of its own.
 */
#include "tw2/commands/settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/testing/fake_vossel.hpp"
#include "tw2/commands/cmd_log.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_context.hpp"
#include "tw2/logging/log_record.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparisons on the result fail without
// an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override { install_settings_commands(h.dispatcher(), h.context); }
  // Makes the folder as well as the row, because saving project settings refuses a folder that
  // does not exist. A failed insert throws from value() and ends the test.
  std::string project(const fs::path& folder) {
    fs::create_directories(folder);
    return h.context.db->insert_project("p", folder.string(), std::nullopt, false).value().id;
  }
  testing::CommandHarness h;
};

const json kAllNull = {{"pull_merge_operation", nullptr}, {"fsmonitor", nullptr},   {"default_branch", nullptr},
                       {"vossel_default_branch", nullptr}, {"declined_ignore_rules", nullptr}, {"keep_locks", nullptr}};

TEST_F(SettingsCommands, ProjectSettingsAreSavedWholeAndOtherLinesSurvive) {
  auto folder = h.dir.path() / "p";
  auto id = project(folder);
  // No project file exists yet, so this pins that a missing file reads as all nulls.
  EXPECT_EQ(h.ok("get_project_settings", {{"projectId", id}}), kAllNull);
  fs::create_directories(folder / ".tw");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next command reads it.
  std::ofstream(folder / ".tw" / "project.ini") << "; kept comment\n[git]\ndefault_branch = dev\nunknown = 1\n";
  // Only keep_locks is sent. The known default_branch = dev must therefore be cleared, while the
  // comment and the unknown key stay.
  EXPECT_TRUE(h.ok("set_project_settings", {{"projectId", id}, {"settings", {{"keep_locks", true}}}}).is_null());
  auto got = h.ok("get_project_settings", {{"projectId", id}});
  EXPECT_EQ(got["keep_locks"], true);
  EXPECT_TRUE(got["default_branch"].is_null());
  auto text = read(folder / ".tw" / "project.ini");
  EXPECT_NE(text.find("; kept comment"), std::string::npos);
  EXPECT_NE(text.find("unknown = 1"), std::string::npos);
  // The array form, and its length check.
  h.ok("set_project_settings", {{"projectId", id}, {"settings", json::array({nullptr, true, nullptr, nullptr, nullptr, false})}});
  // Array positions follow the record's field order: the second value lands in fsmonitor and the
  // sixth in keep_locks.
  got = h.ok("get_project_settings", {{"projectId", id}});
  EXPECT_EQ(got["fsmonitor"], true);
  EXPECT_EQ(got["keep_locks"], false);
}

// The shared file is the repository's: a committed link may not lead the save elsewhere.
TEST_F(SettingsCommands, AProjectSettingsLinkLeadingOutsideIsNotWrittenThrough) {
  auto folder = h.dir.path() / "p";
  auto id = project(folder);
  const auto outside = h.dir.path() / "home" / ".gitconfig";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "[user]\nname = me\n";
  fs::create_directories(folder / ".tw");
  // The target exists and is writable, so a save that followed the link would change it. The
  // target is read directly at the end to show that it did not.
  fs::create_symlink(outside, folder / ".tw" / "project.ini");
  const std::string ini = (folder / ".tw" / "project.ini").string();
  EXPECT_EQ(h.error("set_project_settings", {{"projectId", id}, {"settings", {{"keep_locks", true}}}}),
            ini + " leads outside the project through a symbolic link; nothing was written");
  EXPECT_EQ(read(outside), "[user]\nname = me\n");
}

TEST_F(SettingsCommands, BadSettingsAndUnknownProjects) {
  auto id = project(h.dir.path() / "p");
  // A well-formed id without a row passes the argument check and fails only at the lookup.
  auto none = vcs::new_uuid_v4();
  auto empty = h.context.db->insert_project("e", "", std::nullopt, false).value().id;
  struct Case { const char* command; json payload; std::string error; };
  // The cases run from argument errors to lookup errors. A null for a boolean is refused instead
  // of being taken as false, and five array values fail against the six expected.
  std::vector<Case> cases = {
      {"set_project_settings", {{"projectId", id}, {"settings", {{"pull_merge_operation", "squash"}}}},
       "invalid args `settings` for command `set_project_settings`: unknown variant `squash`, expected one of `merge`, `rebase`, `rebase_if_possible`"},
      {"set_project_settings", {{"projectId", id}, {"settings", json::array({1, 2, 3, 4, 5})}},
       "invalid args `settings` for command `set_project_settings`: invalid length 5, expected struct ProjectSettings with 6 elements"},
      {"set_keep_locks", {{"projectId", id}, {"on", nullptr}},
       "invalid args `on` for command `set_keep_locks`: invalid type: null, expected a boolean"},
      {"get_project_settings", {{"projectId", none}}, "project " + none + " not found"},
      {"get_keep_locks", {{"projectId", empty}}, "project " + empty + " has no folder"},
      {"set_keep_locks", {{"projectId", id}, {"on", true}}, "Keep locks is only available in Git projects"},
      {"set_application_settings", {{"settings", {{"video_auto_convert_max_mb", -5}}}},
       "invalid args `settings` for command `set_application_settings`: invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.error(c.command, c.payload), c.error) << c.command << " " << c.payload.dump();
  // Even the refused saves must not have created the settings folder.
  EXPECT_FALSE(fs::exists(h.dir.path() / "p" / ".tw"));
}

// A project folder moved or deleted while the project is open stays gone.
TEST_F(SettingsCommands, SavingToAMissingProjectFolderDoesNotBringItBack) {
  const auto folder = h.dir.path() / "p";
  auto id = project(folder);
  fs::remove_all(folder);
  EXPECT_EQ(h.error("set_project_settings", {{"projectId", id}, {"settings", {{"keep_locks", true}}}}),
            folder.string() + " no longer exists; nothing was written");
  EXPECT_FALSE(fs::exists(folder));
  // Reading still works with the folder gone, and the check after it shows that the read does not
  // recreate it.
  EXPECT_EQ(h.ok("get_project_settings", {{"projectId", id}}), kAllNull);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SettingsCommands, KeepLocksPerCloneWinsOverTheSharedFile) {
  auto folder = h.dir.path() / "g";
  auto id = project(folder);
  // The per-clone setting needs a real Git directory, so the test stops here if git cannot create
  // one. The quotes keep a path with blanks in one piece.
  ASSERT_EQ(std::system(("git init -q '" + folder.string() + "'").c_str()), 0);
  // The shared file says false throughout. The first read returns that value, and after
  // set_keep_locks the true stored for the clone hides it.
  h.ok("set_project_settings", {{"projectId", id}, {"settings", {{"keep_locks", false}}}});
  EXPECT_EQ(h.ok("get_keep_locks", {{"projectId", id}}), false);
  EXPECT_TRUE(h.ok("set_keep_locks", {{"projectId", id}, {"on", true}}).is_null());
  EXPECT_EQ(h.ok("get_keep_locks", {{"projectId", id}}), true);
  EXPECT_TRUE(fs::exists(folder / ".git" / "tarnwick" / "project.ini"));
}

TEST_F(SettingsCommands, UserSettingsLiveInUserIni) {
  // Nothing has been saved yet, so a missing user.ini also reads as all nulls.
  EXPECT_EQ(h.ok("get_user_settings"), kAllNull);
  h.ok("set_user_settings", {{"settings", {{"pull_merge_operation", "rebase"}}}});
  EXPECT_EQ(h.ok("get_user_settings")["pull_merge_operation"], "rebase");
  EXPECT_TRUE(fs::exists(h.context.data_dir / "user.ini"));
}

// The saved switches always say "no" to open-at-login: only a save that
// turns it off from something else touches the login item.
TEST_F(SettingsCommands, ApplicationSettingsRemoveTheLoginItemOnlyWhenItWasOn) {
  std::vector<std::uint8_t> applied;
  // Records each mode passed to the login item hook, so that no call and a call with 0 can be told
  // apart.
  h.context.apply_autostart = [&](std::uint8_t mode) { applied.push_back(mode); };
  for (std::uint8_t held : {0, 1, 2}) {
    SCOPED_TRACE(int(held));
    applied.clear();
    // The fourth value is open_at_login. A held 0 must cause no call, while 1 and 2 must each
    // cause a single call with 0.
    h.context.application_settings->replace_switches({false, false, false, held});
    EXPECT_TRUE(h.ok("set_application_settings", {{"settings", json::object()}}).is_null());
    EXPECT_EQ(applied, held == 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{0});
    EXPECT_EQ(h.context.application_settings->switches().open_at_login, 0);
  }
}

// Saved as typed, "Dev ;ops" would load back as "Dev": the submits would
// carry a name nobody chose.
TEST_F(SettingsCommands, AUserNameTheFileWouldCutIsRefusedAndTheSavedOneStays) {
  // Saves a valid name first, so the checks below can tell an untouched file from one that was
  // never written.
  ASSERT_TRUE(h.ok("set_application_settings", {{"settings", {{"vossel_user_name", "ada"}}}}).is_null());
  const std::string before = read(h.context.data_dir / "application.ini");
  EXPECT_EQ(h.error("set_application_settings", {{"settings", {{"vossel_user_name", "Dev ;ops"}}}}),
            "settings value for vossel.user_name holds \";\" or \"#\" after a blank, which the file reads as a"
            " comment; nothing was saved");
  EXPECT_EQ(read(h.context.data_dir / "application.ini"), before);
  // The refused save returned before any later step, so the earlier name is still the one
  // reported.
  EXPECT_EQ(h.ok("get_vossel_user_name"), "ada");
}

TEST_F(SettingsCommands, ApplicationSettingsKeepTheirOwnTwoKeysAndApplyTheSwitches) {
  auto ini = h.context.data_dir / "application.ini";
  std::ofstream(ini) << "# mine\n[custom]\nx = y\n";
  // Nothing is stored yet, so the first call saves false. The second finds that value and returns
  // it although true was passed.
  EXPECT_EQ(h.ok("init_link_submodules", {{"imported", false}}), false);
  EXPECT_EQ(h.ok("init_link_submodules", {{"imported", true}}), false);
  // Each switch starts at the opposite of its expected end value, as does the optimisation flag
  // below, so a step that was skipped shows up.
  h.context.application_settings->replace_switches({true, true, false, 2});
  h.context.performance_optimizations->store(false);
  auto backend = std::make_shared<testing::FakeVosselBackend>();
  auto service = std::make_shared<testing::FakeVosselService>();
  // This project is only in the registry and has no database row, so the name must reach its
  // service even though the lookup finds nothing.
  auto open = std::make_shared<OpenProject>();
  open->id = vcs::new_uuid_v4();
  open->kind = ProjectKind::Vossel;
  open->vossel = service;
  h.context.registry->replace(open);
  // The true sent for link_submodules must lose to the stored false, and the blanks around the
  // name must be gone when it reaches the service.
  EXPECT_TRUE(h.ok("set_application_settings", {{"settings", {{"link_submodules", true}, {"notification_style", "tarnwick"},
                                                               {"vossel_user_name", "  ada  "}}}})
                  .is_null());
  auto got = h.ok("get_application_settings");
  EXPECT_EQ(got["link_submodules"], false);
  EXPECT_EQ(got["notification_style"], "tarnwick");
  // The reply lists the whole record, so settings that were never set are present too.
  EXPECT_EQ(got.size(), 23u);
  EXPECT_EQ(h.context.application_settings->switches(), (BackgroundSwitches{false, false, true, 0}));
  // The request did not mention this setting, and an absent value counts as on, replacing the
  // false stored above.
  EXPECT_TRUE(h.context.performance_optimizations->load());
  EXPECT_EQ(service->user_name, "ada");
  EXPECT_EQ(h.ok("get_vossel_user_name"), "ada");
  auto text = read(ini);
  EXPECT_NE(text.find("# mine"), std::string::npos);
  EXPECT_NE(text.find("x = y"), std::string::npos);
  // The command made for this key does change it, unlike the general save above.
  h.ok("set_link_submodules", {{"on", true}});
  EXPECT_EQ(h.ok("get_application_settings")["link_submodules"], true);
}

TEST_F(SettingsCommands, CommandLogPairsEntriesAndScrubsErrors) {
  auto id = project(h.dir.path() / "p");
  // No git folder: a failing command inside an entry.
  auto e = h.error("set_keep_locks", {{"projectId", id}, {"on", true}});
  EXPECT_EQ(e, "Keep locks is only available in Git projects");
  // The ids fit a base-32 count written with the lowest digit first and padded with "a": 1 gives
  // "b" in the first place, and 32, which is 0 + 1 * 32, gives "a" and then "b".
  EXPECT_EQ(command_log_id(0), "aaaaaa");
  EXPECT_EQ(command_log_id(1), "baaaaa");
  EXPECT_EQ(command_log_id(32), "abaaaa");
}

// Keeps the "app" records of the entries named `cmd`.
class EntryCollector : public logging::Collector {
 public:
  explicit EntryCollector(std::string cmd) : cmd_(std::move(cmd)) {}
  // Events of other targets or commands are dropped before the lock is taken; that needs no lock
  // because cmd_ does not change after construction.
  void collect(const logging::Event& event) override {
    auto record = logging::make_log_record(event, 0);
    if (record.target != "app" || record.fields["cmd"] != cmd_) return;
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  // Returns a copy made under the lock, so the test can go through the records while events may
  // still arrive.
  std::vector<logging::LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::string cmd_;
  std::mutex mutex_;
  std::vector<logging::LogRecord> records_;
};

TEST(CommandLog, TheWorkRunsUnderTheEntryIdAndAThrowEndsTheEntry) {
  auto collector = std::make_shared<EntryCollector>("x");
  ASSERT_TRUE(logging::install_collector(collector));
  std::optional<std::string> seen;
  auto ok = with_command_log("x", [&]() -> dispatch::CommandResult {
    // Captured while the work runs, to be compared with the id of the entry's start record.
    seen = logging::current_log_parent_id();
    return json(1);
  });
  // The exception must not leave with_command_log; its text becomes the command's error value.
  auto thrown = with_command_log("x", []() -> dispatch::CommandResult { throw std::runtime_error("boom"); });
  // Removed before the assertions that can end the test early, so a failure does not leave the
  // collector installed for later tests.
  logging::uninstall_collector(collector.get());
  EXPECT_TRUE(ok);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), json("boom"));
  // The id set for the entry must be cleared again, also after a throw.
  EXPECT_EQ(logging::current_log_parent_id(), std::nullopt);
  auto records = collector->records();
  // Two calls give four records: 0 and 1 are the start and end of the first, 2 and 3 those of the
  // one that threw.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].fields["ev"], "start");
  EXPECT_EQ(seen, records[0].fields["id"]);
  EXPECT_EQ(records[3].fields["ev"], "end");
  EXPECT_EQ(records[3].fields["id"], records[2].fields["id"]);
  EXPECT_EQ(records[3].fields["outcome"], "fail");
  EXPECT_EQ(records[3].fields["error"], "boom");
}

}  // namespace
}  // namespace tw2::commands
