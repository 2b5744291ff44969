/*
 * Checks the code that turns git's output and ref files into values: binary detection, numstat,
 * ls-tree, batch objects, log records, quoted paths and ref lookup. Hand-written strings cover
 * malformed and borderline input, while tests on temporary repositories confirm that real git
 * prints what the parsers expect. The line parsers share one habit: a line they cannot read is
 * skipped and the rest still counts. The ref lookups of a test pass one RefLookupContext from call
 * to call, so their order matters: a later lookup must notice files changed after an earlier one.
 */
#include <re2/re2.h>

#include "test_support.hpp"
#include "tw2/git/binary_detector.hpp"
#include "tw2/git/log_parser.hpp"
#include "tw2/git/object_batch.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/ref_files.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Three questions are kept apart here: the extension alone, the content under a given path, and
// the two combined in is_binary_file.
TEST(BinaryDetector, Rules) {
  EXPECT_TRUE(is_binary_extension("model.FBX"));
  EXPECT_TRUE(is_binary_extension("project.spine"));
  // A .spine file counts as binary by extension and in the combined answer, yet
  // content_looks_binary goes by its text. For .fbx the same function answers true even on empty
  // content, as the next test shows.
  EXPECT_FALSE(content_looks_binary("project.spine", "text"));
  EXPECT_TRUE(is_binary_file("project.spine", "text"));
  // A leading dot starts a hidden name, not an extension.
  EXPECT_FALSE(is_binary_extension(".gitignore"));
  EXPECT_FALSE(is_binary_extension("readme"));
  // The UTF-16 byte order mark explains the NUL bytes, so this is text. The literal is split
  // because a hex escape would otherwise swallow the "a" that follows.
  EXPECT_FALSE(is_binary_file("notes.txt", "\xFF\xFE" "a\0b\0"s));
  // A known binary extension wins over a byte order mark.
  EXPECT_TRUE(is_binary_file("image.png", "\xFE\xFF" "abc"));
  // Only the first 8192 bytes are searched for NUL: one at offset 8191 is found, one at offset
  // 8192 is not.
  std::string content(8192, 'a');
  content[8191] = '\0';
  EXPECT_TRUE(is_binary_file("readme", content));
  content[8191] = 'a';
  content += '\0';
  EXPECT_FALSE(is_binary_file("readme", content));
  EXPECT_FALSE(is_binary_file("a.txt", ""));
  // A byte that is not valid UTF-8 does not make a file binary; a NUL does.
  EXPECT_FALSE(is_binary_file("a.txt", "\xFF"));
  // An extension that is not UTF-8 decides nothing, so the content does.
  EXPECT_TRUE(is_binary_file("x.\xFF", "a\0"s));
  EXPECT_FALSE(is_binary_file("x.\xFF", "abc"));
}

// Trailing slashes and "/." parts are dropped before the last component is examined. A component
// that is "." or ".." or only starts with a dot has no extension, and one in a parent folder, as
// in art.zip/model, does not count.
TEST(BinaryDetector, ExtensionOfTheLastComponent) {
  const std::pair<const char*, bool> cases[] = {
      {"art/model.fbx/", true}, {"art/model.fbx//", true}, {"art/model.fbx/.", true}, {"a/b.PNG/./", true},
      {"art/.png/", false},     {"/.", false},             {".", false},              {"a.png/..", false},
      {"/", false},             {"art.zip/model", false},
  };
  for (const auto& [path, binary] : cases) {
    EXPECT_EQ(is_binary_extension(path), binary) << path;
    // Empty content leaves the path as the only thing to decide by.
    EXPECT_EQ(content_looks_binary(path, ""), binary) << path;
  }
  // Kept out of the table because content_looks_binary gives another answer for .spine.
  EXPECT_TRUE(is_binary_extension("scenes/boss.spine/"));
}

TEST(NumstatParser, HandWritten) {
  const auto entries = parse_git_diff_numstat(
      "3\t1\tsrc/a.cpp\n-\t-\tart/b.psd\n0\t0\tdir/{old => new}/f.txt\n1\t2\told.txt => new.txt\n"
      "5\t5\tdir/{sub => }/g.txt\n7\tonly-two-fields\n\n4\t0\t\"quoted\\303\\251.txt\"\r\n");
  // Eight lines go in; the empty one and the one with only two fields are skipped.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].path, "src/a.cpp");
  EXPECT_EQ(entries[0].additions, 3u);
  EXPECT_EQ(entries[0].deletions, 1u);
  EXPECT_FALSE(entries[0].is_binary);
  // Git prints "-" for both counts of a binary file; they become 0, and is_binary tells this apart
  // from a real 0.
  EXPECT_EQ(entries[1].additions, 0u);
  EXPECT_TRUE(entries[1].is_binary);
  // Of a rename only the new path is kept: the braces are replaced by their right-hand side.
  EXPECT_EQ(entries[2].path, "dir/new/f.txt");
  EXPECT_EQ(entries[3].path, "new.txt");
  // An empty right-hand side would leave "dir//g.txt"; the doubled slash has to be collapsed.
  EXPECT_EQ(entries[4].path, "dir/g.txt");
  // This parser does not unquote paths; it only drops the carriage return at the line's end.
  EXPECT_EQ(entries[5].path, "\"quoted\\303\\251.txt\"");
  // Numstat lines carry no kind of change, so Modified is the default.
  EXPECT_EQ(entries[5].status, CommitFileChange::Status::Modified);
}

TEST(BatchCheckAndTreeParsers, HandWritten) {
  // A repeated id keeps its last size (13, not 12), "+34" is read as 34, and lines with "missing"
  // or a negative size are dropped.
  const auto sizes = parse_batch_check_sizes("aaa blob 12\nbbb tree +34\nccc missing\naaa blob 13\nddd blob -1\n");
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes.at("aaa"), 13u);
  EXPECT_EQ(sizes.at("bbb"), 34u);

  const auto tree = parse_ls_tree_long(
      "040000 tree 1234abcd       -\tassets/ui\n100755 blob 00ff    2048\tbin/run\n120000 blob ab 6\tlink\n"
      "160000 commit cd -\tvendor/lib\n100644 blob ef\tno-size-column\n100644 blob 12 10\tx y.txt\n");
  // Six lines give five entries: the one without a size column is refused in the long format.
  ASSERT_EQ(tree.size(), 5u);
  // "-" in the size column becomes no size, and the name is the last component of the path.
  EXPECT_EQ(tree[0], (TreeEntry{"ui", "assets/ui", "1234abcd", std::nullopt, TreeEntryKind::Directory}));
  EXPECT_EQ(tree[1], (TreeEntry{"run", "bin/run", "00ff", 2048, TreeEntryKind::File}));
  // A symlink has the type "blob" just like a file; the mode 120000 is what sets it apart.
  EXPECT_EQ(tree[2].kind, TreeEntryKind::Symlink);
  EXPECT_EQ(tree[3].kind, TreeEntryKind::Submodule);
  EXPECT_EQ(tree[4].name, "x y.txt");
  // The hand-written reader accepts exactly the lines the documented pattern does.
  for (const char* line : {"100644 blob ab 12\tp", "100644 blob ab\t\t-\tp", "100644 blob AB 1\tp", "1 x a 1-2\tp q",
                           "100644 blob ab 12\t", "100644  blob ab 1\tp", "100644 blob ab 12 \tp", "x blob ab 1\tp",
                           "100644 blob ab 1\t\tp", "100644 blob ab\v7\tp\r"}) {
    // The expected answer is not written out for each line but taken from the pattern, so parser
    // and pattern cannot drift apart unnoticed on these lines.
    const bool matched = re2::RE2::FullMatch(line, ls_tree_line_pattern());
    EXPECT_EQ(parse_ls_tree_long(line).size(), matched ? 1u : 0u) << debug_quote(line);
  }

  // Without "-l" the same records arrive with no size column, and no size.
  const struct {
    const char* line;
    // Empty where the line must be refused. In accepted lines the first tab ends the columns, so
    // further tabs belong to the name, as in "x y\tz".
    std::optional<TreeEntry> entry;
  } short_cases[] = {
      {"100644 blob 00ff\tbin/run", TreeEntry{"run", "bin/run", "00ff", std::nullopt, TreeEntryKind::File}},
      {"040000 tree 12ab\tassets/ui", TreeEntry{"ui", "assets/ui", "12ab", std::nullopt, TreeEntryKind::Directory}},
      {"120000 blob ab\tlink", TreeEntry{"link", "link", "ab", std::nullopt, TreeEntryKind::Symlink}},
      {"160000 commit cd\tvendor/lib", TreeEntry{"lib", "vendor/lib", "cd", std::nullopt, TreeEntryKind::Submodule}},
      {"100644 blob ab\tx y\tz", TreeEntry{"x y\tz", "x y\tz", "ab", std::nullopt, TreeEntryKind::File}},
      {"100644 blob ab 12\tp", std::nullopt},  // a size column is not a name
      {"100644 blob ab\t", std::nullopt},
      {"100644 blob AB\tp", std::nullopt},
      {"100644 blob \tp", std::nullopt},
      {"100644  blob ab\tp", std::nullopt},
      {"100644 blob ab", std::nullopt},
      {"blob ab\tp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : short_cases) EXPECT_EQ(parse_ls_tree_line(c.line), c.entry) << debug_quote(c.line);

  // The pair holds the path first and the commit second, the reverse of their order in the line.
  // Other object types and a line without a path are refused.
  EXPECT_EQ(parse_gitlink_line("160000 commit abc123\tlibs/core"), (std::pair<std::string, std::string>{"libs/core", "abc123"}));
  EXPECT_FALSE(parse_gitlink_line("100644 blob abc123\tfile"));
  EXPECT_FALSE(parse_gitlink_line("160000 commit abc123"));

  using AB = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
  // Ahead comes first, behind second. A side that git does not mention stays empty instead of
  // becoming 0.
  EXPECT_EQ(parse_ahead_behind("[ahead 1, behind 2]"), AB(1, 2));
  EXPECT_EQ(parse_ahead_behind("[behind 5]"), AB(std::nullopt, 5));
  EXPECT_EQ(parse_ahead_behind("[ahead 3]"), AB(3, std::nullopt));

  const fs::path paths[] = {"a\\b.png", "c\nd", "e", "caf\xe9/\xff.png"};
  // Backslashes become slashes. "c\nd" is left out because a list with one path per line cannot
  // carry a line feed.
  EXPECT_EQ(pathspec_lines(paths), (std::vector<std::string>{"a/b.png", "e", "caf\xe9/\xff.png"}))
      << "a name that is not UTF-8 keeps its bytes, or it names no file";
  const std::vector<std::string> texts{"/a/b/", "///", "name"};
  // Slashes are trimmed at both ends, and "///", of which nothing remains, is dropped.
  EXPECT_EQ(trimmed_nonempty_paths(texts), (std::vector<std::string>{"a/b", "name"}));
}

// One record as "git cat-file --batch" prints it: header, content, line feed. The size comes from
// the view's length, so NUL bytes in the content are counted.
std::string batch_record(std::string_view id, std::string_view content) {
  return std::string(id) + " blob " + std::to_string(content.size()) + "\n" + std::string(content) + "\n";
}

TEST(ObjectBatch, ObjectsInOrderUntilOneIsCutOff) {
  // The "missing" line and the bad header have no content after them, so reading goes on with the
  // next line. The last header promises 99 bytes but 5 follow, so that object is not returned.
  const std::string out = batch_record("a", "abc") + "b missing\nbad header\n" + batch_record("c", "x\0y"s) +
                          "d blob 99\nshort";
  EXPECT_EQ(parse_cat_file_batch(out), (std::vector<BatchObject>{{"a", "abc"}, {"c", "x\0y"sv}}));
  // All 3 promised bytes are there; only the closing line feed is missing, which does not cost the
  // object.
  EXPECT_EQ(parse_cat_file_batch("a blob 3\nabc"), (std::vector<BatchObject>{{"a", "abc"}}));
  EXPECT_TRUE(parse_cat_file_batch("").empty());
}

TEST(ObjectBatch, LfsPointerSizesTakeTheFirstSizeLineTrimmed) {
  // A pointer with a valid marker and id, in which the size lines are the variable part.
  auto pointer = [](std::string_view size_lines) {
    return std::string(kLfsPointerMarker) + "\noid sha256:" + std::string(64, 'a') + "\n" + std::string(size_lines) +
           "\n";
  };
  const struct {
    std::string content;
    // Empty where no size may be reported. The first size line decides, so "size x" is not rescued
    // by a later "size 5". Blanks, a plus sign and a carriage return around the number are
    // tolerated, trailing letters are not. The marker must open the content, and a pointer that is
    // not valid UTF-8 gives nothing.
    std::optional<std::uint64_t> size;
  } cases[] = {
      {pointer("size 52428800"), 52428800},
      {pointer("size 12 "), 12},
      {pointer("size  +42\r"), 42},
      {pointer("size x\nsize 5"), std::nullopt},
      {pointer("size 12x"), std::nullopt},
      {pointer("ext-0-foo sha256:00"), std::nullopt},
      {"just text\n" + pointer("size 5"), std::nullopt},
      {std::string(kLfsPointerMarker) + "\n\xFF\nsize 9\n", std::nullopt},
  };
  std::string out = "missing-one missing\n";
  std::vector<LfsPointerSize> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "o" + std::to_string(i);
    out += batch_record(id, cases[i].content);
    if (cases[i].size) expected.push_back({id, *cases[i].size});
    // Each record is also tried alone, so a failure names the content that caused it.
    EXPECT_EQ(lfs_pointer_sizes(batch_record(id, cases[i].content)).size(), cases[i].size ? 1u : 0u)
        << debug_quote(cases[i].content);
  }
  // The same records in one stream, between a missing object and a cut-off one: the sizes keep the
  // stream's order, and neither neighbour disturbs them.
  EXPECT_EQ(lfs_pointer_sizes(out + "trunc blob 100\nshort"), expected);
}

TEST(OutputParsers, RealGitOutput) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "dir" / "old" / "f.txt", "one\ntwo\nthree\n");
  write_file(repo / "run.sh", "#!/bin/sh\n");
  fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("README.md", repo / "link");
  const std::string base = commit_all(repo, "base");
  fs::create_directories(repo / "dir" / "new");
  fs::rename(repo / "dir" / "old" / "f.txt", repo / "dir" / "new" / "f.txt");
  write_file(repo / "README.md", "hello\nworld\n");
  git_ok(repo, {"add", "-A"});
  // Writes a submodule entry straight into the index, with the base commit as its target, so no
  // real submodule is needed. It has to follow "add -A": no vendor/lib folder exists on disk, and
  // the add would take the entry for deleted.
  git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + base + ",vendor/lib"});
  git_ok(repo, {"commit", "-q", "-m", "move"});
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);

  // "-M" turns the moved file into one rename line, which the parser must reduce to its new path.
  // The path list keeps the submodule entry and the unchanged files out.
  const auto numstat = parse_git_diff_numstat(git_ok(repo, {"diff", "--numstat", "-M", base, head, "--", "dir", "README.md"}));
  ASSERT_EQ(numstat.size(), 2u);
  EXPECT_EQ(numstat[0].path, "README.md");
  EXPECT_EQ(numstat[0].additions, 1u);
  EXPECT_EQ(numstat[1].path, "dir/new/f.txt");

  const auto tree = parse_ls_tree_long(git_ok(repo, {"ls-tree", "-l", "HEAD"}));
  std::map<std::string, TreeEntry> by_path;
  for (const auto& e : tree) by_path[e.path] = e;
  EXPECT_EQ(by_path.at("dir").kind, TreeEntryKind::Directory);
  EXPECT_EQ(by_path.at("link").kind, TreeEntryKind::Symlink);
  EXPECT_EQ(by_path.at("run.sh").kind, TreeEntryKind::File);
  EXPECT_EQ(by_path.at("README.md").size, 12u);
  // ls-tree does not descend by itself, so vendor appears as a plain folder here; the submodule
  // shows up only when "vendor/" is listed.
  EXPECT_EQ(by_path.at("vendor").kind, TreeEntryKind::Directory);
  const auto vendor = parse_ls_tree_long(git_ok(repo, {"ls-tree", "-l", "HEAD", "vendor/"}));
  ASSERT_EQ(vendor.size(), 1u);
  EXPECT_EQ(vendor[0].kind, TreeEntryKind::Submodule);
  EXPECT_FALSE(vendor[0].size);
  EXPECT_EQ(parse_gitlink_line(git_ok(repo, {"ls-tree", "HEAD", "vendor/lib"})).value().second, base);

  const std::string readme = git_ok(repo, {"rev-parse", "HEAD:README.md"}).substr(0, 40);
  GitCommand batch = new_git_command_standalone(git_config(), repo);
  batch.args = {"cat-file", "--batch-check"};
  // Git reports the unknown id as "missing" and still exits with success, so the run passes and
  // just one size comes out.
  auto out = run_git_command_with_stdin(std::move(batch), vcs::CancellationToken(), readme + "\n" + std::string(40, 'f') + "\n");
  ASSERT_TRUE(out);
  const auto sizes = parse_batch_check_sizes(out->stdout_text);
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes.at(readme), 12u);
}

// Joins the fields with NUL bytes, with none after the last. The "s" suffix matters: as a plain C
// string "\0" would be empty and the fields would run together.
std::string log_record(std::vector<std::string> pieces) {
  std::string r;
  for (std::size_t i = 0; i < pieces.size(); ++i) r += pieces[i] + (i + 1 < pieces.size() ? "\0"s : ""s);
  return r;
}

TEST(LogParser, HandWrittenRecords) {
  // Nine fields are too few; the accepted records below have eleven.
  EXPECT_FALSE(parse_git_log_record(log_record({"a", "b", "c", "d", "e", "f", "g", "h", "i"})));
  // A record whose id is blank after trimming is refused even though its other fields are present.
  EXPECT_FALSE(parse_git_log_record(log_record({"  ", "b", "c", "1", "e", "f", "2", "", "s", "", ""})));
  // Id and timestamps are trimmed, the unreadable committer time "x" becomes 0, and double spaces
  // between parents yield no empty parent.
  auto r = parse_git_log_record(log_record({"abc\n", "Ann", "a@x", " 17\n", "Bob", "b@x", "x", "p1  p2 p3", "subject",
                                        "\n\nword\n\0\0"s, ":raw"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.id, "abc");
  EXPECT_EQ(r->first.author_timestamp, 17);
  EXPECT_EQ(r->first.committer_timestamp, 0);
  EXPECT_EQ(r->first.parents, (std::vector<std::string>{"p1", "p2", "p3"}));
  // Subject and body are joined by one blank line, whatever line feeds the body began with; the
  // NUL bytes at its end are dropped.
  EXPECT_EQ(r->first.message, "subject\n\nword\n");
  auto empty_body = parse_git_log_record(log_record({"abc", "A", "a", "1", "C", "c", "2", "", "only subject", "", ""}));
  ASSERT_TRUE(empty_body);
  // Without a body nothing is added after the subject.
  EXPECT_EQ(empty_body->first.message, "only subject");
  EXPECT_TRUE(empty_body->first.parents.empty());

  // The raw line holds two modes, two blob ids, the status and the paths. The score in "R087" is
  // not part of the kind, and a rename carries the old path before the new one.
  auto file = parse_git_file_log(log_record({"c1", "A", "a", "1", "C", "c", "2", "p", "s", "", "\n:100644 100644 aaa bbb R087\told.txt\tnew.txt\n"}));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->change, FileChangeKind::Renamed);
  EXPECT_EQ(file->path, "new.txt");
  EXPECT_EQ(file->old_path, "old.txt");
  EXPECT_EQ(file->old_blob, "aaa");
  EXPECT_EQ(file->new_blob, "bbb");
  auto modified = parse_git_file_log(log_record({"c1", "A", "a", "1", "C", "c", "2", "p", "s", "", "\n:100644 100644 a b M\tf.txt\r\n"}));
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->change, FileChangeKind::Modified);
  // A modification has a single path, so there is no old one.
  EXPECT_FALSE(modified->old_path);
  // The commit fields are valid here; without a raw line there is still no file change to report.
  EXPECT_FALSE(parse_git_file_log(log_record({"c1", "A", "a", "1", "C", "c", "2", "p", "s", "", "\nno raw line\n"})));
}

// Exactly the prefix "refs/heads/" is removed, so slashes in the branch name survive. An empty
// rest or another kind of ref names no branch.
TEST(BranchOfHeadRef, OnlyALocalBranchIsNamed) {
  EXPECT_EQ(branch_of_head_ref("refs/heads/main\n"), "main");
  EXPECT_EQ(branch_of_head_ref("refs/heads/team/x"), "team/x");
  EXPECT_EQ(branch_of_head_ref("refs/heads/"), std::nullopt);
  EXPECT_EQ(branch_of_head_ref("refs/remotes/origin/main"), std::nullopt);
  EXPECT_EQ(branch_of_head_ref("heads/main"), std::nullopt);
  EXPECT_EQ(branch_of_head_ref(""), std::nullopt);
}

TEST(Utf8Lossy, ValidRunsKeptAndEachBadSubpartReplaced) {
  // EF BF BD is U+FFFD, the replacement character. Some literals are split so that a hex escape
  // does not take in the letter after it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain/a.txt", "plain/a.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xFF" "a\xFE", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                 // cut at the end: one replacement
      {"\xE0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},  // overlong: two subparts
      {"ok\xC3\xA9\xC0" "end", "ok\xC3\xA9\xEF\xBF\xBD" "end"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << in;
}

TEST(LogParser, UnquoteAndStash) {
  // Git writes bytes outside ASCII as octal escapes: \303\251 are the bytes C3 A9.
  EXPECT_EQ(unquote_git_path("\"caf\\303\\251.txt\""), "caf\xC3\xA9.txt");
  // An unknown escape such as \x loses only its backslash.
  EXPECT_EQ(unquote_git_path("\"a\\tb\\\\c\\\"d\\x\""), "a\tb\\c\"dx");
  // After the outer quotes are removed a lone backslash remains; it has nothing to escape and is
  // kept.
  EXPECT_EQ(unquote_git_path("\"end\\\""), "end\\");
  // Octal 377 is the byte FF, which is not UTF-8, so the replacement character takes its place.
  EXPECT_EQ(unquote_git_path("\"\\377\""), "\xEF\xBF\xBD");
  EXPECT_EQ(unquote_git_path("plain.txt"), "plain.txt");
  EXPECT_EQ(stash_branch_from_subject("WIP on main: abc msg"), "main");
  EXPECT_EQ(stash_branch_from_subject("On feature/x: saved"), "feature/x");
  // Without a colon everything after "On " is taken as the branch.
  EXPECT_EQ(stash_branch_from_subject("On nocolon"), "nocolon");
  EXPECT_EQ(stash_branch_from_subject("Something else"), std::nullopt);
}

TEST(LogParser, RealGitHistory) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "caf\xC3\xA9.txt", "v1\n");
  commit_all(repo, "add cafe");
  git_ok(repo, {"mv", "caf\xC3\xA9.txt", "na\xC3\xAFve.txt"});
  git_ok(repo, {"commit", "-q", "-m", "rename", "-m", "body line"});
  const std::string log = git_ok(repo, {"log", "--format=" + std::string(kGitLogRecordFormat)});
  const auto records = split_git_log_records(log);
  // The two commits made here and the first one from make_repo, newest first.
  ASSERT_EQ(records.size(), 3u);
  auto first = parse_git_log_record(records[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.message, "rename\n\nbody line\n");
  EXPECT_EQ(first->first.author, "Test User");
  EXPECT_EQ(first->first.parents.size(), 1u);
  EXPECT_GT(first->first.author_timestamp, 1600000000);
  // The oldest commit is the root, so an empty parent field must give an empty list.
  EXPECT_EQ(parse_git_log_record(records[2])->first.parents.size(), 0u);

  // Per-file history with git's default quoting of non-ASCII paths.
  const std::string file_log = git_ok(repo, {"-c", "core.quotepath=true", "log", "--follow", "-M", "--raw",
                                             "--format=" + std::string(kGitLogRecordFormat), "--", "na\xC3\xAFve.txt"});
  const auto file_records = split_git_log_records(file_log);
  // The rename and the commit that added the file; without "--follow" the history would end at the
  // rename.
  ASSERT_EQ(file_records.size(), 2u);
  auto renamed = parse_git_file_log(file_records[0]);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->change, FileChangeKind::Renamed);
  // With quotepath on, git prints both names quoted and in octal, so they match only if the parser
  // unquotes them.
  EXPECT_EQ(renamed->path, "na\xC3\xAFve.txt");
  EXPECT_EQ(renamed->old_path, "caf\xC3\xA9.txt");
  auto added = parse_git_file_log(file_records[1]);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->change, FileChangeKind::Added);
}

TEST(RefFiles, LooseAndPackedRefs) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path gd = repo / ".git";
  // Shared by all lookups below, so what it remembers of packed-refs must not outlive a change to
  // that file.
  RefLookupContext ctx;
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, gd, "HEAD"));
  EXPECT_FALSE(ref_exists_in_git_dir(ctx, gd, "main"));  // no "refs/heads/" candidate
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, gd, "refs/heads/main"));
  // Found by putting "refs/" in front; "origin/dev" below needs "refs/remotes/" and "v1" needs
  // "refs/tags/".
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, gd, "heads/main"));
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  git_ok(repo, {"update-ref", "refs/remotes/origin/dev", head});
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, gd, "origin/dev"));
  // The line starting with "^" gives the commit a tag points to; it belongs to the ref above and
  // names none itself.
  write_file(gd / "packed-refs", "# pack-refs with: peeled fully-peeled sorted\n" + head + " refs/tags/v1\n^" + head + "\n");
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, gd, "v1"));
  EXPECT_FALSE(ref_exists_in_git_dir(ctx, gd, "v2"));
  // Rewritten with a new size: the next lookup reads the new text.
  write_file(gd / "packed-refs", "# pack-refs with: peeled fully-peeled sorted\n" + head + " refs/tags/v2\n" + head + " refs/tags/v22\n");
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, gd, "v2"));
  EXPECT_FALSE(ref_exists_in_git_dir(ctx, gd, "v1"));
  // A worktree's git directory reaches the common directory through commondir.
  git_ok(repo, {"worktree", "add", "-q", (tmp / "wt").string()});
  // This folder has a HEAD of its own, but branches and packed-refs lie in the common directory.
  const fs::path wt_gd = gd / "worktrees" / "wt";
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, wt_gd, "refs/heads/main"));
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, wt_gd, "v2"));
}

// Names that no ref can have would otherwise reach the git directory itself
// or a path outside it, all of which exist here.
TEST(RefFiles, NamesThatAreNoRefsAreNotFound) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path gd = repo / ".git";
  // The absolute path would replace the git directory when the two are joined. The last name is
  // six bytes long with a NUL in the middle; a C call would stop there and find the real HEAD.
  const std::string names[] = {"", ".", "..", "refs/../HEAD", "./HEAD", (gd / "HEAD").string(), std::string("HEAD\0x", 6)};
  RefLookupContext ctx;
  for (const auto& name : names) EXPECT_FALSE(ref_exists_in_git_dir(ctx, gd, name)) << name;
  // The refused names leave the context usable, and a proper name is still found.
  EXPECT_TRUE(ref_exists_in_git_dir(ctx, gd, "HEAD"));
}

}  // namespace
}  // namespace tw2::git::test
