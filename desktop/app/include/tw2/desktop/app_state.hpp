#pragma once
// The application state shared by command bodies: the open projects and the
// terminals. Only what this build's bodies use; the project registry fills
// in as the commands that open projects land.
//
// Locking: the open-project registry locks itself; the terminal registry, the profile cache, the auto-fetch registry and the
// prefetch table lock themselves.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tw2/app_context/app_context.hpp"
#include "tw2/command_helpers/browser_page.hpp"

#include "tw2/command_helpers/conversion_cancel.hpp"
#include "tw2/commands/open_project.hpp"
#include "tw2/desktop/auto_fetch.hpp"
#include "tw2/desktop/dropped_files.hpp"
#include "tw2/desktop/tool_folders.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/media.hpp"
#include "tw2/terminal/shell_profiles.hpp"
#include "tw2/terminal/terminal_session.hpp"
#include "tw2/vcs/background_tasks.hpp"

namespace tw2::commands::media {
class ConversionSlots;  // tw2/commands/media/media_state.hpp
}

namespace tw2::desktop {

// The open-project registry and its entries are the command layer's; the
// bodies of this library use them under the same names.
using ProjectKind = tw2::commands::ProjectKind;
using OpenProject = tw2::commands::OpenProject;

struct AppState {
  std::shared_ptr<tw2::commands::OpenProjectRegistry> projects = std::make_shared<tw2::commands::OpenProjectRegistry>();
  // Local files the pages may reach: the data folder and, from the moment
  // each opens, the open projects' folders.
  tw2::app_context::LocalFileScope local_files;
  // And the files dropped on a window from another program, to import them.
  DroppedFiles dropped_files;
  tw2::terminal::TerminalRegistry terminals;
  tw2::terminal::ProfileCache shell_profiles;
  tw2::command_helpers::ConversionCancelRegistry conversion_cancels;
  tw2::git::KeyedLockTable media_locks;
  // The drawing views' render slots (2); made at set-up.
  std::shared_ptr<tw2::commands::media::ConversionSlots> cad_render_slots;
  AutoFetchRegistry auto_fetch;
  ToolFolders tools;  // resolved once at set-up
  // The projects' background work; none until the project state service
  // registers its registry at set-up.
  std::shared_ptr<tw2::vcs::BackgroundTaskRegistry> background_tasks;
  // "performance_optimizations" of application.ini (absent: on), read at
  // set-up; the settings command changes it through the same pointer.
  std::shared_ptr<std::atomic<bool>> performance_optimizations = std::make_shared<std::atomic<bool>>(true);

  // Completes a Git project before it is registered (its state snapshots
  // from its root repository's service); set at set-up, may be empty.
  std::function<void(OpenProject&)> prepare_git_project;

  std::shared_ptr<const OpenProject> get_open_project(const std::string& id) const;
  void add_open_project(OpenProject project);

  // The branch a project's (or its nested repository's) views show; nothing
  // means they follow the checked-out branch.
  void set_viewed_branch(const std::string& project_id, const std::optional<std::string>& repo,
                         std::optional<std::string> branch);
  std::optional<std::string> viewed_branch(const std::string& project_id, const std::optional<std::string>& repo) const;
  // A deleted project's viewed branches, its nested repositories' too.
  void forget_viewed_branches(const std::string& project_id);

 private:
  mutable std::mutex viewed_mutex_;
  std::map<std::pair<std::string, std::string>, std::string> viewed_branches_;  // (project, repo or "")
};

}  // namespace tw2::desktop
