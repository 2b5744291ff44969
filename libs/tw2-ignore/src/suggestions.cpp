/*
 * Works out which catalogue rules are worth offering for a set of commit candidates. Each rule
 * that is not declined and whose engine is present is run over the candidates, counting files and
 * bytes. A rule is offered only if it matches at least one candidate and all its matches are new.
 * Results keep the catalogue's order, and a file may count under several rules.
 */
#include "tw2/ignore/suggestions.hpp"

#include <algorithm>
#include <limits>

#include "tw2/ignore/ignore_rule.hpp"
#include "tw2/ignore/rule_match.hpp"

namespace tw2::ignore {

std::vector<IgnoreSuggestion> suggest_ignore_rules(const std::filesystem::path& project_folder,
                                                   std::span<const IgnoreCandidate> candidates,
                                                   std::span<const std::string> declined_ids) {
  const std::vector<EngineProject> projects = detect_engine_projects(project_folder);
  return suggest_ignore_rules(projects, candidates, declined_ids);
}

std::vector<IgnoreSuggestion> suggest_ignore_rules(std::span<const EngineProject> projects,
                                                   std::span<const IgnoreCandidate> candidates,
                                                   std::span<const std::string> declined_ids) {
  const IgnoreMatcher matcher(projects);
  std::vector<std::string> normalized;
  normalized.reserve(candidates.size());
  // Done once here, index for index with candidates, because each rule walks the whole list.
  for (const IgnoreCandidate& c : candidates) normalized.push_back(normalize_rule_path(c.path));

  auto declined = [&](std::string_view id) {
    return std::ranges::find(declined_ids, id) != declined_ids.end();
  };

  std::vector<IgnoreSuggestion> out;
  for (const IgnoreRule& rule : ignore_rule_catalogue()) {
    if (declined(rule.id) || !matcher.has_engine(rule.engine)) continue;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool catches_tracked = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!matcher.matches_normalized(rule, normalized[i])) continue;
      // One match that is not new rules out the whole rule, so the counts so far no longer matter.
      if (!candidates[i].is_new) {
        catches_tracked = true;
        break;
      }
      ++files;
      // An unknown size adds nothing to the bytes, but the file still counts.
      const std::uint64_t size = candidates[i].size.value_or(0);
      // Stops at the maximum instead of wrapping: with 5 bytes of room left, a size of 10 gives
      // the maximum.
      bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                        : bytes + size;
    }
    if (catches_tracked || files == 0) continue;
    out.push_back({std::string(rule.id), std::string(rule.label), files, bytes, rule.default_checked});
  }
  return out;
}

nlohmann::ordered_json to_json(const IgnoreSuggestion& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ruleId"] = s.ruleId;
  j["label"] = s.label;
  j["matchedFiles"] = s.matchedFiles;
  j["matchedBytes"] = s.matchedBytes;
  j["defaultChecked"] = s.defaultChecked;
  return j;
}

}  // namespace tw2::ignore
