/*
 * Compiles glob patterns and checks which names they accept, which malformed patterns they refuse
 * and what the shared cache returns. A compile result holds either a glob or an error, so each
 * test makes sure of a value before it calls matches. The first two tests run through tables and
 * stream the pattern into the failure text to identify the row.
 */
#include "tw2/ignore/glob.hpp"

#include <gtest/gtest.h>

namespace tw2::ignore {
namespace {

struct GlobCase {
  const char* pattern;
  const char* name;
  bool expected;
};

// A pattern has to cover the whole name: "*.blend[0-9]*" takes "scene.blend12" with 1 in the class
// and 2 in the last star, but refuses "scene.blend", which leaves the class without a digit.
TEST(GlobPattern, MatchesTableOfCases) {
  const GlobCase cases[] = {
      // The catalogue's globs.
      {"*.blend[0-9]*", "scene.blend1", true},
      {"*.blend[0-9]*", "scene.blend12", true},
      {"*.blend[0-9]*", "scene.blend", false},
      {"*.blend[0-9]*", "SCENE.BLEND3", true},
      {"*.blend[0-9]*", "scene.blendx", false},
      {"~$*", "~$Report.docx", true},
      {"~$*", "~$", true},
      {"~$*", "Report.docx", false},
      {"~$*", "x~$Report.docx", false},
      {"*_bak*.hip", "shot_bak3.hip", true},
      {"*_bak*.hip", "SHOT_BAK.HIP", true},
      {"*_bak*.hip", "shot_bak3.hipnc", false},
      {"*_bak*.hip", "shot.hip", false},
      // Wildcards.
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xC3\xA4", true},  // one code point, two bytes
      {"*", "", true},
      {"a**b", "ab", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      // Classes.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[!abc]", "d", true},
      {"[^abc]", "a", false},
      {"[]x]", "]", true},
      {"[a-]", "-", true},
      {"[A-Z]x", "qX", true},
      {"[\xC3\x84]", "\xC3\xA4", true},  // [Ä] catches ä
      // Escapes and case folding beyond ASCII.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\xC3\x84*", "\xC3\xA4pfel", true},  // Ä* catches äpfel
      {"\xD0\x94*", "\xD0\xB4om", true},    // Д* catches д...
  };
  for (const GlobCase& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    // A failed compile ends the test here, because the next line dereferences g.
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(g->matches(c.name), c.expected) << c.pattern << " vs " << c.name;
  }
}

// "[]" counts as unclosed because a ] right after the opening bracket is a member of the class, as
// in "[]x]" above, so the closing one is still to come.
TEST(GlobPattern, RejectsMalformedPatterns) {
  const struct {
    const char* pattern;
    GlobError error;
  } cases[] = {
      {"[abc", GlobError::UnclosedClass},
      {"a[", GlobError::UnclosedClass},
      {"[]", GlobError::UnclosedClass},
      {"[z-a]", GlobError::InvalidRange},
      {"abc\\", GlobError::DanglingEscape},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(g.has_value()) << c.pattern;
    EXPECT_EQ(g.error(), c.error) << c.pattern;
    EXPECT_FALSE(glob_error_message(c.error).empty());
  }
}

TEST(GlobPattern, InvalidUtf8ComparesByteForByte) {
  auto g = GlobPattern::compile("a?c");
  ASSERT_TRUE(g);
  // The literal is split because c is a hex digit and would otherwise become part of the \xFF
  // escape.
  EXPECT_TRUE(g->matches("a\xFF" "c"));
  auto exact = GlobPattern::compile("\xFF");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->matches("\xFF"));
  EXPECT_FALSE(exact->matches("\xFE"));
}

TEST(CachedGlob, CompilesOnceAndRemembersFailures) {
  auto a = cached_glob("*.blend[0-9]*");
  auto b = cached_glob("*.blend[0-9]*");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  // A pattern that does not compile gives a null pointer, on a repeated call too, so callers test
  // for null before they match.
  EXPECT_EQ(cached_glob("[unclosed"), nullptr);
  EXPECT_EQ(cached_glob("[unclosed"), nullptr);
}

}  // namespace
}  // namespace tw2::ignore
