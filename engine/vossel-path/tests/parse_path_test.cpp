/*
 * These tests pin down how text from outside becomes a repository path and when it is turned away.
 * The parser cleans a text in steps, and each test compares the display spelling and the folded
 * key it produces, or the text carried by the refusal. The component and whole-path predicates are
 * checked on their own because they are stricter than the parser: they judge a spelling as it
 * stands and clean nothing up. Joining onto a base is the last stage, and it can still refuse a
 * path that was built without parsing.
 */
#include "vossel/path/parse_path.hpp"

#include <gtest/gtest.h>

#include "vossel/path/case_fold.hpp"
#include "vossel/path/reserved_names.hpp"

namespace vossel::path::test {
namespace {

using error_set::InvalidPath;

// The order of the steps shows in the rows. Slashes at both ends are trimmed before a backslash
// becomes a slash, so "/a/b/" gives "a/b", but "a\" has nothing to trim and ends as "a/". Leading
// "./" is removed as often as it occurs ("././x" gives "x"), while a "." further in stays. A colon
// is refused only as the second character, which is why "Ca:x" and ":x" pass.
TEST(ParseRepoRelativePath, Accepted) {
  struct Case {
    std::string_view text;
    std::string_view display;
    std::string_view key;
  };
  const Case cases[] = {
      {"/a/b/", "a/b", "a/b"},   {"a//b", "a/b", "a/b"},   {"a\\b", "a/b", "a/b"}, {"", "", ""},
      {"/", "", ""},             {"///", "", ""},          {".", "", ""},          {"./", "", ""},
      {"/./", "", ""},           {"././x", "x", "x"},      {"./a", "a", "a"},      {"a/./b", "a/./b", "a/./b"},
      {"a/./", "a/.", "a/."},    {"a/..b", "a/..b", "a/..b"}, {"...", "...", "..."}, {"...a", "...a", "...a"},
      {"Ca:x", "Ca:x", "ca:x"}, {":x", ":x", ":x"},       {"a\\", "a/", "a/"},
      {"Docs/ReadMe.TXT", "Docs/ReadMe.TXT", "docs/readme.txt"},
      {"\xC3\x84/B", "\xC3\x84/B", "\xC3\xA4/b"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_repo_relative_path(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().display();
    EXPECT_EQ(path_ref_as_str(*parsed), c.display) << c.text;
    EXPECT_EQ(path_entry_as_str(*parsed), c.key) << c.text;
  }
}

// The error carries the text as it stood when a step refused it, not the caller's input: "/C:x/"
// has already lost its slashes and reports "C:x", and "./../x" has lost its "./" and reports
// "../x". The NUL row gives an explicit length of 3, since a view built from the bare literal
// would stop after "a".
TEST(ParseRepoRelativePath, RefusedWithTheTextOfTheRefusingStep) {
  struct Case {
    std::string_view text;
    std::string_view carried;
  };
  const Case cases[] = {
      {"C:", "C:"},
      {"C:/x", "C:/x"},
      {"/C:x/", "C:x"},
      {"a:", "a:"},
      {"\xC3\x84:x", "\xC3\x84:x"},  // the second character, not the second byte
      {"..", ".."},
      {"./../x", "../x"},
      {"a/../b", "a/../b"},
      {"a/..", "a/.."},
      {"a\\..\\b", "a/../b"},
      // A leading '\' survives the slash trim and would root the path.
      {"\\a", "/a"},
      {"\\\\server\\share", "/server/share"},
      {"/\\etc/passwd", "/etc/passwd"},
      // NUL and control bytes never reach the disk.
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
      {"a\nb", "a\nb"},
      {"a\x7f", "a\x7f"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_repo_relative_path(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // The error is a set of kinds, so the pointer is null for any other kind. The assertion must
    // come before the reads through it.
    const auto* invalid = parsed.error().get_if<InvalidPath>();
    ASSERT_NE(invalid, nullptr) << c.text;
    EXPECT_EQ(invalid->inner.path, c.carried);
    EXPECT_EQ(parsed.error().display(), "invalid path: " + std::string(c.carried));
    // Exactly one location is expected, and its file is this test, so the parser must record where
    // it was called from and add no frame of its own.
    ASSERT_EQ(invalid->trace.locations.size(), 1u);
    EXPECT_NE(std::string_view(invalid->trace.locations[0].file).find("parse_path_test"), std::string_view::npos)
        << "traced at the caller's parse site";
  }
}

// A name matches in any letter case, after trailing dots and spaces are dropped and whatever
// follows a colon is ignored. The short form needs digits up to the end: "vossel~12." matches once
// its dot is gone, but "vossel~" has no digit and "VOSSEL~1a" has a letter after it.
TEST(ReservedNames, ComponentsThatNameAnEngineFolder) {
  const std::string_view reserved[] = {".vossel", ".VOSSEL", ".vossel.", ".vossel  ", ".vossel . ",
                                       ".kvt",    ".kvt:stream", "VOSSEL~1", "vossel~12.", "KVT~3",
                                       ".Vossel:$DATA"};
  for (auto name : reserved) EXPECT_TRUE(names_reserved_folder(name)) << name;
  const std::string_view ordinary[] = {".vosselx", "vossel~", "VOSSEL~1a", ".kvtfile", "vossel", "x.vossel"};
  for (auto name : ordinary) EXPECT_FALSE(names_reserved_folder(name)) << name;
}

// A colon is refused after a single leading character or at the very end, so "a:b" and "name:"
// fail while "ab:c" passes. Dots and spaces matter only at the end of a name. An empty component
// is accepted.
TEST(RefusedPathComponent, WindowsSafeNames) {
  const std::string_view refused[] = {"a:b", "x:$y", "name.", "name ", "name:", "..", ".", "a\\b", ".vossel"};
  for (auto c : refused) EXPECT_TRUE(refused_path_component(c)) << c;
  const std::string_view accepted[] = {"", "ab:c", "a.b", "file", ".hidden", "a b"};
  for (auto c : accepted) EXPECT_FALSE(refused_path_component(c)) << c;
}

// The root joins to the base itself with no slash added, and a base that already ends in a slash
// gets no second one. The values in the loop are built without the parser's checks, so the join
// has to refuse them, and it reports the whole path rather than the offending component.
TEST(JoinRepoPathOntoBase, Cases) {
  const VosselPath ab = vossel_path_value_from_str("a/b");
  EXPECT_EQ(join_repo_path_onto_base(ab, "/w").value(), "/w/a/b");
  EXPECT_EQ(join_repo_path_onto_base(ab, "/w/").value(), "/w/a/b");
  EXPECT_EQ(join_repo_path_onto_base(empty_vossel_path_value(), "/w").value(), "/w");
  for (std::string_view bad : {"x/.vossel/config.toml", "/etc", "a/../b", "a\\b", "C:"}) {
    auto joined = join_repo_path_onto_base(vossel_path_value_from_str(bad), "/w");
    ASSERT_FALSE(joined.has_value()) << bad;
    EXPECT_EQ(joined.error().get_if<InvalidPath>()->inner.path, bad);
  }
}

TEST(ParseRepoRelativePath, AcceptedValuesNeverLeaveTheRoot) {
  // Short texts over the characters that matter to the parser, drawn by a
  // fixed generator so that a failure repeats.
  const char alphabet[] = {'a', 'B', '/', '\\', '.', ':', '\0', '\n', '\xC3', '\x84', ' ', '$'};
  // Unsigned arithmetic wraps, so the sequence is the same on every platform. Lengths run from 0
  // to 8; the first is 12345 % 9 = 6.
  std::uint32_t state = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(state % 9);
    for (int i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      // The upper bits are used because the low bits of such a generator repeat after a short
      // cycle. The alphabet is a brace list with no terminator, so sizeof gives exactly its 12
      // characters.
      text.push_back(alphabet[(state >> 16) % sizeof(alphabet)]);
    }
    // This extra step keeps the loop moving: after a length of 0 the inner loop leaves the state
    // alone, and every later round would be empty too.
    state = state * 1103515245u + 12345u;
    auto parsed = parse_repo_relative_path(text);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().is<InvalidPath>());
      continue;
    }
    const std::string_view display = path_ref_as_str(*parsed);
    EXPECT_FALSE(display.starts_with('/')) << text;
    // The length of 3 keeps the leading NUL in the searched set.
    EXPECT_EQ(display.find_first_of(std::string_view("\0\n\\", 3)), std::string_view::npos) << text;
    // A parent step can be the whole path, its start, its end or its middle. The slashes in each
    // pattern keep names such as "..b" from matching.
    EXPECT_FALSE(display == ".." || display.starts_with("../") || display.ends_with("/..") ||
                 display.find("/../") != std::string_view::npos)
        << text;
    EXPECT_EQ(path_entry_as_str(*parsed), case_fold_text(display)) << text;
    // The join may refuse a value the parser accepted, for example one with a component ending in
    // a dot, so only successful joins are checked. The slash in "/w/" keeps a sibling such as
    // "/wx" from passing.
    if (auto joined = join_repo_path_onto_base(*parsed, "/w")) {
      EXPECT_TRUE(*joined == "/w" || joined->starts_with("/w/")) << text;
    }
  }
}

}  // namespace
}  // namespace vossel::path::test

namespace vossel::path {
namespace {

// Nothing is normalised first, so "./a", "/a" and "a\b" are refused here although the parser would
// clean or convert parts of them. An empty component, as in "a//b", is no reason for refusal.
TEST(RepoPathRefused, TheEngineFoldersAndEveryUnsafeSpellingAreRefused) {
  const char* refused[] = {"/a",      "a\\b",     "a::$DATA", "C:x",          "a/b.",           "a/b ",
                           "./a",     "a/../b",   ".VOSSEL",  "x/.kvt/y",     ".vossel. .",     ".vossel:stream",
                           "VOSSEL~1", "vossel~3:x"};
  for (const char* p : refused) EXPECT_TRUE(repo_path_is_refused(p)) << p;
  const char* accepted[] = {"", "a//b", ".vosselx", "VOSSEL~1x", "VOSSEL~", ".kvt.txt", "a/b/c.txt"};
  for (const char* p : accepted) EXPECT_FALSE(repo_path_is_refused(p)) << p;
}

}  // namespace
}  // namespace vossel::path
