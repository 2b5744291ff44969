#pragma once
// The index of a large rule set (1000 rules or more): rules listed by their
// leading literal components (up to 7), so a path only meets the rules
// whose literal start lies on its own path, plus the name-only rules and the
// rules that start with a wildcard, which sit at the root.
//
// Not locked: grows with its set, read by any number of threads afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/filter/filter_rule.hpp"

namespace vossel::filter {

inline constexpr std::uint32_t kLargeSetRuleCount = 1000;

class LargeRuleIndex {
 public:
  LargeRuleIndex();

  // Lists rule `index` (appended in ascending order).
  void add_rule(const FilterRule& rule, std::uint32_t index);

  // The ascending rule lists of the nodes on the path of `prefix` (a key
  // text), root first, at most 8 of them.
  void candidate_lists(std::string_view prefix, std::vector<const std::vector<std::uint32_t>*>& out) const;

 private:
  struct Child {
    std::uint32_t start = 0;  // name range in names_
    std::uint32_t end = 0;
    std::uint32_t node = 0;
  };
  struct Node {
    std::vector<Child> children;  // sorted by name
    std::vector<std::uint32_t> rules;
  };
  std::string_view name_of(const Child& c) const { return std::string_view(names_).substr(c.start, c.end - c.start); }
  const Child* find_child(const Node& node, std::string_view name) const;

  std::vector<Node> nodes_;
  std::string names_;
};

}  // namespace vossel::filter
