/*
 * Builds an ordered rule set from filter text, where a rule's index is its position in the list.
 * Besides the list, patterns tied to a path go into a trie for their kind, and exclusions by name
 * alone raise bounds that hold for the whole exclusion trie. The trie takes rule_count() as the
 * index of the rule about to be added, so it has to be updated before append_filter_rule makes the
 * list longer.
 */
#include "vossel/filter/filter_rule_set.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "filter_lines.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_text.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::filter {
namespace {

constexpr std::string_view kGlobstarInclusion =
    "filter inclusions cannot start with a ** component as that will force traversal of the entire revision tree";

bool starts_with_globstar_component(std::string_view pattern) {
  std::string_view first = pattern.substr(0, pattern.find('/'));
  if (first.ends_with('\\')) first.remove_suffix(1);
  return first.size() >= 2 && first.find_first_not_of('*') == std::string_view::npos;
}

}  // namespace

// The index is built once, when the list reaches kLargeSetRuleCount, by replaying the rules from
// 0; from then on each new rule is added singly. Pushing to `rules` directly would leave the index
// without that rule.
void append_filter_rule(FilterRuleSet& set, FilterRule rule) {
  const std::uint32_t index = set.rule_count();
  set.rules.push_back(std::move(rule));
  if (set.index) {
    set.index->add_rule(set.rules.back(), index);
  } else if (set.rules.size() == kLargeSetRuleCount) {
    set.index = std::make_unique<LargeRuleIndex>();
    for (std::uint32_t i = 0; i < set.rule_count(); ++i) set.index->add_rule(set.rules[i], i);
  }
}

void add_exclusion_rule(FilterRuleSet& set, std::string_view text) {
  NormalizedPattern n = normalize_filter_pattern(text);
  const bool literal = is_literal_pattern(n.pattern);
  const bool has_braces = !literal && !n.name_only && n.pattern.find('{') != std::string::npos;
  const DepthBounds bounds = pattern_depth_bounds(n.pattern, n.name_only, has_braces);
  const std::uint32_t index = set.rule_count();
  // A bare name can match at any depth, so no path through the trie could confine it; it raises
  // the two trie-wide bounds instead.
  if (n.name_only) {
    raise_bound(set.exclusion_trie.unanchored_watermark, rule_bound(index));
    raise_bound(set.exclusion_trie.unanchored_depth, bounds.max);
  } else {
    add_pattern_to_trie(set.exclusion_trie, n.pattern, has_braces, index, bounds.max);
  }
  append_filter_rule(set, FilterRule{std::move(n.pattern), bounds.min, RuleKind::Exclusion, n.dir_only,
                                     n.name_only, literal});
}

std::expected<void, error_set::PathFilterError> add_inclusion_rule(FilterRuleSet& set, std::string_view text) {
  NormalizedPattern n = normalize_filter_pattern(text);
  if (!n.name_only && starts_with_globstar_component(n.pattern)) {
    return std::unexpected(error_set::PathFilterError::internal(std::string(kGlobstarInclusion)));
  }
  const bool literal = is_literal_pattern(n.pattern);
  bool has_braces = false;
  std::optional<std::string> below;
  if (!n.name_only) {
    has_braces = !literal && n.pattern.find('{') != std::string::npos;
    if (!n.pattern.ends_with('*')) {
      // A literal name with braces must stay literal inside the glob.
      below = (literal && n.pattern.find('{') != std::string::npos ? escape_glob_text(n.pattern) : n.pattern) + "/**";
    }
  }
  const DepthBounds bounds = pattern_depth_bounds(n.pattern, n.name_only, has_braces);
  if (!n.name_only) add_pattern_to_trie(set.inclusion_trie, n.pattern, has_braces, set.rule_count(), bounds.max);
  append_filter_rule(set, FilterRule{n.pattern, bounds.min, RuleKind::Inclusion, n.dir_only, n.name_only, literal});
  if (below) {
    const DepthBounds b = pattern_depth_bounds(*below, false, has_braces);
    add_pattern_to_trie(set.inclusion_trie, *below, has_braces, set.rule_count(), b.max);
    append_filter_rule(set, FilterRule{std::move(*below), b.min, RuleKind::Inclusion, false, false, false});
  }
  return {};
}

void include_literal_path(FilterRuleSet& set, const path::VosselPath& value) {
  const std::string key(path::path_entry_as_str(value));
  const std::uint32_t n = set.rule_count();
  const std::uint32_t d = static_cast<std::uint32_t>(std::count(key.begin(), key.end(), '/'));
  PrefixTrieNode* node = &set.inclusion_trie.root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    // Two rules are added, n and n + 1, and the bounds are exclusive, hence n + 2. For `a/b/c` the
    // root, `a` and `b` get the below bounds and `c` the ends bounds, and the rules' minimum
    // depths are 3 and 4.
    raise_bound(node->below_index, n + 2);
    raise_bound(node->below_depth, kUnboundedDepth);
    node = &literal_child(*node, std::string_view(key).substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  raise_bound(node->ends_index, n + 2);
  node->ends_depth = kUnboundedDepth;
  append_filter_rule(set, FilterRule{key, d + 1, RuleKind::Inclusion, false, false, true});
  // The first rule is flagged literal and holds the key as it is; this one is a glob, so special
  // characters in the key need escapes.
  append_filter_rule(set, FilterRule{escape_glob_text(key) + "/**", d + 2, RuleKind::Inclusion, false, false, false});
}

std::expected<FilterRuleSet, error_set::PathFilterError> parse_path_filter(std::string_view bytes,
                                                                           std::string_view source) {
  auto text = decode_filter_text(bytes);
  if (!text) {
    return std::unexpected(error_set::PathFilterError::internal(std::string(source) + ": " + text.error()));
  }
  FilterRuleSet set;
  bool any_inclusion = false;
  bool any_exclusion = false;
  std::size_t pos = 0;
  std::uint32_t line_number = 0;
  FilterLine line;
  while (next_filter_line(*text, pos, line_number, line)) {
    if (line.inclusion) {
      any_inclusion = true;
      if (auto added = add_inclusion_rule(set, line.text); !added) return std::unexpected(std::move(added.error()));
    } else {
      any_exclusion = true;
      add_exclusion_rule(set, line.text);
    }
  }
  // This only logs: the set is returned all the same.
  if (any_inclusion && !any_exclusion) {
    VOSSEL_LOG(base::kLogError, kFilterLogTarget,
               "Filter only has inclusions but no exclusions, this will not have any effect - did you forget to "
               "exclude all?");
  }
  return set;
}

}  // namespace vossel::filter
