#pragma once
// Which catalogue rules would catch some of the files about to be committed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/ignore/engine_projects.hpp"

namespace tw2::ignore {

// One file about to be committed.
struct IgnoreCandidate {
  std::string path;                   // repository-relative
  std::optional<std::uint64_t> size;  // bytes, when known
  // False for a file already under version control: a rule that catches one
  // is not suggested at all, since ignoring cannot untrack it.
  bool is_new = true;
};

// Field names are the JSON keys.
struct IgnoreSuggestion {
  std::string ruleId;
  std::string label;
  std::uint64_t matchedFiles = 0;
  std::uint64_t matchedBytes = 0;  // saturates at the largest value
  bool defaultChecked = false;

  bool operator==(const IgnoreSuggestion&) const = default;
};

// Suggestions in catalogue order: every rule that is not declined, whose
// engine has a project in `project_folder` (or that serves any project), and
// that catches at least one candidate. Never fails.
std::vector<IgnoreSuggestion> suggest_ignore_rules(const std::filesystem::path& project_folder,
                                                   std::span<const IgnoreCandidate> candidates,
                                                   std::span<const std::string> declined_ids);

// As above, with the engine projects already detected.
std::vector<IgnoreSuggestion> suggest_ignore_rules(std::span<const EngineProject> projects,
                                                   std::span<const IgnoreCandidate> candidates,
                                                   std::span<const std::string> declined_ids);

// The JSON object of a suggestion, keys in the order ruleId, label,
// matchedFiles, matchedBytes, defaultChecked.
nlohmann::ordered_json to_json(const IgnoreSuggestion& suggestion);

}  // namespace tw2::ignore
