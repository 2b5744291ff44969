/*
 * Checks the view filter document, the text file named view in the engine folder of a checkout,
 * from its raw bytes to the decision whether a path is excluded. Tests either write bytes into a
 * temporary checkout and read them back as rules, or build rules in memory and turn them into
 * text, a compiled filter or a temp file. Path rules hold lower case text without a leading slash,
 * so expectations are spelled that way even where the document has capitals. Whole vectors are
 * compared, which makes the order of rules part of what is checked.
 */
#include "tw2/vossel_service/view_filter_document.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

// Stores the text unchanged, so tests must pass the normalized form themselves or the comparison
// by value fails.
ViewFilterRule doc_path_rule(std::string p, bool negated = false) { return ViewFilterPathRule{std::move(p), negated}; }
ViewFilterRule doc_raw_rule(std::string t) { return ViewFilterRawRule{std::move(t)}; }

class ViewFilterDocument : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  // Binary mode lets line ends and byte order marks reach the disk as given. The stream is a
  // temporary, closed at the end of its statement, so the file is complete before a test reads it.
  void write_view(const std::string& bytes, const char* folder = ".vossel") {
    fs::create_directories(dir.path() / folder);
    std::ofstream(dir.path() / folder / "view", std::ios::binary) << bytes;
  }
  // Pass only rules that compile: ASSERT cannot be used in a function that returns a value, and
  // the result is dereferenced right after the check.
  CompiledViewFilter compiled(const std::vector<ViewFilterRule>& rules) {
    auto c = compile_view_filter(rules);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
};

TEST_F(ViewFilterDocument, DecodesByteOrderMarks) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The UTF-16 texts contain zero bytes, so their length is given: a mark of 2 bytes plus 5
  // characters of 2 bytes makes 12. The last case shows that the carriage return does not become
  // part of the path.
  const Case cases[] = {
      {"utf-16 le", std::string("\xFF\xFE/\0A\0r\0t\0\n\0", 12)},
      {"utf-16 be", std::string("\xFE\xFF\0/\0A\0r\0t\0\n", 12)},
      {"utf-8 bom", "\xEF\xBB\xBF/Art\n"},
      {"plain, crlf", "/Art\r\n"},
  };
  for (const Case& c : cases) {
    write_view(c.bytes);
    auto rules = read_view_filter_rules(dir.path());
    ASSERT_TRUE(rules.has_value()) << c.name;
    EXPECT_EQ(*rules, (std::vector<ViewFilterRule>{doc_path_rule("art")})) << c.name;
  }
  // A lone FF byte is not valid UTF-8 and is read as U+FFFD, bytes EF BF BD, instead of failing
  // the read. The literal is split because the b would otherwise count as another hex digit.
  write_view("/a\xFF" "b/c\n");
  EXPECT_EQ(*read_view_filter_rules(dir.path()), (std::vector<ViewFilterRule>{doc_path_rule("a\xEF\xBF\xBD" "b/c")}));
}

TEST_F(ViewFilterDocument, NoEngineFolderOrDocumentReadsEmptyAndLoadsNone) {
  EXPECT_EQ(view_filter_path(dir.path()), std::nullopt);
  EXPECT_TRUE(read_view_filter_rules(dir.path())->empty());
  fs::create_directories(dir.path() / ".kvt");
  EXPECT_EQ(view_filter_path(dir.path()), dir.path() / ".kvt" / "view");
  EXPECT_TRUE(read_view_filter_rules(dir.path())->empty());
  EXPECT_FALSE(load_view_filter(dir.path()).has_value());
  // A negated rule with nothing before it to undo and a comment exclude nothing, so no filter is
  // loaded although the document exists.
  write_view("!/Art\n# only a comment\n", ".kvt");
  EXPECT_FALSE(load_view_filter(dir.path()).has_value());
  write_view("/Art\n", ".kvt");
  auto loaded = load_view_filter(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(is_excluded_by_view_filter(*loaded, "art/a.png", false));
  EXPECT_TRUE(is_excluded_by_view_filter(*loaded, "Art/a.png", false));
  EXPECT_FALSE(is_excluded_by_view_filter(*loaded, "code/a.c", false));
  EXPECT_FALSE(is_excluded_by_view_filter(*loaded, "../art", false));
}

TEST_F(ViewFilterDocument, ANamedPipeInPlaceOfTheDocumentDoesNotHang) {
  fs::create_directories(dir.path() / ".vossel");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. The read
  // must get by without such an open and give an empty list.
  ASSERT_EQ(::mkfifo((dir.path() / ".vossel" / "view").c_str(), 0600), 0);
  auto rules = read_view_filter_rules(dir.path());
  ASSERT_TRUE(rules.has_value());
  EXPECT_TRUE(rules->empty());
}

TEST_F(ViewFilterDocument, TextAndEffectiveRules) {
  const std::vector<ViewFilterRule> rules = {doc_raw_rule("# x"), doc_path_rule("art", true)};
  EXPECT_EQ(view_filter_text(rules), "# x\n!/art\n");
  EXPECT_FALSE(has_effective_rule(rules));
  EXPECT_TRUE(has_effective_rule(std::vector<ViewFilterRule>{doc_raw_rule(" *.psd")}));
  // The inner slash makes a/b a path rule. The empty line is kept as a raw rule, while the final
  // line feed adds none.
  EXPECT_EQ(parse_view_filter_text("a/b\n\n"), (std::vector<ViewFilterRule>{doc_path_rule("a/b"), doc_raw_rule("")}));
}

TEST_F(ViewFilterDocument, FolderContentsCountAsExcluded) {
  // The pattern matches what lies in art but not art itself. That is why the plain check says no
  // for the folder and the contents check says yes; the latter says no again once art is a file.
  const CompiledViewFilter filter = compiled({doc_raw_rule("/art/*")});
  for (const char* folder : {"art", "art/", "art\\"}) EXPECT_TRUE(is_excluded_or_contents_excluded(filter, folder, true));
  EXPECT_FALSE(is_excluded_by_view_filter(filter, "art", true));
  EXPECT_FALSE(is_excluded_or_contents_excluded(filter, "art", false));
}

TEST_F(ViewFilterDocument, RulesForPaths) {
  EXPECT_EQ(rule_for_path("Art\\")->second, (ViewFilterPathRule{"art", false}));
  EXPECT_EQ(rule_for_path("/Art/")->second, (ViewFilterPathRule{"art", false}));
  EXPECT_EQ(rule_for_path("/Art/")->first, "Art");
  // A line is trimmed when read, so a trailing blank would be lost, and a line break would split
  // one rule into two. The first two cases have no name left once slashes are gone.
  for (const char* bad : {"", "/", "art ", "a\nb", "a\rb"}) {
    auto made = rule_for_path(bad);
    ASSERT_FALSE(made.has_value()) << bad;
    EXPECT_EQ(made.error().which, ViewFilterError::Case::InvalidName);
  }
  EXPECT_EQ(vossel::view_filter_failure(rule_for_path("/art /").error()).display(), "This name cannot be used in a view filter: art ");
}

TEST_F(ViewFilterDocument, ExcludingAddsARuleOnlyWhenNeeded) {
  std::vector<ViewFilterRule> rules = {doc_path_rule("art/textures"), doc_raw_rule("*.psd")};
  // The rule for art/textures lies below Art and is dropped. No remaining rule covers art/a.png,
  // so a rule for art is added at the end.
  ASSERT_TRUE(exclude_in_view_filter(rules, "Art", std::vector<std::string>{"art/a.png"}).has_value());
  EXPECT_EQ(rules, (std::vector<ViewFilterRule>{doc_raw_rule("*.psd"), doc_path_rule("art")}));

  // Everything under the folder is excluded already: the rules for it go, none comes.
  rules = {doc_path_rule("art"), doc_path_rule("art/textures", true), doc_path_rule("art/textures")};
  ASSERT_TRUE(exclude_in_view_filter(rules, "art/textures", std::vector<std::string>{"art/textures/a.png"}).has_value());
  EXPECT_EQ(rules, (std::vector<ViewFilterRule>{doc_path_rule("art")}));
}

TEST_F(ViewFilterDocument, IncludingMirrorsExcluding) {
  std::vector<ViewFilterRule> rules = {doc_path_rule("art/old")};
  // No rule touches code and no files are given for it, so nothing has to be undone and the list
  // stays as it was.
  ASSERT_TRUE(include_in_view_filter(rules, "code", {}).has_value());
  EXPECT_EQ(rules, (std::vector<ViewFilterRule>{doc_path_rule("art/old")}));

  rules = {doc_path_rule("art")};
  // The rule for art still excludes art/keep/a.png, so a negated rule is needed. It has to come
  // after art, since the later rule wins.
  ASSERT_TRUE(include_in_view_filter(rules, "art/keep", std::vector<std::string>{"art/keep/a.png"}).has_value());
  EXPECT_EQ(rules, (std::vector<ViewFilterRule>{doc_path_rule("art"), doc_path_rule("art/keep", true)}));
  const CompiledViewFilter filter = compiled(rules);
  EXPECT_FALSE(is_excluded_by_view_filter(filter, "art/keep/a.png", false));
  EXPECT_TRUE(is_excluded_by_view_filter(filter, "art/other.png", false));
}

TEST_F(ViewFilterDocument, TempFileHoldsTheTextAndGoesAway) {
  fs::path seen;
  {
    auto file = write_view_filter_temp_file(std::vector<ViewFilterRule>{doc_raw_rule("# x"), doc_path_rule("art", true)});
    ASSERT_TRUE(file.has_value());
    // The path is copied out because the file lives only as long as the object that owns it, and
    // its removal is checked after the scope ends.
    seen = file->path();
    EXPECT_TRUE(seen.filename().native().starts_with("tw-view-"));
    // The prefix takes 8 of the 14 characters, which leaves 6 that vary.
    EXPECT_EQ(seen.filename().native().size(), 14u);
    EXPECT_FALSE(seen.has_extension());
    std::ifstream in(seen);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# x\n!/art\n");
  }
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace
}  // namespace tw2::vossel_service
