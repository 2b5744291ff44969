#pragma once
// The open-project registry: one entry per opened project, shared by every
// command that works on an open project.
//
// Locking: the registry's shared mutex guards the map only; it is held for a
// look-up, an insertion or a removal and never across a back-end call. An
// entry is immutable once inserted except for its atomics and the objects it
// points to, which lock themselves. A removed entry lives on while other
// holders keep it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tw2/command_helpers/browser_page.hpp"
#include "tw2/commands/prompt_broker.hpp"
#include "tw2/git/command.hpp"
#include "tw2/projects/project_database.hpp"

namespace tw2::projects {
class NestedRepoRegistry;  // tw2/projects/nested_repos.hpp
}

namespace tw2::commands {

class VosselProjectService;  // vossel_backend.hpp

enum class ProjectKind { Git, Vossel };

struct OpenProject {
  std::string id;  // lower-case hyphenated text
  std::filesystem::path root;
  ProjectKind kind = ProjectKind::Git;
  std::string name;                              // at opening time
  std::optional<projects::ProjectRecord> record;  // a copy of the row
  tw2::git::GitRunnerConfig git;                 // Git projects
  tw2::git::GitRunnerHandles git_handles;        // made from `git` when the project is added
  // The loaded tree of a Vossel project as the file browser reads it; null
  // until the project's state service has loaded it.
  std::shared_ptr<const std::vector<tw2::command_helpers::BrowserEntry>> browser_tree;
  // True while the project is shown; opening sets it again.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // Questions of the project's operations to the user.
  std::shared_ptr<PromptBroker> prompts = std::make_shared<PromptBroker>();
  // The Vossel service of a Vossel project; null for Git projects.
  std::shared_ptr<VosselProjectService> vossel;
  // The Git repositories nested in a Git project, once its Git service keeps
  // them; null before that and for Vossel projects (no nested repositories).
  std::shared_ptr<projects::NestedRepoRegistry> nested_repos;
  // The stored-state snapshot of a Git project's service: whether the
  // service has loaded one, and the bytes of its current state. Empty until
  // the Git repository service provides them.
  std::function<bool()> git_snapshot_loaded;
  std::function<std::expected<std::string, std::string>()> git_snapshot;
};

class OpenProjectRegistry {
 public:
  std::shared_ptr<const OpenProject> get(const std::string& id) const;
  // Inserts unless an entry exists; returns the entry now registered and
  // whether it is the given one.
  std::pair<std::shared_ptr<const OpenProject>, bool> insert_if_absent(std::shared_ptr<const OpenProject> project);
  void replace(std::shared_ptr<const OpenProject> project);
  // The removed entry, or null.
  std::shared_ptr<const OpenProject> remove(const std::string& id);
  std::vector<std::shared_ptr<const OpenProject>> all() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const OpenProject>> projects_;
};

// "project {} is not open".
std::string not_open_text(const std::string& id);

}  // namespace tw2::commands
