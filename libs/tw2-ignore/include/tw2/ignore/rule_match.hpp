#pragma once
// Matching repository paths against catalogue rules. Case-insensitive: every
// caller that needs to know whether a rule catches a path goes through here.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/ignore/engine_projects.hpp"
#include "tw2/ignore/ignore_rule.hpp"

namespace tw2::ignore {

// Every "\" turned into "/", then lower-cased (Unicode-aware).
std::string normalize_rule_path(std::string_view path);

// Matches paths against rules for one set of detected engine projects (used by
// the anchored rules). Immutable after construction; safe to share.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(std::span<const EngineProject> projects);

  // True when `rule` catches the repository-relative file `path`.
  bool matches(const IgnoreRule& rule, std::string_view path) const;

  // As `matches`, for a path already passed through `normalize_rule_path`.
  bool matches_normalized(const IgnoreRule& rule, std::string_view normalized_path) const;

  // True when some project of `engine` was detected (always true for Any).
  bool has_engine(EngineKind engine) const;

 private:
  struct Project {
    std::string path;  // normalized; empty for the project folder itself
    EngineKind kind;
  };
  std::vector<Project> projects_;
};

}  // namespace tw2::ignore
