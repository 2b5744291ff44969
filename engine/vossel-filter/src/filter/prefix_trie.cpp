/*
 * Keeps patterns in a tree of path components, to answer whether a rule may still match something
 * below a directory. add_pattern_to_trie expands brace groups and hands the results to
 * add_one_pattern, which leaves bounds on the nodes it passes; may_apply_below checks the
 * trie-wide bounds and the root, then walks the path. Index and depth bounds are raised separately
 * and may come from different rules, so a true answer means only that a match is possible. Within
 * a node, literal children come first in name order, followed by glob children.
 */
#include "vossel/filter/prefix_trie.hpp"

#include <algorithm>
#include <vector>

#include "vossel/filter/filter_rule.hpp"
#include "vossel/filter/glob_match.hpp"

namespace vossel::filter {
namespace {

constexpr std::size_t kMaxBraceExpansions = 63;
constexpr std::size_t kLinearSearchChildren = 16;

// An odd run means the last backslash escapes whatever came next, such as the slash at which the
// pattern was split: `a\` counts, `a\\` does not.
bool ends_in_unpaired_backslash(std::string_view c) {
  std::size_t n = 0;
  while (n < c.size() && c[c.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

PrefixTrieNode& glob_child(PrefixTrieNode& node, std::string_view name) {
  for (std::size_t i = node.literal_count(); i < node.children.size(); ++i) {
    if (node.children[i].name == name) return *node.children[i].node;
  }
  // Appending keeps the literal children in front. Nodes sit behind unique_ptr, so references to
  // them stay valid when `children` grows or shifts.
  node.children.push_back({std::string(name), true, std::make_unique<PrefixTrieNode>()});
  return *node.children.back().node;
}

void add_one_pattern(PrefixTrie& trie, std::string_view pattern, std::uint32_t rule, std::uint32_t max) {
  const bool slash_set = has_bracket_set_with_slash(pattern);
  const std::vector<std::string_view> comps = split_path_segments(pattern);
  PrefixTrieNode* node = &trie.root;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const std::string_view c = comps[i];
    const bool not_indexable = is_globstar_component(c) || c.find('{') != std::string_view::npos ||
                               (slash_set && c.find('[') != std::string_view::npos) || ends_in_unpaired_backslash(c);
    if (not_indexable) {
      // A pattern stopped at its first component leaves root.below_index untouched, and
      // may_apply_below turns back there, so the trie-wide bounds have to carry the rule.
      if (i == 0) {
        raise_bound(trie.unanchored_watermark, rule_bound(rule));
        raise_bound(trie.unanchored_depth, max);
      }
      raise_bound(node->ends_index, rule_bound(rule));
      raise_bound(node->ends_depth, max);
      return;
    }
    const bool glob = c.find_first_of("*?[]\\") != std::string_view::npos;
    // Only the nodes above the last component get this: `a/b` marks the root and `a` but not `b`,
    // since the pattern reaches no deeper.
    raise_bound(node->below_index, rule_bound(rule));
    raise_bound(node->below_depth, max);
    node = glob ? &glob_child(*node, c) : &literal_child(*node, c);
  }
}

struct Group {
  std::size_t open;
  std::size_t close;
  std::vector<std::pair<std::size_t, std::size_t>> alternatives;  // [start, end)
};

// The first top-level group of `p` with its alternatives; none when no group
// closes.
bool first_group(std::string_view p, Group& g) {
  std::size_t open = std::string_view::npos;
  int depth = 0;
  std::size_t alt_start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {
      // Sets are skipped as the matcher reads them: in '[]{]' the brace is a
      // member, and expanding it would leave the trie without the paths the
      // rule matches. After a '[' that never closes nothing is expanded, so
      // the pattern goes into the trie whole.
      i = bracket_set_end(p, i);
      if (i == std::string_view::npos) return false;
    } else if (c == '{') {
      if (depth++ == 0) {
        open = i;
        alt_start = i + 1;
        g.alternatives.clear();
      }
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) {
        g.open = open;
        g.close = i;
        g.alternatives.emplace_back(alt_start, i);
        return true;
      }
    } else if (c == ',' && depth == 1) {
      // Commas split only at depth 1, so `a{b,c{d,e}}f` yields `b` and `c{d,e}`, and the nested
      // group is left for a later round. `{a{b}` yields nothing, as its outer group never closes.
      g.alternatives.emplace_back(alt_start, i);
      alt_start = i + 1;
    }
  }
  return false;
}

// Both limits are exclusive: for a pattern that reaches depth 3 at most, a directory at depth 2
// passes and one at depth 3 does not, as nothing below it could match.
bool ends_at(const PrefixTrieNode& node, std::uint32_t index, std::uint32_t depth) {
  return (index < node.below_index && depth < node.below_depth) ||
         (index < node.ends_index && depth < node.ends_depth);
}

// Any branch of the trie along `path` (glob children match a component, a
// literal child equals it) that can still reach below. An explicit stack: a
// user's patterns can make the trie as deep as a line is long.
bool walk(const PrefixTrieNode& root, std::string_view path, std::uint32_t index, std::uint32_t depth) {
  struct Item {
    const PrefixTrieNode* node;
    std::string_view rest;  // still to walk
    bool at_end;            // the path is used up (an empty `rest` can be one empty component)
  };
  std::vector<Item> stack{{&root, path, path.empty()}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const PrefixTrieNode& node = *item.node;
    if (item.at_end) {
      if (ends_at(node, index, depth)) return true;
      continue;
    }
    // Indexing of some rule stopped at this node, so the components still left in the path cannot
    // rule it out.
    if (index < node.ends_index && depth < node.ends_depth) return true;
    const std::size_t slash = item.rest.find('/');
    const std::string_view comp = item.rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    const std::string_view tail = last ? std::string_view() : item.rest.substr(slash + 1);
    // A literal child and several glob children can all fit the same component, so each one that
    // fits is pushed and explored.
    if (const PrefixTrieNode* next = node.find_literal(comp)) stack.push_back({next, tail, last});
    for (std::size_t i = node.literal_count(); i < node.children.size(); ++i) {
      const PrefixTrieChild& child = node.children[i];
      if (child.name == "*" || match_glob(child.name, comp)) stack.push_back({child.node.get(), tail, last});
    }
  }
  return false;
}

}  // namespace

PrefixTrieNode::~PrefixTrieNode() {
  // Iteratively, for the same reason as the walk.
  std::vector<std::unique_ptr<PrefixTrieNode>> pending;
  for (PrefixTrieChild& c : children) pending.push_back(std::move(c.node));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<PrefixTrieNode> node = std::move(pending.back());
    pending.pop_back();
    for (PrefixTrieChild& c : node->children) pending.push_back(std::move(c.node));
    // With its children moved out, the node's own destructor finds nothing to do, so destructor
    // calls do not nest with the depth of the trie.
    node->children.clear();
  }
}

std::size_t PrefixTrieNode::literal_count() const {
  // Literal children come first; glob children are few, so scan from the end.
  std::size_t n = children.size();
  while (n > 0 && children[n - 1].is_glob) --n;
  return n;
}

PrefixTrieNode* PrefixTrieNode::find_literal(std::string_view name) const {
  const std::size_t n = literal_count();
  if (n <= kLinearSearchChildren) {
    for (std::size_t i = 0; i < n; ++i) {
      if (children[i].name == name) return children[i].node.get();
    }
    return nullptr;
  }
  // The binary search depends on literal_child inserting in name order.
  const auto end = children.begin() + static_cast<std::ptrdiff_t>(n);
  const auto it = std::lower_bound(children.begin(), end, name,
                                   [](const PrefixTrieChild& c, std::string_view n2) { return c.name < n2; });
  return (it != end && it->name == name) ? it->node.get() : nullptr;
}

PrefixTrieNode& literal_child(PrefixTrieNode& node, std::string_view name) {
  const std::size_t n = node.literal_count();
  const auto end = node.children.begin() + static_cast<std::ptrdiff_t>(n);
  const auto it = std::lower_bound(node.children.begin(), end, name,
                                   [](const PrefixTrieChild& c, std::string_view n2) { return c.name < n2; });
  if (it != end && it->name == name) return *it->node;
  return *node.children.insert(it, {std::string(name), false, std::make_unique<PrefixTrieNode>()})->node;
}

void add_pattern_to_trie(PrefixTrie& trie, std::string_view pattern, bool has_braces, std::uint32_t rule,
                         std::uint32_t max) {
  if (!has_braces) {
    add_one_pattern(trie, pattern, rule, max);
    return;
  }
  std::vector<std::string> stack{std::string(pattern)};
  std::size_t added = 0;
  while (!stack.empty()) {
    const std::string p = std::move(stack.back());
    stack.pop_back();
    Group g;
    if (!first_group(p, g)) {
      add_one_pattern(trie, p, rule, pattern_depth_bounds(p, false, false).max);
      ++added;
    } else {
      for (const auto& [s, e] : g.alternatives) {
        std::string expanded = p.substr(0, g.open) + p.substr(s, e - s) + p.substr(g.close + 1);
        Group inner;
        if (first_group(expanded, inner)) {
          stack.push_back(std::move(expanded));
        } else {
          add_one_pattern(trie, expanded, rule, pattern_depth_bounds(expanded, false, false).max);
          ++added;
        }
        if (stack.size() + added > kMaxBraceExpansions) break;
      }
    }
    // Six groups of two make 64 expansions, one over the limit, so the whole pattern goes in and
    // its indexing stops no later than the first component with a '{'. Expansions already added
    // stay; they can only make more answers true.
    if (stack.size() + added > kMaxBraceExpansions) {
      add_one_pattern(trie, pattern, rule, max);
      return;
    }
  }
}

bool may_apply_below(const PrefixTrie& trie, std::string_view path, std::uint32_t index, std::uint32_t depth) {
  if (index < trie.unanchored_watermark && depth < trie.unanchored_depth) return true;
  // The root's below bounds cover every pattern that has nodes, so this can refuse without walking
  // the path.
  if (!(index < trie.root.below_index && depth < trie.root.below_depth)) return false;
  if (path.starts_with('/')) path.remove_prefix(1);
  return walk(trie.root, path, index, depth);
}

}  // namespace vossel::filter
