/*
 * Answers the state library's filter queries from a repository's parsed rules: a query picks one
 * of two rule sets and goes to the filter library, whose results are turned into state types. The
 * adapter shares ownership of the rules and only reads them. Its methods dereference the rules
 * without a test, so make_state_filter deals with null before building one.
 */
#include "vossel/diff/filter_adapter.hpp"

#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/prefix_trie.hpp"
#include "vossel/state/diff_filter.hpp"

namespace vossel::diff {

RuleSetFilter::RuleSetFilter(std::shared_ptr<const filter::RepositoryFilter> rules) : rules_(std::move(rules)) {}

const filter::FilterRuleSet& RuleSetFilter::set_of(state::FilterRuleSet set) const {
  return set == state::FilterRuleSet::Inclusion ? rules_->ignore : rules_->view;
}

bool RuleSetFilter::has_rules(state::FilterRuleSet set) const { return !set_of(set).empty(); }

state::FilterMatch RuleSetFilter::match_patterns(state::FilterRuleSet set, std::uint32_t position, bool pending,
                                                 std::string_view key_path, std::string_view name, bool is_directory,
                                                 std::uint32_t depth) const {
  const filter::RuleSetState s =
      filter::evaluate_rule_set(set_of(set), {position, pending}, key_path, name, is_directory, depth);
  return {s.index, s.excluded};
}

bool RuleSetFilter::may_match_below(state::FilterRuleSet set, std::string_view key_path, std::uint32_t position,
                                    std::uint32_t depth) const {
  return filter::may_apply_below(set_of(set).inclusion_trie, key_path, position, depth);
}

state::FilterState RuleSetFilter::match_path_cached(std::string_view key_path) const {
  return state::filter_state_of(filter::filter_match_path_cached(*rules_, key_path).position);
}

// Starts both tries of each set at position 0, not at a parent's filter state. True therefore
// means only that some rule may apply further down; the caller must descend to find out.
bool RuleSetFilter::any_rule_may_apply_below(std::string_view key_path, std::uint32_t depth) const {
  for (const filter::FilterRuleSet* set : {&rules_->ignore, &rules_->view}) {
    if (set->empty()) continue;
    if (filter::may_apply_below(set->exclusion_trie, key_path, 0, depth) ||
        filter::may_apply_below(set->inclusion_trie, key_path, 0, depth))
      return true;
  }
  return false;
}

std::shared_ptr<const state::RepositoryFilter> make_state_filter(
    std::shared_ptr<const filter::RepositoryFilter> rules) {
  // Null must be tested first, as has_rules() is called through the pointer.
  if (!rules || !rules->has_rules()) return state::admit_all_filter();
  return std::make_shared<const RuleSetFilter>(std::move(rules));
}

}  // namespace vossel::diff
