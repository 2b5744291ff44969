#pragma once
// One project's settings, stored in a `project.ini`.
//
// Two files hold one: the shared `<project>/.tw/project.ini` inside the working
// copy (committed, shared by everyone on the project), and the per-clone
// `<common git dir>/tarnwick/project.ini` (see `project_ini_path`), which only
// `keep_locks` is written to. The user's own `user.ini` in the data folder has
// the same form. Loads take no lock; saves hold the process-wide settings-file
// mutex (settings_file_lock.hpp) across read-modify-write so concurrent saves
// never interleave.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/settings/settings_error.hpp"

namespace tw2::settings {

enum class PullMergeOperation : std::uint8_t { merge = 0, rebase = 1, rebase_if_possible = 2 };

// "merge", "rebase" or "rebase_if_possible".
std::string_view variant_name(PullMergeOperation value);

// Every field is absent until chosen. JSON names equal the field names.
struct ProjectSettings {
  std::optional<PullMergeOperation> pull_merge_operation;
  std::optional<bool> fsmonitor;
  std::optional<std::string> default_branch;
  std::optional<std::string> vossel_default_branch;
  std::optional<std::vector<std::string>> declined_ignore_rules;
  std::optional<bool> keep_locks;

  bool operator==(const ProjectSettings&) const = default;
};

// Never fails: a missing, unreadable or damaged file leaves fields absent.
ProjectSettings load_project_settings(const std::filesystem::path& ini_path);

// Writes all six fields (absent ones remove their keys; an empty declined list
// removes its key too), keeping every other line of the file. Creates the
// parent folder. Takes the settings-file lock (re-entrant). Nothing is written
// when an existing file cannot be read or a value holds a line break, or a
// ";" or "#" after a blank (it would load back cut there).
std::expected<void, SettingsError> save_project_settings(const ProjectSettings& settings,
                                                         const std::filesystem::path& ini_path);

// Load-modify-save under one hold of the settings-file lock: `change` edits
// the record read from the file, which is then saved, so concurrent updates of
// different fields all land. Returns the record as saved. An existing file
// that cannot be read is an error and is left alone.
std::expected<ProjectSettings, SettingsError> update_project_settings(
    const std::filesystem::path& ini_path, const std::function<void(ProjectSettings&)>& change);

// `<folder>/tarnwick/project.ini`: the per-clone file under a Git folder.
std::filesystem::path project_ini_path(const std::filesystem::path& folder);

// `<project>/.tw/project.ini`: the project's shared file.
std::filesystem::path shared_project_ini_path(const std::filesystem::path& project_folder);

// "user.ini": the user's own project-settings file inside the data folder.
inline constexpr std::string_view kUserIniName = "user.ini";

// Whether file locks stay held after a push: the per-clone file's `keep_locks`
// when present there, else the shared file's, else false. `common_git_dir` is
// the project's common git folder (absent for a project without one, such as a
// Vossel project); resolving it is the Git side's business. Never fails.
bool read_effective_keep_locks(const std::filesystem::path& project_folder,
                               const std::optional<std::filesystem::path>& common_git_dir);

}  // namespace tw2::settings
