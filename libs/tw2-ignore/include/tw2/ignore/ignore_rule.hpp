#pragma once
// The fixed catalogue of ignore rules: caches, build output, editor backups
// and system litter that creative projects should not commit.

#include <cstdint>
#include <span>
#include <string_view>

namespace tw2::ignore {

// How a rule matches a path and how its ignore line is written.
enum class IgnoreMatchKind : std::uint8_t {
  Folder = 0,         // a folder of that name at any depth
  ProjectFolder = 1,  // a folder of that name directly in an engine project's folder
  Extension = 2,      // the file name ends with "." and the value
  FileName = 3,       // the file name equals the value
  Glob = 4,           // the file name matches the value as a glob
};

enum class EngineKind : std::uint8_t { Kestrine = 0, Unity = 1, Godot = 2, Any = 255 };

// One catalogue entry. Constant for the life of the process.
struct IgnoreRule {
  IgnoreMatchKind match_kind;
  std::string_view value;  // folder name, extension, file name or glob
  std::string_view id;     // stable; used in answers and in the declined list
  std::string_view label;  // what the front end shows
  bool anchored;           // applies inside each detected engine project's folder only
  bool default_checked;    // the front end pre-selects the suggestion
  EngineKind engine;       // the engine whose projects the rule serves, or Any
};

// The 25 rules in catalogue order, which is also the order of suggestions.
std::span<const IgnoreRule> ignore_rule_catalogue();

// The catalogue rule with id `id`, or nullptr.
const IgnoreRule* find_ignore_rule(std::string_view id);

}  // namespace tw2::ignore
