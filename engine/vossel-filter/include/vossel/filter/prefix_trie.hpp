#pragma once
// The prefix trie of a rule set: which rules could still match something
// below a folder. Each pattern's leading components that can be indexed
// (literal names and single-component globs) are nodes; bounds on the nodes
// record the highest rule index (+1) and the deepest depth of the rules that
// pass through or end there. Bounds only ever rise ("raise" keeps the larger
// value), so a trie only answers "maybe" more often as rules are added.
//
// Not locked: built while rules are added, then read by any number of threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vossel::filter {

struct PrefixTrieNode;

struct PrefixTrieChild {
  std::string name;
  bool is_glob = false;
  std::unique_ptr<PrefixTrieNode> node;
};

struct PrefixTrieNode {
  PrefixTrieNode() = default;
  PrefixTrieNode(PrefixTrieNode&&) = default;
  PrefixTrieNode& operator=(PrefixTrieNode&&) = default;
  ~PrefixTrieNode();  // iterative: tries can be as deep as a line is long

  // Literal children first, ascending bytewise; glob children after them in
  // insertion order.
  std::vector<PrefixTrieChild> children;
  std::uint32_t below_index = 0;  // rule index + 1 of patterns passing to a child
  std::uint32_t below_depth = 0;
  std::uint32_t ends_index = 0;   // rule index + 1 of patterns whose indexable part ends here
  std::uint32_t ends_depth = 0;

  std::size_t literal_count() const;
  PrefixTrieNode* find_literal(std::string_view name) const;
};

struct PrefixTrie {
  PrefixTrieNode root;
  // Rules whose first component cannot be indexed, and, in an exclusion
  // trie, the name-only exclusions.
  std::uint32_t unanchored_watermark = 0;
  std::uint32_t unanchored_depth = 0;
};

// Keeps the larger value.
inline void raise_bound(std::uint32_t& bound, std::uint32_t value) {
  if (value > bound) bound = value;
}

// Adds the normalised `pattern` of rule `rule`, whose deepest match is `max`.
// Brace groups are expanded (at most 63 expansions; past that the pattern is
// added whole).
void add_pattern_to_trie(PrefixTrie& trie, std::string_view pattern, bool has_braces, std::uint32_t rule,
                         std::uint32_t max);

// Whether a rule of `trie` with index >= `index` could still match a path
// deeper than `depth` below the folder `path` (a key text).
bool may_apply_below(const PrefixTrie& trie, std::string_view path, std::uint32_t index, std::uint32_t depth);

// The literal child named `name` of `node`, made when missing.
PrefixTrieNode& literal_child(PrefixTrieNode& node, std::string_view name);

}  // namespace vossel::filter
