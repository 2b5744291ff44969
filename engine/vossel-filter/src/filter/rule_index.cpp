#include "vossel/filter/rule_index.hpp"

#include <algorithm>

#include "vossel/filter/glob_match.hpp"

namespace vossel::filter {
namespace {

constexpr std::size_t kMaxIndexedComponents = 7;

bool literal_component(std::string_view c) {
  return c.find_first_of("*?[]\\{") == std::string_view::npos;
}

}  // namespace

LargeRuleIndex::LargeRuleIndex() : nodes_(1) {}

const LargeRuleIndex::Child* LargeRuleIndex::find_child(const Node& node, std::string_view name) const {
  const auto it = std::lower_bound(node.children.begin(), node.children.end(), name,
                                   [this](const Child& c, std::string_view n) { return name_of(c) < n; });
  return (it != node.children.end() && name_of(*it) == name) ? &*it : nullptr;
}

void LargeRuleIndex::add_rule(const FilterRule& rule, std::uint32_t index) {
  std::uint32_t at = 0;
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
      auto& children = nodes_[at].children;
      const auto pos = std::lower_bound(children.begin(), children.end(), name,
                                        [this](const Child& c, std::string_view n) { return name_of(c) < n; });
      children.insert(pos, child);
      at = child.node;
    }
  }
  nodes_[at].rules.push_back(index);
}

void LargeRuleIndex::candidate_lists(std::string_view prefix,
                                     std::vector<const std::vector<std::uint32_t>*>& out) const {
  out.clear();
  std::uint32_t at = 0;
  out.push_back(&nodes_[0].rules);
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t level = 0; level < kMaxIndexedComponents; ++level) {
    const std::size_t slash = prefix.find('/', start);
    const std::string_view comp = prefix.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const Child* c = find_child(nodes_[at], comp);
    if (c == nullptr) return;
    at = c->node;
    out.push_back(&nodes_[at].rules);
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

}  // namespace vossel::filter
