/*
 * Checks that unmerged entries are read correctly from the NUL-separated output of git's porcelain
 * v2 status. Hand-written records cover the state codes and the input to skip; real merges and a
 * rename then show that git's own output is understood. u_record builds the text of one unmerged
 * record, and the rename test uses the same text as a file name to tempt the parser.
 */
#include "tw2/git/unmerged.hpp"

#include <algorithm>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

using UK = UnmergedKind;

// Ten space-separated fields come before the path: the "u", the state, the submodule field, four
// modes and three ids. The caller adds the closing NUL.
std::string u_record(std::string_view xy, std::string_view path) {
  return "u " + std::string(xy) + " N... 100644 100644 100644 100644 " + std::string(40, 'a') + " " +
         std::string(40, 'b') + " " + std::string(40, 'c') + " " + std::string(path);
}

TEST(ParseUnmergedEntries, StatesAndSkippedRecords) {
  struct Case {
    std::string xy;
    UK kind;
  };
  // Codes other than AA, DU and UD are expected as BothModified, even the incomplete "U".
  const std::vector<Case> cases = {{"UU", UK::BothModified}, {"AA", UK::BothAdded},     {"DU", UK::DeletedByUs},
                                   {"UD", UK::DeletedByThem}, {"AU", UK::BothModified}, {"UA", UK::BothModified},
                                   {"DD", UK::BothModified},  {"U", UK::BothModified}};
  std::string output = "# branch.oid x";
  // Appending the literal "\0" would add nothing, since a C string ends at its first NUL.
  output.push_back('\0');
  output += "1 .M N... 100644 100644 100644 " + std::string(40, 'a') + " " + std::string(40, 'a') + " u x y";
  output.push_back('\0');
  output += "? u x";
  output.push_back('\0');
  for (const Case& c : cases) {
    // The path runs to the NUL, so its leading and trailing spaces must survive.
    output += u_record(c.xy, " lead and trail  ");
    output.push_back('\0');
  }
  // "short" takes the place of the third id, which leaves no path, so the record is skipped.
  output += "u UU N... 100644 100644 100644 100644 a b short";
  output.push_back('\0');
  output += u_record("UU", "");  // ten fields, but no path to name
  output.push_back('\0');
  const auto entries = parse_unmerged_entries(output);
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(entries[i], (UnmergedEntry{" lead and trail  ", cases[i].kind})) << cases[i].xy;
  }
  EXPECT_TRUE(parse_unmerged_entries("").empty());
}

TEST(ParseUnmergedEntries, RealConflictsOfEachKind) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  for (const char* f : {"both mod.txt", "deleted by us.txt", "deleted by them.txt"}) write_file(repo / f, "base\n");
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "theirs"});
  write_file(repo / "both mod.txt", "theirs\n");
  write_file(repo / "both added.txt", "theirs\n");
  // The side that keeps the file must also change it; otherwise the merge would accept the other
  // side's deletion without a conflict.
  write_file(repo / "deleted by us.txt", "theirs\n");
  fs::remove(repo / "deleted by them.txt");
  commit_all(repo, "theirs");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "both mod.txt", "ours\n");
  write_file(repo / "both added.txt", "ours\n");
  fs::remove(repo / "deleted by us.txt");
  write_file(repo / "deleted by them.txt", "ours\n");
  commit_all(repo, "ours");
  // git exits with an error when a merge stops on conflicts, so git_run is used here; git_ok would
  // fail the test.
  EXPECT_FALSE(git_run(repo, {"merge", "theirs"}));
  auto entries = parse_unmerged_entries(git_ok(repo, {"status", "--porcelain=v2", "-z"}));
  // Sorting makes the comparison independent of the order in which git reports the paths.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(entries, (std::vector<UnmergedEntry>{{"both added.txt", UK::BothAdded},
                                                 {"both mod.txt", UK::BothModified},
                                                 {"deleted by them.txt", UK::DeletedByThem},
                                                 {"deleted by us.txt", UK::DeletedByUs}}));
}

// With -z, git writes the old path of a rename as a NUL-terminated string of its own after the
// record. A parser that took each string for a record would report a conflict in "victim".
TEST(ParseUnmergedEntries, RenameSourceNamedLikeARecordIsNoEntry) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // The text has no slash and is 167 bytes long, so it works as a single file name under the usual
  // limit of 255.
  const std::string lookalike = u_record("UU", "victim");
  write_file(repo / lookalike, "content that git can match\n");
  commit_all(repo, "base");
  git_ok(repo, {"mv", lookalike, "moved"});
  const std::string status = git_ok(repo, {"status", "--porcelain=v2", "-z"});
  // Confirms the premise: without the old path in the output, an empty result would prove nothing.
  ASSERT_NE(status.find(std::string(1, '\0') + lookalike), std::string::npos) << "git reports the rename with its source";
  EXPECT_TRUE(parse_unmerged_entries(status).empty());
}

}  // namespace
}  // namespace tw2::git::test
