#pragma once
// The repository filter as the state walks use it. The walks speak of two
// rule sets by their evaluation bits: bit 0x01 ("Inclusion" in the state
// code) drives the ignore set and bit 0x02 ("Exclusion") the view set. This
// adapter puts the path filter's rule sets, its evaluation, its look-ahead
// over the inclusion tries and its result cache behind that interface, so
// diffs and walks decide paths with the real rules.
//
// Read-only over the wrapped filter, which must not gain rules while walks
// run; safe to call from many threads at once (the result cache locks).

#include <memory>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/state/repository_filter.hpp"

namespace vossel::diff {

class RuleSetFilter final : public state::RepositoryFilter {
 public:
  explicit RuleSetFilter(std::shared_ptr<const filter::RepositoryFilter> rules);

  bool has_rules(state::FilterRuleSet set) const override;
  // One component step of the set's rules (evaluate_rule_set).
  state::FilterMatch match_patterns(state::FilterRuleSet set, std::uint32_t position, bool pending,
                                    std::string_view key_path, std::string_view name, bool is_directory,
                                    std::uint32_t depth) const override;
  // Whether an inclusion from `position` on could still bring back a path
  // below the folder (the set's inclusion trie).
  bool may_match_below(state::FilterRuleSet set, std::string_view key_path, std::uint32_t position,
                       std::uint32_t depth) const override;
  // The folder's position through the filter's result cache.
  state::FilterState match_path_cached(std::string_view key_path) const override;

  // Whether any rule of either set may still apply at or below the folder
  // `key_path` at `depth` (0 for the root).
  bool any_rule_may_apply_below(std::string_view key_path, std::uint32_t depth) const;

  const filter::RepositoryFilter& rules() const { return *rules_; }

 private:
  const filter::FilterRuleSet& set_of(state::FilterRuleSet set) const;
  std::shared_ptr<const filter::RepositoryFilter> rules_;
};

// The filter the state walks take; a filter without rules gives the shared
// admit-all filter, so walks skip evaluation altogether.
std::shared_ptr<const state::RepositoryFilter> make_state_filter(std::shared_ptr<const filter::RepositoryFilter> rules);

}  // namespace vossel::diff
