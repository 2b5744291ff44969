#pragma once
// The file browser's commands: `get_folder_children`, `get_file_entry`,
// `path_exists` and `get_browser_page` (which replaces the main module's body
// when installed after it, and serves Vossel projects too). They only read. Paths from the page are project-relative
// and are contained: an absolute path, "..", or a link leading out of the
// project never reaches the file system outside it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::commands {

// How the commands reach the Git repository services of a Git project,
// whose states hold the trees and changes they list.
struct BrowserGitRepos {
  // The service of the project's repository `repo_id` ("" the root), or why
  // there is none. Unset: only the nested repositories the open project's
  // own registry holds are reached.
  std::function<std::expected<std::shared_ptr<git_service::GitRepoService>, std::string>(
      const std::string& project_id, const std::string& repo_id)>
      service;
  // The ids of the project's registered nested repositories, registry
  // order. Unset: those of the open project's own registry.
  std::function<std::vector<std::string>(const std::string& project_id)> registered;
};

void install_browser_commands(dispatch::Dispatcher& dispatcher, CommandContext& context, BrowserGitRepos git = {});

// `relative` joined under `root` after normalising; refused when absolute,
// when it climbs out with "..", or when, with every link on it and on `root`
// followed (dangling ones too), it lies outside `root`: "path {} is outside
// the project". A loop or a link that cannot be read is refused as well:
// "path {} cannot be followed inside the project".
std::expected<std::filesystem::path, std::string> contain_project_path(const std::filesystem::path& root,
                                                                        std::string_view relative);

// Folder-like entries ("Directory", "Submodule") first, then by lower-cased
// "name", stable.
void sort_browser_entries(std::vector<nlohmann::ordered_json>& entries);

// Every "Submodule" entry gets "has_subfolders" true exactly when `keep` is
// false and its "path" (with "\\" read as "/") is one of `registered_ids`;
// other entries are left alone.
void mark_registered_submodules(std::vector<nlohmann::ordered_json>& entries,
                                const std::vector<std::string>& registered_ids, bool keep);

}  // namespace tw2::commands
