/*
 * Ties the shared step to a filter's own ignore and view sets. An adapter turns each question
 * about a set kind into a call on that set's rules or its inclusion trie. The step receives two
 * texts of the path: the display text serves the empty and "." test, the key text the matching.
 * The adapter holds a reference and copies no rules, so the filter must outlive the call.
 */
#include "vossel/filter/filter_admits.hpp"

#include <algorithm>

#include "vossel/filter/filter_eval.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::filter {

namespace {

// The filter's own rule sets, as the step asks for them.
struct OwnRuleSets {
  const RepositoryFilter& sets;

  const FilterRuleSet& set(FilterSetKind kind) const { return kind == FilterSetKind::Ignore ? sets.ignore : sets.view; }
  bool has_rules(FilterSetKind kind) const { return !set(kind).empty(); }
  RuleSetState evaluate(FilterSetKind kind, RuleSetState parent, std::string_view key, std::string_view name,
                        bool is_dir, std::uint32_t depth) const {
    return evaluate_rule_set(set(kind), parent, key, name, is_dir, depth);
  }
  // The qualified call is needed, as the unqualified name would find this member and hide the trie
  // function.
  bool may_apply_below(FilterSetKind kind, std::string_view key, std::uint32_t index, std::uint32_t depth) const {
    return filter::may_apply_below(set(kind).inclusion_trie, key, index, depth);
  }
};

}  // namespace

FilterStep filter_admits_path(const RepositoryFilter& filter, const FilterPosition& parent,
                              const path::VosselPath& path, bool is_dir, std::uint8_t flags, bool look_ahead) {
  return advance_filter_position(OwnRuleSets{filter}, parent, path::path_ref_as_str(path), path::path_entry_as_str(path),
                                 is_dir, flags, look_ahead);
}

bool view_exclusions_may_reach_below(const RepositoryFilter& filter, std::string_view key, std::uint32_t depth) {
  // Index 0 keeps exclusions at every place in the set in play.
  return may_apply_below(filter.view.exclusion_trie, key, 0, depth);
}

bool emit_path_event(const path::VosselPath& path, std::uint8_t decision) {
  return storage::emit_path_event(path::path_ref_as_str(path), decision);
}

}  // namespace vossel::filter
