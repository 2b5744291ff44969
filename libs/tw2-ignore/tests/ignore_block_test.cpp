/*
 * Runs apply_ignore_block on real files in temporary projects and checks the bytes of the ignore
 * file, the declined ids in .tw/project.ini and the returned list of selected paths. Accepted ids
 * become lines of a marked block and take their paths out of the selection; declined ids go to the
 * settings, and the files concerned join the end of the list. The failure tests pin the order of
 * work: the ignore file is read and checked first, the settings folder is created before the
 * ignore file is written, and the settings are saved last. Some tests ask git itself how it reads
 * the result.
 */
#include "tw2/ignore/ignore_block.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_project.hpp"
#include "tw2/ignore/suggestions.hpp"
#include "tw2/settings/project_settings.hpp"
#include "vossel/filter/filter_text.hpp"

namespace tw2::ignore {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;
using Paths = std::vector<std::string>;

const IgnoreWriter& git() { return ignore_writer_for(vcs::VcsKind::Git); }
const IgnoreWriter& vossel() { return ignore_writer_for(vcs::VcsKind::Vossel); }

// Reads the ids back through the settings loader. The tests that expect an early stop look for an
// empty optional, which differs from a stored list.
std::optional<std::vector<std::string>> declined_of(const TempProject& p) {
  return settings::load_project_settings(p.at(".tw/project.ini")).declined_ignore_rules;
}

// The inode number tells a file left in place from one replaced by a rename, even when the bytes
// are equal. A failed stat marks the test as failed but does not stop it; the zeroed st then
// yields 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Nothing but the expected files: no temporary file is left behind.
Paths entries_of(const fs::path& folder) {
  Paths out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list. Names with a leading dot are included, so a leftover hidden file shows up as
  // well.
  std::ranges::sort(out);
  return out;
}

TEST(ApplyIgnoreBlock, NewIgnoreFileHoldsJustTheBlock) {
  const struct {
    vcs::VcsKind kind;
    const char* file;
    const char* text;
  } cases[] = {
      {vcs::VcsKind::Git, ".gitignore", "# Added by Tarnwick\n**/Saved/\n# End Added by Tarnwick\n"},
      {vcs::VcsKind::Vossel, ".vosselignore", "# Added by Tarnwick\nSaved/\n# End Added by Tarnwick\n"},
  };
  for (const auto& c : cases) {
    TempProject p;
    // This rule is not tied to the folder of an engine project, so it is written although the
    // temporary project is empty.
    auto r = apply_ignore_block(p.root(), ignore_writer_for(c.kind), Paths{"a.txt"}, Paths{"kestrine-saved"}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(p.read(c.file), c.text);
    EXPECT_EQ(*r, (Paths{"a.txt", c.file}));
    EXPECT_EQ(entries_of(p.root()), (Paths{c.file}));
    struct stat st {};
    ASSERT_EQ(::stat(p.at(c.file).c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // mask of 022 the new file must have mode 0644, not the tighter mode that temporary files
    // usually get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  }
}

TEST(ApplyIgnoreBlock, InsertsBeforeTheEndMarkerAndKeepsTrailingEmptyLines) {
  TempProject p;
  p.write(".gitignore", "build/\n\n# Added by Tarnwick\n**/Saved/\n# End Added by Tarnwick\n\n\n");
  auto r = apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore", "kestrine-saved"}, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(p.read(".gitignore"),
            "build/\n\n# Added by Tarnwick\n**/Saved/\n.DS_Store\n# End Added by Tarnwick\n\n\n");
  EXPECT_EQ(*r, (Paths{".gitignore"}));
}

// A block is extended while just empty lines follow it. Here *.tmp follows, so a second block goes
// to the end of the file. In git the last matching line wins, which makes the position of new
// lines below the user's matter.
TEST(ApplyIgnoreBlock, UserLineAfterTheBlockGetsASecondBlock) {
  TempProject p;
  p.write(".gitignore", "# Added by Tarnwick\n**/Saved/\n# End Added by Tarnwick\n*.tmp\n");
  ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, Paths{"os-thumbsdb"}, {}));
  EXPECT_EQ(p.read(".gitignore"),
            "# Added by Tarnwick\n**/Saved/\n# End Added by Tarnwick\n*.tmp\n\n"
            "# Added by Tarnwick\nThumbs.db\n# End Added by Tarnwick\n");
}

TEST(ApplyIgnoreBlock, LinePresentWithBlanksLeavesTheFileUntouchedButSelectsIt) {
  TempProject p;
  // The second line equals the rule once its blanks are trimmed. The missing final newline must
  // stay missing, since a call with nothing to add does not tidy the file.
  const std::string text = "*.log\n   .DS_Store \t\nout/";
  p.write(".gitignore", text);
  const ino_t before = inode_of(p.at(".gitignore"));
  auto r = apply_ignore_block(p.root(), git(), Paths{"x/.DS_Store", "x/y.png"}, Paths{"os-dsstore"}, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(p.read(".gitignore"), text);
  EXPECT_EQ(inode_of(p.at(".gitignore")), before);
  // The accepted rule takes x/.DS_Store out of the selection even though its line was there
  // before, and .gitignore is listed even though it was not written.
  EXPECT_EQ(*r, (Paths{"x/y.png", ".gitignore"}));
}

TEST(ApplyIgnoreBlock, UnicodeBlanksAroundLinesCountAsWhiteSpace) {
  TempProject p;
  // The no-break space, the ideographic space and the em space are not ASCII blanks. If they were
  // not trimmed, .DS_Store would be added again and the end marker would not be recognised, which
  // would start a second block.
  p.write(".vosselignore", "# Added by Tarnwick\n\u00a0.DS_Store\u3000\n# End Added by Tarnwick\u2003\n");
  ASSERT_TRUE(apply_ignore_block(p.root(), vossel(), {}, Paths{"os-dsstore", "os-thumbsdb"}, {}));
  EXPECT_EQ(p.read(".vosselignore"),
            "# Added by Tarnwick\n\u00a0.DS_Store\u3000\nThumbs.db\n# End Added by Tarnwick\u2003\n");
}

TEST(ApplyIgnoreBlock, ApplyingTheSameAnswersTwiceChangesNothingTheSecondTime) {
  TempProject p;
  p.write("Game.kproject", "");
  p.write(".gitignore", "node_modules/\n");
  const Paths accepted = {"kestrine-saved", "kestrine-intermediate", "dcc-blender-backup"};
  ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, accepted, {}));
  const std::string once = p.read(".gitignore");
  EXPECT_EQ(once,
            "node_modules/\n\n# Added by Tarnwick\n**/Saved/\n**/Intermediate/\n*.blend[0-9]*\n"
            "# End Added by Tarnwick\n");
  // The second call finds the three lines in the block and adds none, but it still returns
  // .gitignore as a file to commit.
  auto again = apply_ignore_block(p.root(), git(), {}, accepted, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(p.read(".gitignore"), once);
  EXPECT_EQ(*again, (Paths{".gitignore"}));
}

// The rule is written once for each folder that holds ProjectSettings/ProjectVersion.txt, with
// that folder as prefix: G gives /G/Library/ and Games/H gives /Games/H/Library/. Z belongs to
// another engine, so it gets no line and Z/Library/d stays selected.
TEST(ApplyIgnoreBlock, AnchoredRulesGetOneLinePerProjectOfTheirEngine) {
  TempProject p;
  p.write("G/ProjectSettings/ProjectVersion.txt", "");
  p.write("Games/H/ProjectSettings/ProjectVersion.txt", "");
  p.write("Z/project.godot", "");
  auto r = apply_ignore_block(p.root(), git(),
                              Paths{"G/Library/a.asset", "G/Assets/b.png", "Games/H/Library/c", "Z/Library/d"},
                              Paths{"unity-library"}, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(p.read(".gitignore"), "# Added by Tarnwick\n/G/Library/\n/Games/H/Library/\n# End Added by Tarnwick\n");
  EXPECT_EQ(*r, (Paths{"G/Assets/b.png", "Z/Library/d", ".gitignore"}));
}

// A folder name is the repository's to choose; one holding a line break must
// not smuggle lines of its own into the ignore file.
TEST(ApplyIgnoreBlock, FolderNameWithALineBreakWritesNoLine) {
  TempProject p;
  p.write("G/ProjectSettings/ProjectVersion.txt", "");
  // Written as it is, this name would give the lines "/x", "!*" and "#/Library/", and the middle
  // one would re-include what earlier lines ignore.
  p.write("x\n!*\n#/ProjectSettings/ProjectVersion.txt", "");
  auto r = apply_ignore_block(p.root(), git(), Paths{"G/Library/a", "x\n!*\n#/Library/b"}, Paths{"unity-library"}, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(p.read(".gitignore"), "# Added by Tarnwick\n/G/Library/\n# End Added by Tarnwick\n");
  // No line covers the folder with the line break, so its file stays in the selection. The healthy
  // project G still gets its line in the same call.
  EXPECT_EQ(*r, (Paths{"x\n!*\n#/Library/b", ".gitignore"}));
}

TEST(ApplyIgnoreBlock, PatternCharactersOfAFolderNameAreWrittenAsThemselves) {
  TempProject p;
  p.write("[ab]/ProjectSettings/ProjectVersion.txt", "");
  ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, Paths{"unity-library"}, {}));
  // Each bracket needs a backslash. Unescaped, /[ab]/Library/ would match the folders a and b and
  // miss the folder really called [ab].
  EXPECT_EQ(p.read(".gitignore"), "# Added by Tarnwick\n/\\[ab\\]/Library/\n# End Added by Tarnwick\n");
  // Git reads the line as that folder, not as a class of letters.
  const std::string root = p.root().string();
  // The test needs a git command on the path. check-ignore works inside a repository, so one is
  // created in the temporary project first.
  ASSERT_EQ(std::system(("git init -q '" + root + "'").c_str()), 0);
  p.write("[ab]/Library/x", "");
  p.write("a/Library/x", "");
  // git check-ignore exits with 0 for an ignored path and with 1 for one that is not, and system
  // returns 0 for exit status 0.
  const auto ignored = [&](const std::string& path) {
    return std::system(("git -C '" + root + "' check-ignore -q '" + path + "'").c_str()) == 0;
  };
  EXPECT_TRUE(ignored("[ab]/Library/x"));
  EXPECT_FALSE(ignored("a/Library/x"));
}

// Whatever line ends the user saved with, git still ignores what the user's
// rules ignored, and the added rule as well.
TEST(ApplyIgnoreBlock, GitKeepsReadingTheUserRulesOfEveryLineEndShape) {
  // New lines take the line end of the file, and CRLF is used for the mixed row too. A lone CR at
  // the end of a CRLF file is half a line end and is completed with LF, not followed by a whole
  // CRLF. In the LF file the same CR belongs to the user's line and stays, while the block uses
  // plain LF.
  const struct {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"CRLF", "*.psd\r\n*.tmp\r\n",
       "*.psd\r\n*.tmp\r\n\r\n# Added by Tarnwick\r\n.DS_Store\r\n# End Added by Tarnwick\r\n"},
      {"CRLF without final newline", "*.psd\r\n*.tmp",
       "*.psd\r\n*.tmp\r\n\r\n# Added by Tarnwick\r\n.DS_Store\r\n# End Added by Tarnwick\r\n"},
      {"CRLF cut after its last CR", "*.psd\r\n*.tmp\r",
       "*.psd\r\n*.tmp\r\n\r\n# Added by Tarnwick\r\n.DS_Store\r\n# End Added by Tarnwick\r\n"},
      {"LF without final newline", "*.psd\n*.tmp",
       "*.psd\n*.tmp\n\n# Added by Tarnwick\n.DS_Store\n# End Added by Tarnwick\n"},
      {"LF with a last line ending in CR", "*.psd\n*.tmp\r",
       "*.psd\n*.tmp\r\n\n# Added by Tarnwick\n.DS_Store\n# End Added by Tarnwick\n"},
      {"mixed", "*.psd\r\n*.tmp\n",
       "*.psd\r\n*.tmp\n\r\n# Added by Tarnwick\r\n.DS_Store\r\n# End Added by Tarnwick\r\n"},
      {"open block cut after its last CR", "*.psd\r\n*.tmp\r\n# Added by Tarnwick\r\n# End Added by Tarnwick\r",
       "*.psd\r\n*.tmp\r\n# Added by Tarnwick\r\n.DS_Store\r\n# End Added by Tarnwick\r\n"},
  };
  for (const auto& c : cases) {
    TempProject p;
    const std::string root = p.root().string();
    ASSERT_EQ(std::system(("git init -q '" + root + "'").c_str()), 0);
    p.write(".gitignore", c.before);
    ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore"}, {})) << c.name;
    EXPECT_EQ(p.read(".gitignore"), c.after) << c.name;
    // The paths do not exist on disk; git judges them by name. With --no-index it goes by the
    // rules alone and leaves the index out of account.
    for (const char* path : {"a.psd", "b.tmp", ".DS_Store"}) {
      EXPECT_EQ(std::system(("git -C '" + root + "' check-ignore -q --no-index '" + path + "'").c_str()), 0)
          << c.name << ": " << path;
    }
  }
}

// The project lies at the root, so its prefix is empty and the line has a single leading slash,
// "/.godot/".
TEST(ApplyIgnoreBlock, AnchoredRuleAtTheProjectRootHasNoPrefix) {
  TempProject p;
  p.write("project.godot", "");
  ASSERT_TRUE(apply_ignore_block(p.root(), vossel(), {}, Paths{"godot-godot"}, {}));
  EXPECT_EQ(p.read(".vosselignore"), "# Added by Tarnwick\n/.godot/\n# End Added by Tarnwick\n");
}

// An anchored rule needs a project folder to hang on. Without one there is no line to write, so no
// empty block appears and the path under Library stays selected although its rule was accepted.
TEST(ApplyIgnoreBlock, AnchoredRuleWithoutItsEngineWritesNothing) {
  TempProject p;
  auto r = apply_ignore_block(p.root(), git(), Paths{"Library/a.asset"}, Paths{"unity-library"}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(p.exists(".gitignore"));
  EXPECT_EQ(*r, (Paths{"Library/a.asset"}));
}

// An id missing from the catalogue is skipped without an error, and so is the empty id. With no
// known id left, the ignore file is not created.
TEST(ApplyIgnoreBlock, UnknownAcceptedIdsAreIgnored) {
  TempProject p;
  auto r = apply_ignore_block(p.root(), git(), Paths{"a"}, Paths{"no-such-rule", ""}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(p.exists(".gitignore"));
  EXPECT_EQ(*r, (Paths{"a"}));
}

TEST(ApplyIgnoreBlock, AcceptedPathsLeaveTheSelection) {
  TempProject p;
  p.write("Game/Game.kproject", "");
  // Matching treats a backslash as a separator and ignores case, so "Game\\SAVED\\x.ini" leaves
  // along with the log file. The Saved folder is found below Game because the rule applies at any
  // depth.
  const Paths selected = {"Game/Saved/Logs/run.log", "Game\\SAVED\\x.ini", "Game/Content/a.uasset", ".gitignore"};
  auto r = apply_ignore_block(p.root(), git(), selected, Paths{"kestrine-saved"}, {});
  ASSERT_TRUE(r.has_value());
  // ".gitignore" was selected already, so it is not added twice.
  EXPECT_EQ(*r, (Paths{"Game/Content/a.uasset", ".gitignore"}));
}

// git's exit status for `path` under the project's ignore files: 0 ignored, 1 not.
int git_check_ignore(const fs::path& root, const std::string& path) {
  // Setting core.ignorecase for this one command keeps the answer independent of the user's and
  // the repository's configuration. The -- makes git take what follows as a path even if it begins
  // with a dash.
  const std::string command =
      "git -C '" + root.string() + "' -c core.ignorecase=false check-ignore -q --no-index -- '" + path + "'";
  // system returns a wait status, not the exit code, so WEXITSTATUS has to unpack it before it can
  // be compared with 1.
  return WEXITSTATUS(std::system(command.c_str()));
}

// A Turkish capital dotted I is no plain I in lower case: git leaves the
// folder "İNTERMEDİATE" out of the rule for "Intermediate/", so its files stay
// selected for the commit.
TEST(ApplyIgnoreBlock, ACapitalDottedIIsNoPlainIForTheRules) {
  // C4 B0 is the UTF-8 form of the dotted capital I. The literal is split before ATE because A is
  // a hex digit and would otherwise extend the \xB0 escape.
  const std::string dotted = "Game/\xC4\xB0NTERMED\xC4\xB0" "ATE/b.obj";
  TempProject p;
  p.write("Game/Game.kproject", "");
  p.write("Game/Intermediate/a.obj", "");
  p.write(dotted, "");
  ASSERT_EQ(std::system(("git init -q '" + p.root().string() + "'").c_str()), 0);
  auto r = apply_ignore_block(p.root(), git(), Paths{"Game/Intermediate/a.obj", dotted}, Paths{"kestrine-intermediate"},
                              {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The selection must agree with git: a file dropped here but not ignored by git would be left
  // out of the commit without any rule to explain it. The two checks below confirm both halves.
  EXPECT_EQ(*r, (Paths{dotted, ".gitignore"}));
  EXPECT_EQ(git_check_ignore(p.root(), "Game/Intermediate/a.obj"), 0);
  EXPECT_EQ(git_check_ignore(p.root(), dotted), 1);
}

// Without accepted rules the selection comes back as given, spellings and
// repeats included; the settings file joins it unless it is there already,
// however it is spelled.
TEST(ApplyIgnoreBlock, WithoutAcceptedRulesTheSelectionStaysAsGiven) {
  // Normalizing would turn "./a.txt" into "a.txt" and "x/../y.txt" into "y.txt", and removing
  // duplicates would drop the second "a.txt"; none of that may happen to the list. "Saved/run.log"
  // stays in the row that declines its rule, because declining removes no path.
  const Paths odd = {"./a.txt", "dir\\b.txt", "a.txt", "a.txt", "x/../y.txt", "Saved/run.log"};
  const struct {
    Paths selected;
    Paths declined;
    Paths expected;
  } cases[] = {
      {odd, {}, odd},
      {{}, {}, {}},
      {odd, {"kestrine-saved"}, [&] { Paths e = odd; e.emplace_back(".tw/project.ini"); return e; }()},
      {{"a.txt", ".tw\\project.ini"}, {"kestrine-saved"}, {"a.txt", ".tw\\project.ini"}},
      {{"./.tw/project.ini"}, {"kestrine-saved"}, {"./.tw/project.ini"}},
      {{".tw/x/../project.ini", "b"}, {"kestrine-saved"}, {".tw/x/../project.ini", "b"}},
  };
  for (const auto& c : cases) {
    TempProject p;
    // Declining a rule writes the settings file, so it is expected in the list, while the ignore
    // file is not created without an accepted rule.
    auto r = apply_ignore_block(p.root(), git(), c.selected, {}, c.declined);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.expected);
    EXPECT_FALSE(fs::exists(p.at(".gitignore")));
  }
}

TEST(ApplyIgnoreBlock, CrlfFileKeepsItsLinesAndEndings) {
  TempProject p;
  p.write(".gitignore", "# mine\r\n*.bak\r\n");
  ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, Paths{"dcc-c4d-gi"}, {}));
  EXPECT_EQ(p.read(".gitignore"), "# mine\r\n*.bak\r\n\r\n# Added by Tarnwick\r\n*.gi\r\n# End Added by Tarnwick\r\n");
  // "*.gi" is found although its line ends in CR LF, so the CR is no part of the compared text.
  // Only "*.gi2" is added, in front of the end marker and with the file's own line end.
  ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, Paths{"dcc-c4d-gi2", "dcc-c4d-gi"}, {}));
  EXPECT_EQ(p.read(".gitignore"),
            "# mine\r\n*.bak\r\n\r\n# Added by Tarnwick\r\n*.gi\r\n*.gi2\r\n# End Added by Tarnwick\r\n");
}

// The last user line is ended first and the empty line comes after it; without the first newline
// "*.exr" would run into what follows.
TEST(ApplyIgnoreBlock, UserFileWithoutFinalNewline) {
  TempProject p;
  p.write(".vosselignore", "renders/\n*.exr");
  ASSERT_TRUE(apply_ignore_block(p.root(), vossel(), {}, Paths{"kestrine-build"}, {}));
  EXPECT_EQ(p.read(".vosselignore"), "renders/\n*.exr\n\n# Added by Tarnwick\nBuild/\n# End Added by Tarnwick\n");
}

TEST(ApplyIgnoreBlock, VosselConflictStopsBeforeAnyWrite) {
  TempProject p;
  const std::string text = "Saved/\n!**/*.txt\n!**/Saved/keep.txt\n";
  p.write(".vosselignore", text);
  // A declined id is passed along to show that the conflict check comes before the settings are
  // touched as well as before the ignore file is written.
  auto r = apply_ignore_block(p.root(), vossel(), Paths{"a"}, Paths{"os-dsstore"}, Paths{"unity-temp"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IgnoreError::Kind::Conflict);
  EXPECT_EQ(r.error().line, "!**/Saved/keep.txt");
  EXPECT_EQ(r.error().line_number, 3u);
  EXPECT_NE(r.error().message().find("!**/Saved/keep.txt"), std::string::npos);
  EXPECT_EQ(p.read(".vosselignore"), text);
  EXPECT_FALSE(p.exists(".tw/project.ini"));  // the declined id is not stored either

  // The same lines in a .gitignore are no conflict.
  p.write(".gitignore", text);
  // The conflict depends on the writer, not on the text: the git writer accepts the same three
  // lines and appends its block.
  auto g = apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore"}, {});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(p.read(".gitignore"), text + "\n# Added by Tarnwick\n.DS_Store\n# End Added by Tarnwick\n");
}

TEST(ApplyIgnoreBlock, UnreadableIgnoreFileIsNeverRewritten) {
  TempProject p;
  p.mkdir(".gitignore");  // a folder where the file should be
  // The path exists but cannot be read as a file. Treating that like a missing file would lead to
  // an attempt to write a new one in its place, so it is an error of its own kind, and the
  // declined id is not stored.
  auto r = apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore"}, Paths{"unity-temp"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IgnoreError::Kind::ReadIgnoreFile);
  EXPECT_EQ(r.error().path, p.at(".gitignore"));
  EXPECT_TRUE(fs::is_directory(p.at(".gitignore")));
  EXPECT_FALSE(declined_of(p).has_value());
}

TEST(ApplyIgnoreBlock, DecliningTwiceKeepsOneEntryAndTheRuleIsNoLongerSuggested) {
  TempProject p;
  p.write("ProjectSettings/ProjectVersion.txt", "");
  const std::vector<IgnoreCandidate> candidates = {{"Temp/a", 1}};
  // The rule has to be suggested while nothing is declined; otherwise the empty result at the end
  // of the test would prove nothing.
  ASSERT_EQ(suggest_ignore_rules(p.root(), candidates, {}).size(), 1u);
  // The second round finds the id stored already. It still returns the settings file, just as a
  // repeated accept returns the ignore file.
  for (int commit = 0; commit < 2; ++commit) {
    auto r = apply_ignore_block(p.root(), git(), Paths{"Temp/a"}, {}, Paths{"unity-temp"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, (Paths{"Temp/a", ".tw/project.ini"}));
  }
  EXPECT_EQ(declined_of(p), (std::vector<std::string>{"unity-temp"}));
  EXPECT_FALSE(p.exists(".gitignore"));
  const auto declined = declined_of(p).value();
  EXPECT_TRUE(suggest_ignore_rules(p.root(), candidates, declined).empty());
}

TEST(ApplyIgnoreBlock, DeclinedIdsKeepOrderAndOtherKeysWithoutDuplicates) {
  TempProject p;
  p.write(".tw/project.ini", "; team settings\n[git]\ndefault_branch = main\n[ignore]\ndeclined = kestrine-saved\n");
  // The first id is stored already, the padded " os-dsstore " is trimmed and equals the one after
  // it, and the empty id is dropped. Five ids given therefore leave three stored, with the old one
  // still first.
  auto r = apply_ignore_block(p.root(), git(), {}, {},
                              Paths{"kestrine-saved", "kestrine-build", " os-dsstore ", "os-dsstore", ""});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(declined_of(p), (std::vector<std::string>{"kestrine-saved", "kestrine-build", "os-dsstore"}));
  const auto s = settings::load_project_settings(p.at(".tw/project.ini"));
  EXPECT_EQ(s.default_branch, "main");
  // The loader does not hand out comments, so the text of the file is searched to show that saving
  // edits the file instead of writing it anew from the known keys.
  EXPECT_NE(p.read(".tw/project.ini").find("; team settings"), std::string::npos);
}

TEST(ApplyIgnoreBlock, AcceptAndDeclineTogether) {
  TempProject p;
  p.write("Game.kproject", "");
  auto r = apply_ignore_block(p.root(), git(), Paths{"Saved/a", "Binaries/b.dll", "c.txt"}, Paths{"kestrine-saved"},
                              Paths{"kestrine-binaries"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Only the accepted rule removes its path; Binaries/b.dll stays because its rule was declined.
  // The remaining paths keep their order, then the ignore file follows and the settings file comes
  // last.
  EXPECT_EQ(*r, (Paths{"Binaries/b.dll", "c.txt", ".gitignore", ".tw/project.ini"}));
  EXPECT_EQ(declined_of(p), (std::vector<std::string>{"kestrine-binaries"}));
  EXPECT_EQ(p.read(".gitignore"), "# Added by Tarnwick\n**/Saved/\n# End Added by Tarnwick\n");
}

TEST(ApplyIgnoreBlock, SettingsFolderThatCannotBeCreated) {
  TempProject p;
  // A plain file holds the name of the settings folder, so the folder cannot be made.
  p.write(".tw", "a file, not a folder");
  auto r = apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore"}, Paths{"unity-temp"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IgnoreError::Kind::CreateSettingsFolder);
  // The folder is created before the ignore file is written, so this failure leaves the project as
  // it was.
  EXPECT_FALSE(p.exists(".gitignore"));
  EXPECT_FALSE(r.error().message().empty());
}

// A project folder moved or deleted while the project is open stays gone.
TEST(ApplyIgnoreBlock, AMissingProjectFolderIsNotBroughtBack) {
  TempProject p;
  const fs::path gone = p.at("moved-away");
  auto r = apply_ignore_block(gone, git(), {}, {}, Paths{"unity-temp"});
  ASSERT_FALSE(r.has_value());
  // Creating .tw together with its missing parents would bring the project folder back, so the
  // missing parent has to be an error.
  EXPECT_EQ(r.error().kind, IgnoreError::Kind::CreateSettingsFolder);
  EXPECT_FALSE(fs::exists(gone));
}

TEST(ApplyIgnoreBlock, SettingsSaveFailureNamesTheIgnoreFileAlreadyWritten) {
  TempProject p;
  // The settings folder exists this time, so the call gets past that step and writes the ignore
  // file. The failure comes at the last step, when project.ini turns out to be a folder.
  p.mkdir(".tw/project.ini");  // unreadable as a file
  auto r = apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore"}, Paths{"unity-temp"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IgnoreError::Kind::SaveSettings);
  EXPECT_EQ(r.error().path, p.at(".tw/project.ini"));
  // The ignore file is not rolled back. The error lists it so that the caller can tell which files
  // did change although the call failed.
  EXPECT_EQ(r.error().changed_files, (Paths{".gitignore"}));
  ASSERT_TRUE(r.error().settings_error.has_value());
  EXPECT_EQ(p.read(".gitignore"), "# Added by Tarnwick\n.DS_Store\n# End Added by Tarnwick\n");
  EXPECT_TRUE(fs::is_directory(p.at(".tw/project.ini")));
}

TEST(ApplyIgnoreBlock, ExistingFileKeepsItsPermissionBits) {
  TempProject p;
  p.write(".gitignore", "a\n");
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
  // file that did not take over the old mode would be noticed there.
  fs::permissions(p.at(".gitignore"), fs::perms(0640));
  ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore"}, {}));
  EXPECT_EQ(fs::status(p.at(".gitignore")).permissions(), fs::perms(0640));
  EXPECT_EQ(entries_of(p.root()), (Paths{".gitignore"}));
}

TEST(ApplyIgnoreBlock, SymbolicLinkIsFollowed) {
  TempProject p;
  p.write("shared/ignore.txt", "a\n");
  // The relative target is resolved from the folder of the link, which is the project root, so
  // this link stays inside the project.
  fs::create_symlink("shared/ignore.txt", p.at(".gitignore"));
  ASSERT_TRUE(apply_ignore_block(p.root(), git(), {}, Paths{"os-dsstore"}, {}));
  // The new text has to reach the target. Renaming a new file over the link itself would turn
  // .gitignore into a plain file and leave the shared file without the rule.
  EXPECT_TRUE(fs::is_symlink(p.at(".gitignore")));
  EXPECT_EQ(p.read("shared/ignore.txt"), "a\n\n# Added by Tarnwick\n.DS_Store\n# End Added by Tarnwick\n");
}

// A committed link must not lead the program's writes out of the project.
TEST(ApplyIgnoreBlock, ALinkLeadingOutsideTheProjectIsRefusedBeforeAnyWrite) {
  // A second temporary project serves as the place outside, so its files can be checked after all
  // rows have run.
  TempProject outside;
  outside.write("home/.bashrc", "export A=1\n");
  outside.mkdir("elsewhere");
  struct Case {
    const char* name;
    const char* link;      // made at this place of the project
    // In the dangling row the target does not exist. An existence check that follows links would
    // report no ignore file there, and a plain write through the link would create home/new, so
    // the link itself has to be examined.
    fs::path target;
    Paths accepted, declined;
    const char* refused;   // the file named by the error
  };
  const Case cases[] = {
      {"ignore file", ".gitignore", outside.at("home/.bashrc"), {"os-dsstore"}, {}, ".gitignore"},
      {"dangling ignore file", ".gitignore", outside.at("home/new"), {"os-dsstore"}, {}, ".gitignore"},
      {"settings folder", ".tw", outside.at("elsewhere"), {"os-dsstore"}, {"unity-library"}, ".tw/project.ini"},
  };
  for (const Case& c : cases) {
    TempProject p;
    fs::create_symlink(c.target, p.at(c.link));
    auto r = apply_ignore_block(p.root(), git(), {}, c.accepted, c.declined);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, IgnoreError::Kind::LinkOutsideProject) << c.name;
    EXPECT_EQ(r.error().path, p.at(c.refused)) << c.name;
    EXPECT_EQ(r.error().message(),
              p.at(c.refused).string() + " leads outside the project through a symbolic link; nothing was written");
    // In the first two rows .gitignore is the link itself, which may stay. In the settings row it
    // must not exist at all: the ignore file is harmless there, but the bad .tw link has to be
    // found before it is written.
    EXPECT_FALSE(fs::exists(p.at(".gitignore")) && !fs::is_symlink(p.at(".gitignore"))) << c.name;
  }
  EXPECT_EQ(outside.read("home/.bashrc"), "export A=1\n");
  EXPECT_FALSE(fs::exists(outside.at("home/new")));
  EXPECT_TRUE(fs::is_empty(outside.at("elsewhere")));
}

TEST(ApplyIgnoreBlock, ProjectFolderWithTrailingSlash) {
  TempProject p;
  // Returned names are relative to the project folder, and the extra slash must not end up in them
  // or make the file look as if it lay outside.
  auto r = apply_ignore_block(p.root().string() + "/", git(), {}, Paths{"os-dsstore"}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Paths{".gitignore"}));
}

TEST(ApplyIgnoreBlock, NothingAcceptedOrDeclinedTouchesNothing) {
  TempProject p;
  auto r = apply_ignore_block(p.root(), git(), Paths{"a", "b"}, {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Paths{"a", "b"}));
  // The empty folder shows that neither an ignore file with an empty block nor a .tw folder is
  // created when there is nothing to record.
  EXPECT_TRUE(entries_of(p.root()).empty());
}

// ASCII text as UTF-16 in the given order, with its mark: enough for these
// files, and independent of the code under test.
std::string utf16_of(std::string_view ascii, bool big_endian) {
  // The byte order mark comes first, then two bytes per character: "*" is 2A 00 in little endian
  // and 00 2A in big endian. The zero bytes are appended as single chars, since a string literal
  // would end at them.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : ascii) {
    out += big_endian ? '\0' : c;
    out += big_endian ? c : '\0';
  }
  return out;
}

TEST(ApplyIgnoreBlock, KeepsTheEncodingAndLineEndOfTheFile) {
  // The leading line end is the empty line between the user's lines and the block. A row whose
  // text lacks its last line end adds that one separately.
  const std::string block = "\n# Added by Tarnwick\n.DS_Store\n# End Added by Tarnwick\n";
  const std::string crlf_block = "\r\n# Added by Tarnwick\r\n.DS_Store\r\n# End Added by Tarnwick\r\n";
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"UTF-8", "*.tmp\n", "*.tmp\n" + block},
      {"UTF-8 CRLF", "*.tmp\r\n", "*.tmp\r\n" + crlf_block},
      {"UTF-8 with mark", "\xEF\xBB\xBF*.tmp\n", "\xEF\xBB\xBF*.tmp\n" + block},
      {"UTF-16 LE", utf16_of("*.tmp\n", false), utf16_of("*.tmp\n" + block, false)},
      {"UTF-16 BE", utf16_of("*.tmp\n", true), utf16_of("*.tmp\n" + block, true)},
      {"UTF-16 LE CRLF", utf16_of("*.tmp\r\n", false), utf16_of("*.tmp\r\n" + crlf_block, false)},
      {"UTF-16 BE no last line end", utf16_of("*.tmp", true), utf16_of("*.tmp\n" + block, true)},
  };
  for (const auto& c : cases) {
    for (const IgnoreWriter* writer : {&git(), &vossel()}) {
      TempProject p;
      // The writers are told apart by address, which relies on ignore_writer_for returning the
      // same object for the same kind.
      const std::string file = writer == &git() ? ".gitignore" : ".vosselignore";
      p.write(file, c.before);
      auto r = apply_ignore_block(p.root(), *writer, {}, Paths{"os-dsstore"}, {});
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      const std::string bytes = p.read(file);
      // The whole file is compared as bytes, so a doubled mark, a change of byte order or new
      // lines appended in another encoding would all show.
      EXPECT_EQ(bytes, c.after) << c.name << " " << file;
      // The engine still reads every line, the user's and the new ones.
      auto text = vossel::filter::decode_filter_text(bytes);
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error();
      EXPECT_NE(text->find("*.tmp"), std::string::npos) << c.name;
      // The newline in the search text shows that the rule begins a line of its own. It fits CRLF
      // files as well, because LF is the last character of their line end.
      EXPECT_NE(text->find("\n.DS_Store"), std::string::npos) << c.name;
    }
  }
}

// The mark stands directly before the rule on the first line. If it counted as text, the line
// would not equal ".DS_Store" and the rule would be added a second time.
TEST(ApplyIgnoreBlock, RuleLineBehindAMarkCountsAsPresent) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"UTF-8 with mark", "\xEF\xBB\xBF.DS_Store\n"},
      {"UTF-16 LE", utf16_of(".DS_Store\n", false)},
      {"UTF-16 BE", utf16_of(".DS_Store\r\n", true)},
  };
  for (const auto& c : cases) {
    TempProject p;
    p.write(".vosselignore", c.text);
    auto r = apply_ignore_block(p.root(), vossel(), {}, Paths{"os-dsstore"}, {});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(p.read(".vosselignore"), c.text) << c.name;
    EXPECT_EQ(*r, (Paths{".vosselignore"})) << c.name;
  }
}

TEST(ApplyIgnoreBlock, ConflictIsFoundInAUtf16File) {
  for (const bool big_endian : {false, true}) {
    TempProject p;
    // The lines are counted in the decoded text, so the third one is reported as 3 in either byte
    // order. The reported line comes without its CR.
    const std::string text = utf16_of("Saved/\r\n*.tmp\r\n!**/a/b\r\n", big_endian);
    p.write(".vosselignore", text);
    auto r = apply_ignore_block(p.root(), vossel(), {}, Paths{"os-dsstore"}, {});
    ASSERT_FALSE(r.has_value()) << big_endian;
    EXPECT_EQ(r.error().kind, IgnoreError::Kind::Conflict);
    EXPECT_EQ(r.error().line, "!**/a/b");
    EXPECT_EQ(r.error().line_number, 3u);
    EXPECT_EQ(p.read(".vosselignore"), text);
  }
}

TEST(ApplyIgnoreBlock, DamagedUtf16FileIsLeftAsItIs) {
  // The first text has 15 bytes: 2 for the mark, 12 for six characters and one left over. The
  // second is built with an explicit length because it contains zero bytes, at which a plain C
  // string would end.
  const std::string cases[] = {
      utf16_of("*.tmp\n", false) + "x",               // ends mid code unit
      std::string("\xFE\xFF\xDC\x00\x00\n", 6),        // unpaired low surrogate
  };
  for (const std::string& text : cases) {
    TempProject p;
    p.write(".vosselignore", text);
    auto r = apply_ignore_block(p.root(), vossel(), {}, Paths{"os-dsstore"}, Paths{"unity-temp"});
    ASSERT_FALSE(r.has_value());
    // Text that cannot be decoded is handled like a file that cannot be read: the call stops
    // before any write, so the bytes stay the same and the declined id is not stored.
    EXPECT_EQ(r.error().kind, IgnoreError::Kind::ReadIgnoreFile);
    EXPECT_EQ(r.error().path, p.at(".vosselignore"));
    EXPECT_EQ(p.read(".vosselignore"), text);
    EXPECT_FALSE(declined_of(p).has_value());
  }
}

}  // namespace
}  // namespace tw2::ignore
