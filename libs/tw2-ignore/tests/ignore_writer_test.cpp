#include "tw2/ignore/ignore_writer.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tw2::ignore {
namespace {

TEST(IgnoreWriter, FilePathPerBackEnd) {
  EXPECT_EQ(ignore_writer_for(vcs::VcsKind::Git).ignore_file_path("/p"), std::filesystem::path("/p/.gitignore"));
  EXPECT_EQ(ignore_writer_for(vcs::VcsKind::Vossel).ignore_file_path("/p"),
            std::filesystem::path("/p/.vosselignore"));
}

TEST(IgnoreWriter, LineFormsPerMatchKind) {
  const struct {
    const char* rule;
    std::optional<std::string_view> project;
    const char* git;
    const char* vossel;
  } cases[] = {
      {"kestrine-saved", std::nullopt, "**/Saved/", "Saved/"},
      {"kestrine-vs", std::nullopt, "**/.vs/", ".vs/"},
      {"unity-library", "", "/Library/", "/Library/"},
      {"unity-library", std::nullopt, "/Library/", "/Library/"},
      {"unity-library", "G", "/G/Library/", "/G/Library/"},
      {"godot-import", "games\\g2", "/games/g2/.import/", "/games/g2/.import/"},
      {"kestrine-vcdb", std::nullopt, "*.VC.db", "*.VC.db"},
      {"dcc-c4d-gi2", std::nullopt, "*.gi2", "*.gi2"},
      {"os-dsstore", std::nullopt, ".DS_Store", ".DS_Store"},
      {"office-lock", std::nullopt, "~$*", "~$*"},
      {"dcc-blender-backup", std::nullopt, "*.blend[0-9]*", "*.blend[0-9]*"},
  };
  const IgnoreWriter& git = ignore_writer_for(vcs::VcsKind::Git);
  const IgnoreWriter& vossel = ignore_writer_for(vcs::VcsKind::Vossel);
  for (const auto& c : cases) {
    const IgnoreRule& rule = *find_ignore_rule(c.rule);
    EXPECT_EQ(git.format_rule_line(rule, c.project), c.git) << c.rule;
    EXPECT_EQ(vossel.format_rule_line(rule, c.project), c.vossel) << c.rule;
  }
}

TEST(VosselReinclude, ConflictTable) {
  const struct {
    const char* line;
    bool conflict;
  } cases[] = {
      {"!**/Saved/keep.txt", true},    // two components below "**/"
      {"!/**/keep.txt", true},         // rooted
      {"!//**/keep.txt", true},
      {"!**", true},
      {"!**/**", true},
      {"!***", true},                  // three stars mean "**"
      {"!***/a/b", true},
      {"!**\\/a\\/b", true},           // escaped slashes count as slashes
      {"!**/*.txt", false},            // a file pattern at any depth
      {"!**/keep.txt", false},
      {"!**/", false},
      {"!*/a/b", false},               // first component is a single star
      {"!keep/**/x", false},
      {"!/keep.txt", false},
      {"**/Saved/keep.txt", false},    // not a re-include
      {"# !**/a/b", false},
      {"", false},
      {"!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_conflicting_reinclude(c.line), c.conflict) << c.line;
}

TEST(VosselReinclude, FindsTheFirstOffendingLineWithItsNumber) {
  const std::string text = "Saved/\r\n!**/*.txt\r\n   !**/Saved/keep.txt  \r\n!**\r\n";
  const auto conflict = ignore_writer_for(vcs::VcsKind::Vossel).find_conflict(text);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(*conflict, (IgnoreConflict{"!**/Saved/keep.txt", 3}));
  EXPECT_FALSE(ignore_writer_for(vcs::VcsKind::Git).find_conflict(text).has_value());
  EXPECT_FALSE(ignore_writer_for(vcs::VcsKind::Vossel).find_conflict("a\n!**/*.png").has_value());
  EXPECT_FALSE(ignore_writer_for(vcs::VcsKind::Vossel).find_conflict("").has_value());
}

// The engine trims Unicode white space from each line, so a re-include set off
// by no-break or ideographic spaces still reopens what the new lines exclude.
TEST(VosselReinclude, LinesAreTrimmedOfUnicodeWhiteSpace) {
  const std::string text = "Saved/\n\u00a0!**/Saved/keep.txt\u3000\n";
  const auto conflict = ignore_writer_for(vcs::VcsKind::Vossel).find_conflict(text);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(*conflict, (IgnoreConflict{"!**/Saved/keep.txt", 2}));
}

// The engine skips a UTF-8 byte-order mark before the first line, so a
// re-include there reopens what the new lines exclude as on any other line.
TEST(VosselReinclude, LinesAreReadAfterAByteOrderMark) {
  const struct {
    std::string text;
    std::optional<IgnoreConflict> conflict;
  } cases[] = {
      {"\xEF\xBB\xBF!**/Saved/keep.txt\n", IgnoreConflict{"!**/Saved/keep.txt", 1}},
      {"\xEF\xBB\xBF  !/**/keep.txt\r\n", IgnoreConflict{"!/**/keep.txt", 1}},
      {"\xEF\xBB\xBFSaved/\r\n!**/a/b", IgnoreConflict{"!**/a/b", 2}},
      {"\xEF\xBB\xBF!**/*.png\r\n", std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
      {"Saved/\n\xEF\xBB\xBF!**/a/b\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ignore_writer_for(vcs::VcsKind::Vossel).find_conflict(c.text), c.conflict) << c.text;
}

}  // namespace
}  // namespace tw2::ignore
