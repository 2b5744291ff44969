/*
 * Applies simple prefix and name rules in place of a real repository filter. A caller can go down
 * a tree one component at a time with `match_patterns`, or have `match_path_cached` replay those
 * steps for a whole key; both use the same matching, so they agree on what is pending.
 */
#pragma once
// A small repository filter for tests: inclusion rules are key-path prefixes
// (a path outside every prefix is pending), exclusion rules are component
// names (a path with such a component is pending).

#include <string>
#include <vector>

#include "vossel/state/repository_filter.hpp"

namespace vossel::state::test {

class PrefixFilter final : public RepositoryFilter {
 public:
  PrefixFilter(std::vector<std::string> included, std::vector<std::string> excluded)
      : included_(std::move(included)), excluded_(std::move(excluded)) {}

  bool has_rules(FilterRuleSet set) const override {
    return set == FilterRuleSet::Inclusion ? !included_.empty() : !excluded_.empty();
  }
  // `position` grows by one per component. Inclusion is decided afresh from the whole key.
  // Exclusion keeps the incoming `pending`: with "build" excluded, "src/build/x" goes false, true,
  // true, so all below an excluded folder stays pending.
  FilterMatch match_patterns(FilterRuleSet set, std::uint32_t position, bool pending, std::string_view key,
                             std::string_view name, bool, std::uint32_t) const override {
    if (set == FilterRuleSet::Inclusion) {
      for (const auto& p : included_)
        if (within(key, p)) return {position + 1, false};
      return {position + 1, true};
    }
    for (const auto& n : excluded_)
      if (name == n) return {position + 1, true};
    return {position + 1, pending};
  }
  // True inside an included prefix or on the way to one: with "src/lib" included, "src" and
  // "src/lib/a" qualify, "sr" and "docs" do not.
  bool may_match_below(FilterRuleSet set, std::string_view key, std::uint32_t, std::uint32_t) const override {
    if (set == FilterRuleSet::Exclusion) return false;
    for (const auto& p : included_)
      if (within(key, p) || (p.size() > key.size() && p.compare(0, key.size(), key) == 0 && p[key.size()] == '/'))
        return true;
    return false;
  }
  FilterState match_path_cached(std::string_view key) const override {
    FilterState state;
    std::size_t start = 0;
    // For "a/b/c" the steps see the prefixes "a", "a/b" and "a/b/c". Moving past the end finishes
    // the loop, and an empty key returns the default state.
    while (start < key.size()) {
      std::size_t end = key.find('/', start);
      if (end == std::string_view::npos) end = key.size();
      const auto prefix = key.substr(0, end);
      const auto name = key.substr(start, end - start);
      // Needed because an empty inclusion list would otherwise match nothing and mark each path
      // pending.
      if (has_rules(FilterRuleSet::Inclusion)) {
        auto m = match_patterns(FilterRuleSet::Inclusion, state.inclusion_position, state.inclusion_pending, prefix,
                                name, true, 0);
        state.inclusion_position = m.position;
        state.inclusion_pending = m.pending;
      }
      if (has_rules(FilterRuleSet::Exclusion)) {
        auto m = match_patterns(FilterRuleSet::Exclusion, state.exclusion_position, state.exclusion_pending, prefix,
                                name, true, 0);
        state.exclusion_position = m.position;
        state.exclusion_pending = m.pending;
      }
      start = end + 1;
    }
    return state;
  }

 private:
  // The slash check keeps "src" from covering "srcs", and the size check comes first so that the
  // index stays in range.
  static bool within(std::string_view key, std::string_view prefix) {
    return key == prefix || (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix &&
                             key[prefix.size()] == '/');
  }
  std::vector<std::string> included_;
  std::vector<std::string> excluded_;
};

}  // namespace vossel::state::test
