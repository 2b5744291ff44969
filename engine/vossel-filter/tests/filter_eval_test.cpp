/*
 * Checks the evaluation of whole rule sets from three sides. Fixed tables state which rule decides
 * for a path, further tests cover the result cache, brace expansion, very deep patterns and the
 * splitting into prefixes, and generated rule sets compare two ways of computing the same answer.
 * The generators use fixed seeds, so a failure comes back on the next run with the same settings.
 */
#include "vossel/filter/filter_eval.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/repository_filter.hpp"

namespace vossel::filter {
namespace {

RepositoryFilter ignore_filter(std::string_view text) {
  RepositoryFilter f;
  auto set = parse_path_filter(text, "rules");
  EXPECT_TRUE(set.has_value()) << text;
  if (set) f.ignore = std::move(*set);
  return f;
}

// Reduces the cached whole-path result to the ignore half, the deciding index and whether the path
// is excluded.
RuleSetState whole(const RepositoryFilter& f, std::string_view key) {
  const FilterPosition p = filter_match_path_cached(f, key).position;
  return {p.ignore_index, p.ignored};
}

TEST(FilterEvaluation, LastApplicableRuleDecides) {
  struct Case {
    std::string rules;
    std::string path;
    // Rules count from 0. The index can also be one past the last rule, as the 2 for 'a/x' under
    // the two rules '*' and '!/a', and {0, false} is also the answer when no rule applied.
    RuleSetState want;
  };
  const Case cases[] = {
      {"*\n!/a", "a", {1, false}},
      {"*\n!/a", "b", {0, true}},
      {"*\n!/a", "a/x", {2, false}},
      {"*\n!a", "a", {1, false}},
      {"*\n!a", "a/x", {0, true}},
      {"!a/b\na", "a", {2, true}},
      {"!a/b\na", "a/b", {2, true}},
      {"a\n!/a/b\na", "a", {3, true}},
      {"a\n!/a/b\na", "a/b", {3, true}},
      {"a\n!/a/b", "a", {0, true}},
      {"a\n!/a/b", "a/b", {1, false}},
      {"build\n!*.keep", "build/x.keep", {0, true}},
      {"build\n!build/x.keep", "build/x.keep", {1, false}},
      {"x/", "a/x", {0, true}},
      {"X/*.TXT", "x/A.txt", {0, true}},
      {"", "a/b", {0, false}},
      {"*", "", {0, false}},
  };
  for (const Case& c : cases) {
    const RepositoryFilter f = ignore_filter(c.rules);
    EXPECT_EQ(whole(f, c.path), c.want) << "rules '" << c.rules << "' path '" << c.path << "'";
  }
}

TEST(FilterEvaluation, AnEmptyFilterNeverTouchesTheCache) {
  RepositoryFilter f;
  // No rules means there is nothing to evaluate, so the default position comes back without an
  // entry being stored.
  EXPECT_EQ(filter_match_path(f, path::vossel_path_value_from_str("a/b")), FilterPosition{});
  EXPECT_EQ(f.cache->size(), 0u);
}

TEST(FilterEvaluation, AppendingARuleEmptiesTheCache) {
  RepositoryFilter f = ignore_filter("*.o");
  EXPECT_FALSE(whole(f, "a/b").excluded);
  // One entry for the whole path, and none for its parent 'a'.
  EXPECT_EQ(f.cache->size(), 1u);
  add_exclusion_rule(f.ignore, "b");
  EXPECT_TRUE(whole(f, "a/b").excluded);
  // The count would be 1 with a stale entry too; the changed answer above is what proves the old
  // result is gone.
  EXPECT_EQ(f.cache->size(), 1u);
}

TEST(FilterEvaluation, CollidingHashesKeepEachPathsOwnResult) {
  RepositoryFilter f = ignore_filter("*.o\n!keep.o\nbuild/\n!/build/src");
  // A constant hash puts all paths into one bucket, so just the stored key text can tell them
  // apart.
  f.cache = std::make_shared<FilterResultCache>([](std::string_view) -> std::uint64_t { return 7; });
  RepositoryFilter plain = ignore_filter("*.o\n!keep.o\nbuild/\n!/build/src");
  const std::vector<std::string> paths{"a.o", "keep.o", "build", "build/src", "build/x", "x/a.o", "x"};
  // The second round asks for paths that the first one stored, so it checks the results read back
  // from the shared bucket.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& p : paths) {
      EXPECT_EQ(filter_match_path_cached(f, p), filter_match_path_cached(plain, p)) << p;
    }
  }
  EXPECT_EQ(f.cache->size(), paths.size());
}

TEST(FilterEvaluation, BraceExpansionStopsAt63) {
  FilterRuleSet small;
  add_exclusion_rule(small, "/{a,b}/c*");
  // Two expansions, '/a/c*' and '/b/c*', give two children at the root and nothing unanchored.
  EXPECT_EQ(small.exclusion_trie.unanchored_watermark, 0u);
  EXPECT_EQ(small.exclusion_trie.root.children.size(), 2u);

  FilterRuleSet big;
  // Seven pairs would give 2 * 2 * 2 * 2 * 2 * 2 * 2 = 128 expansions, well past the limit.
  add_exclusion_rule(big, "/{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}/x*");
  EXPECT_EQ(big.exclusion_trie.unanchored_watermark, 1u) << "added whole once past the limit";
  EXPECT_GE(big.exclusion_trie.root.children.size(), 60u) << "earlier expansions stay";
  EXPECT_LE(big.exclusion_trie.root.children.size(), 63u);
}

// A user's line can be as deep as it is long; neither building, asking nor
// dropping the tries may recurse once per component.
TEST(FilterEvaluation, VeryDeepPatternsNeedNoDeepRecursion) {
  std::string deep_literal;
  std::string deep_glob;
  std::string deep_path;
  for (int i = 0; i < 200000; ++i) {
    deep_literal += i ? "/a" : "a";
    deep_glob += i ? "/*" : "*";
    deep_path += i ? "/a" : "a";
  }
  {
    // The inner block ends the set's life within the test, so dropping the tries is exercised as
    // well.
    auto set = parse_path_filter("*\n!/" + deep_literal + "\n!/" + deep_glob + "/x\n", "deep");
    ASSERT_TRUE(set.has_value());
    // 150000 one-letter components with slashes between them take 2 * 150000 - 1 bytes, which
    // makes a true prefix of the 200000 deep literal.
    EXPECT_TRUE(may_apply_below(set->inclusion_trie, deep_path.substr(0, 2 * 150000 - 1), 0, 150000));
    // 'b' is not on the literal chain, so the answer has to come from the glob rule.
    EXPECT_TRUE(may_apply_below(set->inclusion_trie, "b", 0, 1)) << "through the chain of * children";
  }
  SUCCEED() << "built, walked and dropped";
}

TEST(FilterEvaluation, PathPrefixesKeepEmptyComponents) {
  // The leading slash is dropped, but the doubled one yields an empty component that counts as
  // depth 2, with 'a/' as its prefix.
  PathPrefixes it("/a//b");
  PathPrefixes::Step s;
  std::vector<std::string> got;
  while (it.next(s)) got.push_back(std::string(s.prefix) + "|" + std::string(s.component) + "|" +
                                    std::to_string(s.depth) + (s.is_last ? "|last" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"a|a|1", "a/||2", "a//b|b|3|last"}));
}

// --- Generated rule sets --------------------------------------------------

std::string random_rule(std::mt19937& rng) {
  static const char* const parts[] = {"a", "b", "c", "*", "a*", "?", "[ab]", "{a,b}", "{b,c*}", "**"};
  std::uniform_int_distribution<int> comps(1, 3);
  std::uniform_int_distribution<int> pick(0, std::size(parts) - 1);
  // Four equally likely values, so each optional part below appears in about one rule out of four.
  std::uniform_int_distribution<int> coin(0, 3);
  std::string out;
  if (coin(rng) == 0) out += '!';
  if (coin(rng) == 0) out += '/';
  const int n = comps(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += parts[pick(rng)];
  }
  if (coin(rng) == 0) out += '/';
  return out;
}

std::string random_key(std::mt19937& rng) {
  // Built from the letters of the rule parts, so keys often match and often just miss: 'ab' fits
  // 'a*' but neither 'a' nor '?'.
  static const char* const names[] = {"a", "b", "c", "ab", "ba", "cc"};
  std::uniform_int_distribution<int> comps(1, 5);
  std::uniform_int_distribution<int> pick(0, std::size(names) - 1);
  std::string out;
  const int n = comps(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += names[pick(rng)];
  }
  return out;
}

FilterRuleSet random_set(std::mt19937& rng, int rules) {
  std::string text;
  for (int i = 0; i < rules; ++i) text += random_rule(rng) + "\n";
  auto set = parse_path_filter(text, "gen");
  // The whole set is drawn again, so it keeps the requested number of rules.
  while (!set) {  // an inclusion starting with '**': draw again
    text.clear();
    for (int i = 0; i < rules; ++i) text += random_rule(rng) + "\n";
    set = parse_path_filter(text, "gen");
  }
  return std::move(*set);
}

// The walk's step-by-step decisions agree with whole-path evaluation, and a
// folder the walk cuts off never holds a path that whole-path evaluation
// admits.
TEST(FilterEvaluation, WalkAgreesWithWholePathsAndPrunesSoundly) {
  // FILTER_GEN_ROUNDS runs it longer in one's own checks.
  const char* env = std::getenv("FILTER_GEN_ROUNDS");
  // Text that atoi reads as 0 runs no round, and the check on the number of cuts then fails the
  // test.
  const int rounds = env ? std::atoi(env) : 300;
  std::mt19937 rng(99);
  int cuts = 0;
  for (int s = 0; s < rounds; ++s) {
    RepositoryFilter f;
    f.ignore = random_set(rng, 6);
    f.view = random_set(rng, 4);
    for (int k = 0; k < 40; ++k) {
      const std::string key = random_key(rng);
      const CachedFilterResult want = filter_match_path_cached(f, key);
      FilterPosition pos;
      PathPrefixes it(key);
      PathPrefixes::Step step;
      bool cut = false;
      std::uint8_t cut_by = kFilterAdmitted;
      // The walk goes on below a cut, because the position reached at the end must equal the
      // whole-path one even there.
      while (it.next(step)) {
        const FilterStep r = filter_admits_path(f, pos, path::vossel_path_value_from_str(step.prefix), true,
                                                kFilterIgnoreSet | kFilterViewSet, true);
        pos = r.position;
        // Just the first cut above the last component counts: a walk would stop there, and a
        // decision on the last component cuts off no parent folder.
        if (!step.is_last && r.decision != kFilterAdmitted && !cut) {
          cut = true;
          cut_by = r.decision;
          ++cuts;
        }
      }
      ASSERT_EQ(pos, want.position) << key;
      // Each kind of cut must agree with its own flag: a path below an ignored folder has to end
      // up ignored, not merely refused for another reason.
      if (cut && cut_by == kFilterIgnored) {
        EXPECT_TRUE(want.position.ignored) << key;
      }
      if (cut && cut_by == kFilterOutsideView) {
        EXPECT_TRUE(want.position.outside_view) << key;
      }
    }
  }
  // Guards against a run that passes without testing anything, for instance when the generated
  // rules hardly ever exclude a folder.
  EXPECT_GT(cuts, 100) << "the generated sets must exercise pruning";
}

TEST(FilterEvaluation, LargeSetIndexMatchesRuleByRuleScanning) {
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 1200; ++i) {
    // A quarter are anchored literals '/a/x0', '/a/x4' and so on, a quarter are suffix rules such
    // as '*b', half of them inclusions, and the rest are random. This fills both the component
    // tree and the last-byte lists of the index.
    std::string line = i % 4 == 0   ? "/a/x" + std::to_string(i)
                       : i % 4 == 1 ? (i % 8 == 1 ? "!" : "") + std::string("*") + char('a' + i % 3)
                                    : random_rule(rng);
    while (!parse_path_filter(line, "one")) line = random_rule(rng);
    // Each line has been parsed by itself first, so the joined text is expected to parse.
    text += line + "\n";
  }
  auto built = [&] {
    auto set = parse_path_filter(text, "gen");
    EXPECT_TRUE(set.has_value());
    // Adds literal inclusions after the parsed rules, 'A/X0' to 'A/X76', whose names differ from
    // the '/a/x' rules just in case.
    for (int i = 0; i < 20; ++i) include_literal_path(*set, path::vossel_path_value_from_str("A/X" + std::to_string(i * 4)));
    return std::move(*set);
  };
  const FilterRuleSet indexed = built();
  FilterRuleSet plain = built();
  // Without an index in the first set the loop would compare two equal scans and prove nothing.
  ASSERT_NE(indexed.index, nullptr);
  // The second set has the same rules but no index, so it serves as the reference.
  plain.index.reset();
  for (int k = 0; k < 5000; ++k) {
    std::string key = random_key(rng);
    // Every third key names one of the literal rules: k % 300 is at most 297 here, so the number
    // ends at 1188, below the highest rule 1196. Odd k asks for a path below it.
    if (k % 3 == 0) key = "a/x" + std::to_string(4 * (k % 300)) + (k % 2 ? "/b" : "");
    RuleSetState a;
    RuleSetState b;
    PathPrefixes it(key);
    PathPrefixes::Step step;
    while (it.next(step)) {
      // The state is fed back in at each step, as in a walk from the root, so the first difference
      // is reported at the prefix where it arises.
      a = evaluate_rule_set(indexed, a, step.prefix, step.component, !step.is_last, step.depth);
      b = evaluate_rule_set(plain, b, step.prefix, step.component, !step.is_last, step.depth);
      ASSERT_EQ(a, b) << key << " at " << step.prefix;
    }
  }
}

}  // namespace
}  // namespace vossel::filter

namespace vossel::filter {
namespace {

TEST(FilterEvaluation, ViewRuleMatchesAPathOnlyWhenNothingCanBringItBack) {
  struct Case {
    std::string rules;
    std::string path;
    // True when the path is excluded and no inclusion applies to it or below it. With 'a' and
    // '!a/keep', 'a' gives false because of 'a/keep', while 'a/other' gives true. The root,
    // written as '' or '.', gives false even under '*'.
    bool want;
  };
  const Case cases[] = {
      {"a", "a", true},
      {"a", "a/b/c", true},
      {"a", "b", false},
      {"a", "", false},
      {"*", ".", false},
      {"a\n!a/keep", "a", false},
      {"a\n!a/keep", "a/keep", false},
      {"a\n!a/keep", "a/keep/x", false},
      {"a\n!a/keep", "a/other", true},
      {"a\n!/a/keep/x.txt", "a/keep", false},
      {"*.tmp", "a/b.tmp", true},
      {"*.tmp\n!keep.tmp", "a/keep.tmp", false},
      // The braces sit inside the set ('[]' opens one holding ']'), so the
      // inclusion reaches '{x/f' and '}x/f'.
      {"*\n!/[]{a,b}]x/f", "{x", false},
      {"*\n!/[]{a,b}]x/f", "}x/f", false},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    auto set = parse_path_filter(c.rules, "view");
    ASSERT_TRUE(set.has_value()) << c.rules;
    // Asks the rule set directly, without a RepositoryFilter, so no result cache takes part in the
    // call shown here.
    EXPECT_EQ(filter_rule_matches_path(*set, path::vossel_path_value_from_str(c.path)), c.want)
        << "rules '" << c.rules << "' path '" << c.path << "'";
  }
}

}  // namespace
}  // namespace vossel::filter
