#include "vossel/filter/glob_match.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vossel::filter {
namespace {

struct GlobCase {
  std::string pattern;
  std::string path;
  bool matches;
};

TEST(MatchGlob, EdgeCases) {
  const std::string ten_open(10, '{');
  const std::string ten_close(10, '}');
  const GlobCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"**", "", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**/*.txt", "b.txt", true},
      {"**/*.txt", "a/b.txt", true},
      {"*.txt", "a/b.txt", false},
      {"a/**", "a/", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      {"?", "/", false},
      {"[a-z]", "/", false},
      {"[]a]", "]", true},
      {"[]a]", "a", true},
      {"[a-]", "-", true},
      {"[!a]", "a", false},
      {"[!a]", "b", true},
      {"[^a]", "a", false},
      {"[", "a", false},
      {"[]", "a", false},
      {"{a,bc}d", "ad", true},
      {"{a,bc}d", "bcd", true},
      {"{a,ab}", "ab", true},
      {ten_open + "a" + ten_close, "a", true},
      {ten_open + "{a}" + ten_close, "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\", "a", false},
      {"a\\", "a\\", false},
      {"\\t", "\t", true},
      {"!a", "!a", true},
      {"!a", "a", false},
      {"**/*/b", "a/b", true},
      {"**/*/b", "x/a/b", true},
      {"**/x/*", "a/x/x/b", true},
      {"**/*/b", "/a/b", false},
      {"**/*/b", "a/b/", false},
      {"**/*/b", "b", false},
      {"{**/*.c,x}", "a.c", false},
      {"a/**/", "a/", false},
      {"**/a", "a", true},
      {"**/a", "x/y/a", true},
      {"x/**/y", "x/y", true},
      {"?", "\xC3\xA9", false},
      {"??", "\xC3\xA9", true},
      {"*.TXT", "a.txt", false},
      {"a,b", "a,b", true},
      {"a}b", "a}b", true},
      {"***", "a/b", true},
      {"**/**/**", "a/b/c", true},
      {"a/***/b", "a/x/b", true},
      // Text after a nested group still belongs to the outer alternative.
      {"{a{b}c}", "abc", true},
      {"{a{b}c}", "abd", false},
      {"{{a}b,c}", "ab", true},
      {"{x,{a}b}", "ab", true},
      {"{x{a,b}c,y}", "xbc", true},
      {"{x{a,b}c,y}", "y", true},
      {"{{a*,b}c,d}", "axc", true},
  };
  for (const GlobCase& c : cases) {
    EXPECT_EQ(match_glob(c.pattern, c.path), c.matches) << "'" << c.pattern << "' vs '" << c.path << "'";
  }
}

TEST(MatchGlob, SplitPathSegmentsKeepsEmptyPieces) {
  const std::vector<std::string_view> want{"a", "", "b", ""};
  EXPECT_EQ(split_path_segments("a//b/"), want);
  EXPECT_EQ(split_path_segments("ab"), std::vector<std::string_view>{"ab"});
}

// A hostile pattern: nested groups that all fail, each behind a star, against
// a long path. The scan's budget keeps this to a bounded amount of work; the
// test finishing at all is what it checks, the answer is a plain non-match.
TEST(MatchGlob, HostileNestedGroupsTerminate) {
  std::string pattern;
  for (int i = 0; i < 10; ++i) pattern += "*{";
  pattern += "x";
  for (int i = 0; i < 10; ++i) pattern += ",y}";
  const std::string path(4000, 'a');
  EXPECT_FALSE(match_glob(pattern, path));
  EXPECT_FALSE(match_glob(std::string(5000, '*') + "b", path));
  EXPECT_TRUE(match_glob(std::string(5000, '*') + "a", path));
  // Without a step budget these scans return to a state they were in and
  // never end; with it they end as a non-match.
  EXPECT_FALSE(match_glob("{*,b}***/**/{a,b}*", "{b,a/ax/xxb/{a,bb"));
  EXPECT_FALSE(match_glob("*/{/**/{**/a,b}*/[]a]", "///xb/aba/a}bb//{{aa"));
}

// --- Differential check against a plain recursive reference -----------------

bool is_globstar_at(const std::string& p, std::size_t i) {
  return i + 1 < p.size() && p[i] == '*' && p[i + 1] == '*' && (i == 0 || p[i - 1] == '/');
}

bool ref_match(const std::string& p, std::size_t i, const std::string& s, std::size_t j) {
  if (i == p.size()) return j == s.size();
  const char c = p[i];
  if (c == '*') {
    std::size_t e = i;
    while (e < p.size() && p[e] == '*') ++e;
    if (is_globstar_at(p, i) && (e == p.size() || p[e] == '/')) {
      if (e == p.size()) return true;
      // Zero components, or any run of components ending at a '/'.
      if (ref_match(p, e + 1, s, j)) return true;
      for (std::size_t k = j; k < s.size(); ++k) {
        if (s[k] == '/' && ref_match(p, e + 1, s, k + 1)) return true;
      }
      return false;
    }
    for (std::size_t k = j;; ++k) {
      if (ref_match(p, e, s, k)) return true;
      if (k == s.size() || s[k] == '/') return false;
    }
  }
  if (j == s.size()) return false;
  if (c == '?') return s[j] != '/' && ref_match(p, i + 1, s, j + 1);
  if (c == '[') {
    std::size_t k = i + 1;
    const bool neg = p[k] == '!';
    if (neg) ++k;
    bool in = false;
    while (p[k] != ']') {
      if (p[k + 1] == '-' && p[k + 2] != ']') {
        in = in || (p[k] <= s[j] && s[j] <= p[k + 2]);
        k += 3;
      } else {
        in = in || p[k] == s[j];
        ++k;
      }
    }
    return s[j] != '/' && in != neg && ref_match(p, k + 1, s, j + 1);
  }
  if (c == '\\') return p[i + 1] == s[j] && ref_match(p, i + 2, s, j + 1);
  return c == s[j] && ref_match(p, i + 1, s, j + 1);
}

// Expands every group into its alternatives.
void expand(const std::string& p, std::vector<std::string>& out) {
  const std::size_t open = p.find('{');
  if (open == std::string::npos) {
    out.push_back(p);
    return;
  }
  const std::size_t close = p.find('}', open);
  std::size_t start = open + 1;
  for (;;) {
    const std::size_t comma = p.find(',', start);
    const std::size_t end = (comma == std::string::npos || comma > close) ? close : comma;
    expand(p.substr(0, open) + p.substr(start, end - start) + p.substr(close + 1), out);
    if (end == close) return;
    start = end + 1;
  }
}

bool reference(const std::string& p, const std::string& s) {
  std::vector<std::string> alts;
  expand(p, alts);
  for (const std::string& a : alts) {
    if (ref_match(a, 0, s, 0)) return true;
  }
  return false;
}

// Components of generated patterns. Groups hold literal alternatives of one
// length, so which alternative is taken never depends on the rest.
std::string random_component(std::mt19937& rng) {
  static const char* const pieces[] = {"a", "b", "ab", "*", "?", "[ab]", "[!a]", "[a-b]", "\\*", "{ab,ba}", "{a,b}"};
  std::uniform_int_distribution<int> count(1, 3);
  std::uniform_int_distribution<int> pick(0, std::size(pieces) - 1);
  std::string out;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) out += pieces[pick(rng)];
  return out;
}

// The scan keeps one star point, so a '**' followed in a later component by a
// wildcard needs the segment fallback, which takes no groups or escapes: such
// patterns are generated without them (they are the matcher's documented
// limit, not a disagreement).
std::string random_pattern(std::mt19937& rng) {
  std::uniform_int_distribution<int> comps(1, 4);
  std::uniform_int_distribution<int> kind(0, 4);
  std::vector<std::string> parts;
  const int n = comps(rng);
  for (int i = 0; i < n; ++i) parts.push_back(kind(rng) == 0 ? std::string("**") : random_component(rng));
  bool globstar = false;
  bool needs_fallback = false;
  for (const std::string& part : parts) {
    if (part.size() >= 2 && part.find_first_not_of('*') == std::string::npos) {
      globstar = true;
    } else if (globstar && part.find_first_of("*?[") != std::string::npos) {
      needs_fallback = true;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    std::string part = parts[i];
    if (needs_fallback) {
      while (part.find_first_of("{\\") != std::string::npos) part = random_component(rng);
    }
    out += part;
  }
  return out;
}

std::string random_path(std::mt19937& rng) {
  static const char* const names[] = {"a", "b", "ab", "ba", "*", "aab", "bb"};
  std::uniform_int_distribution<int> comps(1, 4);
  std::uniform_int_distribution<int> pick(0, std::size(names) - 1);
  std::string out;
  const int n = comps(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += names[pick(rng)];
  }
  return out;
}

TEST(MatchGlob, AgreesWithABacktrackingReference) {
  // GLOB_DIFF_ROUNDS runs it longer in one's own checks.
  const char* env = std::getenv("GLOB_DIFF_ROUNDS");
  const int rounds = env ? std::atoi(env) : 20000;
  std::mt19937 rng(12345);
  int disagreements = 0;
  for (int r = 0; r < rounds && disagreements < 10; ++r) {
    const std::string p = random_pattern(rng);
    for (int k = 0; k < 8; ++k) {
      const std::string s = random_path(rng);
      const bool want = reference(p, s);
      if (match_glob(p, s) != want) {
        ++disagreements;
        ADD_FAILURE() << "'" << p << "' vs '" << s << "': reference says " << want;
      }
    }
  }
}

}  // namespace
}  // namespace vossel::filter
