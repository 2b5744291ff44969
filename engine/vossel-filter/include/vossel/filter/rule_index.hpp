#pragma once
// The index of a large rule set (1000 rules or more): rules listed by their
// leading literal components (up to 7), so a path only meets the rules
// whose literal start lies on its own path, plus the name-only rules and the
// rules that start with a wildcard, which sit at the root. Within a node, a
// rule whose pattern ends in a literal byte is listed under that byte: the
// matched text (the name, or the path up to it) must end in the same byte,
// so a component meets only the rules of its own last byte ("*.e17" only
// meets names ending in '7').
//
// Not locked: grows with its set, read by any number of threads afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossel/filter/filter_rule.hpp"

namespace vossel::filter {

inline constexpr std::uint32_t kLargeSetRuleCount = 1000;

class LargeRuleIndex {
 public:
  LargeRuleIndex();

  // Lists rule `index` (appended in ascending order).
  void add_rule(const FilterRule& rule, std::uint32_t index);

  // The ascending rule lists that can match `component` at `prefix` (a key
  // text ending with it): from the nodes on the prefix's path (root first,
  // at most 8), each node's general list and its list for the component's
  // last byte. Every rule is in exactly one list.
  void candidate_lists(std::string_view prefix, std::string_view component,
                       std::vector<const std::vector<std::uint32_t>*>& out) const;

 private:
  struct Child {
    std::uint32_t start = 0;  // name range in names_
    std::uint32_t end = 0;
    std::uint32_t node = 0;
  };
  struct Node {
    std::vector<Child> children;  // sorted by name
    std::vector<std::uint32_t> rules;  // rules without a literal last byte
    std::vector<std::pair<unsigned char, std::vector<std::uint32_t>>> by_last_byte;  // sorted by byte
  };
  static void add_to_node(Node& node, const FilterRule& rule, std::uint32_t index);
  std::string_view name_of(const Child& c) const { return std::string_view(names_).substr(c.start, c.end - c.start); }
  const Child* find_child(const Node& node, std::string_view name) const;

  std::vector<Node> nodes_;
  std::string names_;
};

}  // namespace vossel::filter
