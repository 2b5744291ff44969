#pragma once
// One project's settings, stored in a `project.ini`.
//
// Two files hold one: the shared `<project>/.tw/project.ini` inside the working
// copy, and the per-clone `<common git dir>/tarnwick/project.ini` (see
// `project_ini_path`). Loads take no lock; saves hold the process-wide
// settings-file mutex across read-modify-write so concurrent saves never lose
// each other's keys.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tw2/settings/settings_error.hpp"

namespace tw2::settings {

enum class PullMergeOperation : std::uint8_t { merge = 0, rebase = 1, rebase_if_possible = 2 };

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

// Writes all six fields (absent ones remove their keys), keeping every other
// line of the file. Creates the parent folder. Nothing is written when an
// existing file cannot be read or a value holds a line break.
std::expected<void, SettingsError> save_project_settings(const ProjectSettings& settings,
                                                         const std::filesystem::path& ini_path);

// `<folder>/tarnwick/project.ini`: the per-clone file under a Git folder.
std::filesystem::path project_ini_path(const std::filesystem::path& folder);

// `<project>/.tw/project.ini`: the project's shared file.
std::filesystem::path shared_project_ini_path(const std::filesystem::path& project_folder);

}  // namespace tw2::settings
