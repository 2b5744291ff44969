#pragma once
// A filter rule set: rules in the order they were added (a plain line
// excludes, a '!' line includes again, the last rule that applies decides),
// with the two prefix tries and, from 1000 rules on, the large-set index.
//
// Rules are only ever appended, never removed or reordered, so a rule's
// index never changes and the rule count identifies the contents (the result
// cache relies on it). Not locked: appending must not overlap evaluation;
// evaluation from many threads at once is fine.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/filter/filter_rule.hpp"
#include "vossel/filter/prefix_trie.hpp"
#include "vossel/filter/rule_index.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::filter {

inline constexpr std::string_view kFilterLogTarget = "vossel_revision::filter";

struct FilterRuleSet {
  std::vector<FilterRule> rules;
  PrefixTrie inclusion_trie;  // inclusions that are not name-only
  PrefixTrie exclusion_trie;  // exclusions; name-only ones only raise its watermark
  std::unique_ptr<LargeRuleIndex> index;

  std::uint32_t rule_count() const { return static_cast<std::uint32_t>(rules.size()); }
  bool empty() const { return rules.empty(); }
};

// Appends `rule` and lists it in the large-set index (creating the index when
// the set reaches 1000 rules). The tries are the caller's.
void append_filter_rule(FilterRuleSet& set, FilterRule rule);

// Adds the exclusion of the line text `text` (without its '!'); cannot fail.
void add_exclusion_rule(FilterRuleSet& set, std::string_view text);

// Adds the inclusion of the line text `text` (after its '!'): the pattern,
// and unless it ends with '*' and is not name-only, a second rule for
// everything below it. Fails with "filter inclusions cannot start with a **
// component as that will force traversal of the entire revision tree".
std::expected<void, error_set::PathFilterError> add_inclusion_rule(FilterRuleSet& set, std::string_view text);

// Includes the path (its key text) and everything below it again.
void include_literal_path(FilterRuleSet& set, const path::VosselPath& path);

// Parses a filter file's bytes (decoded as decode_filter_text says), line by
// line. Decoding failures read "<source>: <message>". Logs (level 4, target
// kFilterLogTarget) when the text has inclusions but no exclusions.
std::expected<FilterRuleSet, error_set::PathFilterError> parse_path_filter(std::string_view text,
                                                                           std::string_view source);

}  // namespace vossel::filter
