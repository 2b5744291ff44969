/*
 * Decides whether a path falls under an ignore rule. Paths, project folders and rule values are
 * all brought to lower case, and paths to forward slashes, so plain comparisons suffice. Catalogue
 * rules use a table prepared on first use, while other rules are prepared for each call.
 * ProjectFolder rules also depend on the engine projects given to the constructor.
 */
#include "tw2/ignore/rule_match.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "text_fold.hpp"
#include "tw2/ignore/glob.hpp"

namespace tw2::ignore {
namespace {

// A rule's value in lower case and, for globs, compiled. Prepared once for
// the catalogue, since matching runs rules over every file of a commit.
struct PreparedRule {
  std::string value;
  // Null for every kind but Glob.
  std::shared_ptr<const GlobPattern> glob;
};

PreparedRule prepare(const IgnoreRule& rule) {
  PreparedRule p{detail::fold_case(rule.value), nullptr};
  if (rule.match_kind == IgnoreMatchKind::Glob) p.glob = cached_glob(rule.value);
  return p;
}

// Entry i belongs to catalogue rule i, and the lookup by position relies on that order.
const std::vector<PreparedRule>& prepared_catalogue() {
  static const std::vector<PreparedRule> prepared = [] {
    std::vector<PreparedRule> out;
    for (const IgnoreRule& rule : ignore_rule_catalogue()) out.push_back(prepare(rule));
    return out;
  }();
  return prepared;
}

}  // namespace

// For example, "Saved\Logs\A.txt" becomes "saved/logs/a.txt".
std::string normalize_rule_path(std::string_view path) {
  std::string slashed(path);
  std::ranges::replace(slashed, '\\', '/');
  return detail::fold_case(slashed);
}

IgnoreMatcher::IgnoreMatcher(std::span<const EngineProject> projects) {
  projects_.reserve(projects.size());
  for (const EngineProject& p : projects) projects_.push_back({normalize_rule_path(p.path), p.kind});
}

// EngineKind::Any holds even without a project.
bool IgnoreMatcher::has_engine(EngineKind engine) const {
  return engine == EngineKind::Any ||
         std::ranges::any_of(projects_, [&](const Project& p) { return p.kind == engine; });
}

bool IgnoreMatcher::matches(const IgnoreRule& rule, std::string_view path) const {
  return matches_normalized(rule, normalize_rule_path(path));
}

// The path must already have gone through normalize_rule_path, otherwise capitals or backslashes
// make it miss.
bool IgnoreMatcher::matches_normalized(const IgnoreRule& rule, std::string_view path) const {
  const std::span<const IgnoreRule> catalogue = ignore_rule_catalogue();
  std::optional<PreparedRule> own;
  const PreparedRule* prepared = nullptr;
  // std::less orders unrelated pointers, which a plain "<" does not guarantee.
  const std::less<const IgnoreRule*> before;
  if (!before(&rule, catalogue.data()) && before(&rule, catalogue.data() + catalogue.size())) {
    prepared = &prepared_catalogue()[static_cast<std::size_t>(&rule - catalogue.data())];
  } else {
    // Kept in `own` so that the pointer stays valid until the return.
    prepared = &own.emplace(prepare(rule));
  }
  const std::string& value = prepared->value;
  const std::size_t slash = path.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view folders = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);

  switch (rule.match_kind) {
    case IgnoreMatchKind::Folder: {
      // A path without a slash has no folder, so a plain file named like the rule does not match.
      if (slash == std::string_view::npos) return false;
      std::size_t start = 0;
      while (start <= folders.size()) {
        std::size_t end = folders.find('/', start);
        if (end == std::string_view::npos) end = folders.size();
        if (folders.substr(start, end - start) == value) return true;
        start = end + 1;
      }
      return false;
    }
    case IgnoreMatchKind::ProjectFolder: {
      // The component must be a folder: the ignore line "/<value>/" leaves a
      // file of that name alone, so the file must stay in the commit too.
      for (const Project& p : projects_) {
        if (p.kind != rule.engine) continue;
        std::string_view below = path;
        if (!p.path.empty()) {
          // The slash test stops project "game" from claiming "game2/library/x", and the size test
          // keeps the index in range.
          if (!path.starts_with(p.path) || path.size() <= p.path.size() || path[p.path.size()] != '/') continue;
          below = path.substr(p.path.size() + 1);
        }
        if (below.size() > value.size() && below.starts_with(value) && below[value.size()] == '/') return true;
      }
      return false;
    }
    case IgnoreMatchKind::Extension:
      // With value "vc.db" and name "a.vc.db", the index is 7 - 5 - 1 = 1, which holds the dot.
      // The name "avc.db" fails there.
      return file_name.size() > value.size() && file_name.ends_with(value) &&
             file_name[file_name.size() - value.size() - 1] == '.';
    case IgnoreMatchKind::FileName:
      return file_name == value;
    case IgnoreMatchKind::Glob:
      return prepared->glob && prepared->glob->matches(file_name);
  }
  return false;
}

}  // namespace tw2::ignore
