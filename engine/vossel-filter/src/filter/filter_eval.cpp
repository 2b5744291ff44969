/*
 * Evaluates rule sets from a path's top component down, handing an index and an excluded flag from
 * each folder to its child. Candidates come from a plain scan or, in a large set, from the index's
 * lists, and either way in ascending order, because the last rule that applies decides. Inclusion
 * tries tell whether an excluded folder could still be entered. Whole-path results are looked up
 * in the filter's cache first and stored after a miss.
 */
#include "vossel/filter/filter_eval.hpp"

#include <algorithm>
#include <vector>

#include "vossel/filter/glob_match.hpp"
#include "vossel/filter/prefix_trie.hpp"
#include "vossel/path/path_text.hpp"

namespace vossel::filter {
namespace {

// Calls `visit(rule_index)` for every candidate at or after `start`, in
// ascending order, until it returns false.
template <class Visit>
void for_each_candidate(const FilterRuleSet& set, std::string_view prefix, std::string_view component,
                        std::uint32_t start, Visit visit) {
  if (!set.index) {
    for (std::uint32_t r = start; r < set.rule_count(); ++r) {
      if (!visit(r)) return;
    }
    return;
  }
  std::vector<const std::vector<std::uint32_t>*> lists;
  set.index->candidate_lists(prefix, component, lists);
  struct Cursor {
    std::vector<std::uint32_t>::const_iterator at, end;
  };
  std::vector<Cursor> cursors;
  for (const auto* list : lists) {
    const auto from = std::lower_bound(list->begin(), list->end(), start);
    if (from != list->end()) cursors.push_back({from, list->end()});
  }
  // Taking the smallest head of the ascending lists restores the set's order: {2, 9} and {5} are
  // visited as 2, 5, 9.
  while (!cursors.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < cursors.size(); ++i) {
      if (*cursors[i].at < *cursors[best].at) best = i;
    }
    if (!visit(*cursors[best].at)) return;
    if (++cursors[best].at == cursors[best].end) cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(best));
  }
}

}  // namespace

bool rule_matches(const FilterRule& rule, std::string_view prefix, std::string_view component) {
  const std::string_view text = rule.name_only ? component : prefix;
  return rule.literal ? text == rule.pattern : match_glob(rule.pattern, text);
}

RuleSetState evaluate_rule_set(const FilterRuleSet& set, RuleSetState parent, std::string_view prefix,
                               std::string_view component, bool is_dir, std::uint32_t depth) {
  const bool incoming = parent.excluded;
  RuleSetState s = parent;
  // Below an excluded folder only rules after the excluding one may change
  // the state, so inclusions written before it cannot reach into it.
  const std::uint32_t start = parent.excluded ? parent.index : 0;
  for_each_candidate(set, prefix, component, start, [&](std::uint32_t r) {
    const FilterRule& rule = set.rules[r];
    const RuleKind wanted = s.excluded ? RuleKind::Inclusion : RuleKind::Exclusion;
    // Only a rule of the opposite kind can flip the state, so others are skipped before the
    // costlier match. Under an excluded parent a name-only inclusion never lifts the exclusion;
    // one that names a path still can.
    if (rule.kind != wanted || (rule.dir_only && !is_dir) || (s.excluded && incoming && rule.name_only) ||
        rule.min_depth > depth) {
      return true;
    }
    if (rule_matches(rule, prefix, component)) {
      s.excluded = !s.excluded;
      s.index = r;
    }
    return true;
  });
  // The scan skips exclusions while the state is already excluded, so a later one matching this
  // folder is picked up here. With exclusion 0 of a, inclusion 1 of a/b and exclusion 2 of a, the
  // index moves from 0 to 2, and children resume past the inclusion. Bounds are index + 1, hence
  // the comparison with rule_bound.
  if (is_dir && s.excluded &&
      std::max(set.exclusion_trie.root.below_index, set.exclusion_trie.unanchored_watermark) > rule_bound(s.index)) {
    s.index = last_exclusion_after(set, prefix, component, depth, s.index);
  }
  return s;
}

std::uint32_t last_exclusion_after(const FilterRuleSet& set, std::string_view prefix, std::string_view component,
                                   std::uint32_t depth, std::uint32_t index) {
  if (!may_apply_below(set.inclusion_trie, prefix, index, depth)) return index;
  // Does not test dir_only, so callers must pass folders only.
  auto fits = [&](std::uint32_t r) {
    const FilterRule& rule = set.rules[r];
    return rule.kind == RuleKind::Exclusion && rule.min_depth <= depth && rule_matches(rule, prefix, component);
  };
  if (!set.index) {
    // The test reads r before the decrement: 6 rules and index 2 try 5, 4 and 3, then stop.
    for (std::uint32_t r = set.rule_count(); r-- > index + 1;) {
      if (fits(r)) return r;
    }
    return index;
  }
  std::vector<const std::vector<std::uint32_t>*> lists;
  set.index->candidate_lists(prefix, component, lists);
  std::uint32_t best = index;
  for (const auto* list : lists) {
    // Walking backwards, a list is left at its first fit or once its rules no longer exceed the
    // best found so far.
    for (auto it = list->rbegin(); it != list->rend() && *it > best; ++it) {
      if (fits(*it)) {
        best = *it;
        break;
      }
    }
  }
  return best;
}

PathPrefixes::PathPrefixes(std::string_view path) : path_(path) {
  // Drops one slash only, so "//a" still starts with an empty component.
  if (path_.starts_with('/')) path_.remove_prefix(1);
}

bool PathPrefixes::next(Step& step) {
  if (done_) return false;
  const std::size_t slash = path_.find('/', pos_);
  const std::size_t end = slash == std::string_view::npos ? path_.size() : slash;
  step.prefix = path_.substr(0, end);
  step.component = path_.substr(pos_, end - pos_);
  step.depth = ++depth_;
  // A trailing slash gives one more, empty component: "a/" steps through "a" and then "" with
  // prefix "a/".
  step.is_last = slash == std::string_view::npos;
  if (step.is_last) {
    done_ = true;
  } else {
    pos_ = slash + 1;
  }
  return true;
}

CachedFilterResult filter_match_path_cached(const RepositoryFilter& filter, std::string_view key) {
  if (key.empty()) return {};
  // Each count has its own half, so growth in either set changes the number. The check must come
  // before the lookup, or a result from fewer rules could be returned.
  const std::uint64_t generation =
      (static_cast<std::uint64_t>(filter.ignore.rule_count()) << 32) | filter.view.rule_count();
  filter.cache->check_generation(generation);
  if (auto hit = filter.cache->find(key)) return *hit;

  CachedFilterResult result;
  RuleSetState ignore;
  RuleSetState view;
  PathPrefixes prefixes(key);
  PathPrefixes::Step step;
  while (prefixes.next(step)) {
    ignore = evaluate_rule_set(filter.ignore, ignore, step.prefix, step.component, true, step.depth);
    view = evaluate_rule_set(filter.view, view, step.prefix, step.component, true, step.depth);
    result.depth = step.depth;
  }
  result.position.ignore_index = ignore.index;
  result.position.ignored = ignore.excluded;
  result.position.view_index = view.index;
  result.position.outside_view = view.excluded;
  filter.cache->store(key, result);
  return result;
}

FilterPosition filter_match_path(const RepositoryFilter& filter, const path::VosselPath& path) {
  if (!filter.has_rules()) return {};
  return filter_match_path_cached(filter, path::path_entry_as_str(path)).position;
}

bool filter_rule_matches_path(const FilterRuleSet& view, const path::VosselPath& path) {
  const std::string_view key = path::path_entry_as_str(path);
  if (key.empty() || key == ".") return false;
  RuleSetState state;
  PathPrefixes prefixes(key);
  PathPrefixes::Step step;
  while (prefixes.next(step)) {
    state = evaluate_rule_set(view, state, step.prefix, step.component, true, step.depth);
    // Tested at each prefix, since an excluded folder that an inclusion may still reach settles
    // nothing and the walk must go deeper.
    if (state.excluded && !may_apply_below(view.inclusion_trie, step.prefix, state.index, step.depth)) return true;
  }
  return false;
}

}  // namespace vossel::filter
