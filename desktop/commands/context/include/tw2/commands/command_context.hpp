#pragma once
// What the command bodies of the project, settings, browser, prompt and log
// groups share: the data folder, the project database, the open-project
// registry, the way to the windows, and the optional back ends. Built once at
// set-up; the members are not changed afterwards, so any task may read them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/application_settings_state.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/commands/operations.hpp"
#include "tw2/commands/vossel_auth.hpp"
#include "tw2/commands/vossel_backend.hpp"
#include "tw2/git/command.hpp"
#include "tw2/projects/project_database.hpp"
#include "tw2/telemetry/telemetry.hpp"

namespace tw2::commands {

// A user-interface piece registered for one of the front end's slots.
struct Contribution {
  std::string slot, id, label, component;
  std::optional<std::string> path;
  std::int32_t order = 0;  // smaller first within the slot
};

// The program's own pieces of the project sidebar.
inline std::vector<Contribution> builtin_contributions() {
  return {{"sidebar", "core.timeline", "Timeline", "Timeline", "/timeline", 0},
          {"sidebar", "core.locked_files", "Locked Files", "LockedFiles", "/locked-files", 10},
          {"sidebar", "core.settings", "Project Settings", "ProjectSettings", "/settings", 100}};
}

struct CommandContext {
  std::filesystem::path data_dir;  // holds "application.ini", "user.ini", "vcs-cache", "db"
  std::shared_ptr<projects::ProjectDatabase> db;  // null: `kNoDatabaseText`
  std::shared_ptr<OpenProjectRegistry> registry = std::make_shared<OpenProjectRegistry>();
  // Sends an event to every window, or to the labelled one only.
  std::function<void(const std::string& event, const nlohmann::json& payload, std::optional<std::string> window)>
      emit;
  std::function<bool(const std::string& window)> window_exists;
  // Sends one message on a page's channel ("__CHANNEL__:<n>") of `window`;
  // false once the window (and so the channel) is gone.
  std::function<bool(const std::string& channel, const std::string& window, const nlohmann::json& message)>
      send_channel;
  // The page `window` shows now, by a number no other page of the run had (0
  // for none): a channel belongs to the page that opened it, and a reload
  // takes it along although the window stays. Unset: pages are never replaced.
  std::function<std::uint64_t(const std::string& window)> page_of;
  // Runs work on the task runtime, not inline.
  std::function<void(std::function<void()>)> spawn;
  std::shared_ptr<telemetry::Telemetry> telemetry;  // null: no analytics
  std::shared_ptr<VosselBackend> vossel;            // null: `kNoVosselBackendText`
  std::shared_ptr<VosselAuthState> vossel_auth;     // null: no sign-in side in this build
  std::shared_ptr<OperationRunner> operations;      // null: `kNoOperationsText`
  // The git runner for folder probes; none when git is missing.
  std::optional<git::GitRunnerConfig> git;
  // The performance-optimizations switch of the application state (shared
  // with it, so a change reaches every holder).
  std::shared_ptr<std::atomic<bool>> performance_optimizations = std::make_shared<std::atomic<bool>>(true);
  // The background switches of the running program; always present.
  std::shared_ptr<ApplicationSettingsState> application_settings = std::make_shared<ApplicationSettingsState>();
  // Brings the login item in line with an open-at-login byte (0 no, 1 yes,
  // 2 minimized) in the background; none in a program without one.
  std::function<void(std::uint8_t open_at_login)> apply_autostart;
  // The PNG of the window labelled "main", or why there is none.
  std::function<std::expected<std::string, std::string>()> capture_main_window;
  // The contribution registry, in registration order; fixed at set-up.
  std::vector<Contribution> contributions = builtin_contributions();
  // A project was registered as open (its folder joins what the pages may read).
  std::function<void(const OpenProject&)> project_opened;
  // What the application holds for a project beyond the registry (window
  // bindings, terminals); called when a project is deleted.
  std::function<void(const std::string& project_id)> forget_project;
  // The further upstream expressions a Git repository's state keeps ("" for
  // the root), tried after "@{upstream}"; empty when HEAD is on no branch,
  // the state keeps none or the repository cannot be resolved.
  std::function<std::vector<std::string>(const std::string& project_id, const std::string& repo_id)>
      upstream_candidates;
};

inline constexpr std::string_view kNoDatabaseText = "the project database is not open";
inline constexpr std::string_view kNoOperationsText = "long-running operations are not part of this build";

}  // namespace tw2::commands
