#pragma once
// The submodule overview of a project: the rows the provider reads from each
// submodule's repository, completed with the paused-fetch texts and the
// change information of the changes states the project's repository services
// hold (loading a submodule's changes only below a row that shows changes).
//
// Each service's changes slice is read under its own lock, never while git
// runs. Blocks on git runs; call from a worker thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/repo_rows.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// The opened repositories of one project, by repository id (its
// project-relative path with '/' separators, "" for the project's own), in
// registration order, and the application's paused-fetch texts.
struct ProjectRepositories {
  std::filesystem::path root;
  git::GitRunnerHandles handles;
  std::vector<std::pair<std::string, std::shared_ptr<GitRepoService>>> registry;
  // The text a paused fetch of the repository at a project-relative path
  // holds; none when unset or not paused.
  std::function<std::optional<std::string>(std::string_view path)> paused_fetch_reason;
};

// The deepest registered id that is a component-wise prefix of `path` and
// shorter than it ("" when none is), and the rest of the path below it: the
// repository whose changes tree shows `path` as a node.
std::pair<std::string, std::string> repo_holding_path(const ProjectRepositories& project, std::string_view path);

// The rows in display order (see read_repo_rows), each with `fetchPaused`,
// the change information of its node in the holding repository's changes
// tree and its attention flag. A changes state that cannot be loaded is
// logged and leaves its rows without change information. Errors: a failed
// submodule listing.
git::GitExpected<std::vector<git::RepoRow>> load_repo_rows(ProjectRepositories& project);

}  // namespace tw2::git_service
