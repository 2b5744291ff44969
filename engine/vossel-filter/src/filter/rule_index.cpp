/*
 * Narrows a large rule list to the rules that could match a path. Rules hang on a tree of leading
 * literal components, and inside a node they are split by the byte a matching text must end with.
 * add_rule walks and extends the tree, while candidate_lists walks it along a prefix and hands out
 * pointers to the index lists it meets. The pointers lead into the nodes, so they must not be kept
 * across another add_rule.
 */
#include "vossel/filter/rule_index.hpp"

#include <algorithm>
#include <optional>

#include "vossel/filter/glob_match.hpp"

namespace vossel::filter {
namespace {

// Shared by add_rule and candidate_lists: a rule stored deeper than the lookup walks would never
// be offered.
constexpr std::size_t kMaxIndexedComponents = 7;

bool literal_component(std::string_view c) {
  // '}' and ',' need no test, since a group split across components has its '{' in an earlier one,
  // where add_rule already stops.
  return c.find_first_of("*?[]\\{") == std::string_view::npos;
}

// The byte a text must end with for `rule` to match it, when there is one:
// a literal rule's last byte, or a glob's last byte when the matcher checks
// it literally (not a wildcard, not '/', not escaped).
std::optional<unsigned char> required_last_byte(const FilterRule& rule) {
  const std::string_view p = rule.pattern;
  if (p.empty()) return std::nullopt;
  const char last = p.back();
  if (rule.literal) return static_cast<unsigned char>(last);
  if (std::string_view("*?[]\\,{}/").find(last) != std::string_view::npos) return std::nullopt;
  // An escape can stand for another byte, as '\n' does for a newline, so such rules go to the list
  // that is taken whatever the last byte is.
  if (p.size() >= 2 && p[p.size() - 2] == '\\') return std::nullopt;
  return static_cast<unsigned char>(last);
}

}  // namespace

void LargeRuleIndex::add_to_node(Node& node, const FilterRule& rule, std::uint32_t index) {
  const std::optional<unsigned char> last = required_last_byte(rule);
  if (!last) {
    node.rules.push_back(index);
    return;
  }
  auto it = std::lower_bound(node.by_last_byte.begin(), node.by_last_byte.end(), *last,
                             [](const auto& entry, unsigned char b) { return entry.first < b; });
  // Inserting at the lower bound keeps the entries sorted by byte, which both binary searches
  // need.
  if (it == node.by_last_byte.end() || it->first != *last) it = node.by_last_byte.insert(it, {*last, {}});
  it->second.push_back(index);
}

LargeRuleIndex::LargeRuleIndex() : nodes_(1) {}

const LargeRuleIndex::Child* LargeRuleIndex::find_child(const Node& node, std::string_view name) const {
  const auto it = std::lower_bound(node.children.begin(), node.children.end(), name,
                                   [this](const Child& c, std::string_view n) { return name_of(c) < n; });
  return (it != node.children.end() && name_of(*it) == name) ? &*it : nullptr;
}

void LargeRuleIndex::add_rule(const FilterRule& rule, std::uint32_t index) {
  std::uint32_t at = 0;
  // A name_only rule stays at the root, whose lists each lookup takes first.
  if (!rule.name_only) {
    const std::vector<std::string_view> comps = split_path_segments(rule.pattern);
    for (std::size_t i = 0; i < comps.size() && i < kMaxIndexedComponents && literal_component(comps[i]); ++i) {
      const std::string_view name = comps[i];
      if (const Child* c = find_child(nodes_[at], name)) {
        at = c->node;
        continue;
      }
      Child child;
      child.start = static_cast<std::uint32_t>(names_.size());
      names_ += name;
      child.end = static_cast<std::uint32_t>(names_.size());
      child.node = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      // Taken after emplace_back, which may move the nodes; for the same reason links are node
      // numbers, not pointers.
      auto& children = nodes_[at].children;
      const auto pos = std::lower_bound(children.begin(), children.end(), name,
                                        [this](const Child& c, std::string_view n) { return name_of(c) < n; });
      children.insert(pos, child);
      at = child.node;
    }
  }
  add_to_node(nodes_[at], rule, index);
}

void LargeRuleIndex::candidate_lists(std::string_view prefix, std::string_view component,
                                     std::vector<const std::vector<std::uint32_t>*>& out) const {
  out.clear();
  // An empty name (or a path ending in '/') ends in no byte a listed rule
  // requires.
  const bool has_last = !component.empty();
  const unsigned char last = has_last ? static_cast<unsigned char>(component.back()) : 0;
  auto take = [&](const Node& node) {
    out.push_back(&node.rules);
    if (!has_last) return;
    const auto it = std::lower_bound(node.by_last_byte.begin(), node.by_last_byte.end(), last,
                                     [](const auto& entry, unsigned char b) { return entry.first < b; });
    if (it != node.by_last_byte.end() && it->first == last) out.push_back(&it->second);
  };
  std::uint32_t at = 0;
  take(nodes_[0]);
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t level = 0; level < kMaxIndexedComponents; ++level) {
    const std::size_t slash = prefix.find('/', start);
    const std::string_view comp = prefix.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const Child* c = find_child(nodes_[at], comp);
    // With rule 'a/b*' and prefix 'a/bc', the root and node 'a' are taken; 'bc' has no child, so
    // the walk ends with the rule already listed under 'a'.
    if (c == nullptr) return;
    at = c->node;
    take(nodes_[at]);
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

}  // namespace vossel::filter
