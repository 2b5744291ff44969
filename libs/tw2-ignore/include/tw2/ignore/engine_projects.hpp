#pragma once
// Finding the game-engine projects inside a project folder.

#include <filesystem>
#include <string>
#include <vector>

#include "tw2/ignore/ignore_rule.hpp"

namespace tw2::ignore {

struct EngineProject {
  std::string path;  // relative to the project folder, "/"-separated; empty for the folder itself
  EngineKind kind;

  bool operator==(const EngineProject&) const = default;
};

// Engine projects in `project_folder` and up to four folder levels below it,
// sorted by path. A folder that is a project is not searched further; hidden
// folders, build/cache folders, folders whose name holds a line break and
// symbolic links are never entered.
// Folders that cannot be read are skipped; never fails.
std::vector<EngineProject> detect_engine_projects(const std::filesystem::path& project_folder);

}  // namespace tw2::ignore
