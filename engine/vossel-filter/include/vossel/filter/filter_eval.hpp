#pragma once
// Evaluating rule sets for repository paths, component by component from the
// top: a child's result comes from its parent's position and its own name in
// one call. Key texts throughout (the patterns are lower-cased the same way),
// so filtering ignores case. Read-only over the rule sets; the whole-path
// calls use the filter's result cache.

#include <cstdint>
#include <string_view>

#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/filter/result_cache.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::filter {

// Whether `rule` matches: its name against `component` when name-only, else
// against `prefix` (the path up to and including the component).
bool rule_matches(const FilterRule& rule, std::string_view prefix, std::string_view component);

struct RuleSetState {
  std::uint32_t index = 0;
  bool excluded = false;
  bool operator==(const RuleSetState&) const = default;
};

// The state of `prefix` (depth = its number of components) from its parent's
// `parent`. An excluded folder passes its exclusion on: children resume the
// scan at the excluding rule, so earlier inclusions do not reach into it.
RuleSetState evaluate_rule_set(const FilterRuleSet& set, RuleSetState parent, std::string_view prefix,
                               std::string_view component, bool is_dir, std::uint32_t depth);

// The last exclusion above `index` that matches the folder `prefix`, when an
// inclusion could still reach below it; `index` otherwise.
std::uint32_t last_exclusion_after(const FilterRuleSet& set, std::string_view prefix, std::string_view component,
                                   std::uint32_t depth, std::uint32_t index);

// Steps over a key text's components ('a//b' gives "a", "", "b"); a leading
// '/' is skipped. Every step but the last is a folder.
class PathPrefixes {
 public:
  explicit PathPrefixes(std::string_view path);
  struct Step {
    std::string_view prefix;
    std::string_view component;
    bool is_last = false;
    std::uint32_t depth = 0;
  };
  bool next(Step& step);

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  bool done_ = false;
};

// The result of a whole key text (every component taken as a folder),
// through the cache. The empty text gives the zero result.
CachedFilterResult filter_match_path_cached(const RepositoryFilter& filter, std::string_view key);

// The position of `path`: the zero position without rules (the cache is not
// touched then).
FilterPosition filter_match_path(const RepositoryFilter& filter, const path::VosselPath& path);

// Whether the view set settles `path` (or a folder above it) as outside the
// view for good: walking its key text from the top, some prefix, the whole
// path included, is excluded with no later inclusion left that could bring
// anything below it back. The empty path and "." never match.
bool filter_rule_matches_path(const FilterRuleSet& view, const path::VosselPath& path);

}  // namespace vossel::filter
