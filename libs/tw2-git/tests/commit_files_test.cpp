/*
 * Checks the parsers on hand-built NUL-separated text, and load_commit_files on real temporary
 * repositories or on a callback that stands in for the listing. The tests index the loaded entries
 * by path to look at them. Where several revisions touch a file, the newest commit's entry wins
 * for git and the first given revision's for Vossel. Results are kept between calls, so each test
 * that loads passes an id of its own.
 */
#include "tw2/git/commit_files.hpp"
#include "tw2/git/output_parsers.hpp"

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

using S = CommitFileChange::Status;

TEST(ParseDiffTreeRaw, RecordsOfEachKind) {
  const std::string a(40, 'a'), b(40, 'b'), z(40, '0');
  using namespace std::string_literals;
  // Mode 160000 marks a gitlink, and an id of forty zeros means that side has no object. The last
  // piece holds two stray fields and a header that lacks its second id and status, so six records
  // count.
  const std::string out = ":000000 100644 " + z + " " + a + " A\0new.png\0"s +
                          ":100644 000000 " + a + " " + z + " D\0gone.txt\0"s +
                          ":100644 100644 " + a + " " + b + " R090\0old name.txt\0new name.txt\0"s +
                          ":000000 160000 " + z + " " + b + " A\0sub\0"s +
                          ":160000 000000 " + a + " " + z + " D\0removed-sub\0"s +
                          ":100644 100644 " + a + " " + b + " T\0type.txt\0"s +
                          "no colon\0x\0:100644 100644 " + a + "\0short\0"s;
  const auto c = parse_diff_tree_raw(out);
  ASSERT_EQ(c.size(), 6u);
  // The raw format carries no content, so the binary flag of new.png can only come from its name.
  // The zero id of the missing side becomes no value.
  EXPECT_EQ(c[0], (CommitFileChange{S::Added, "new.png", std::nullopt, a, std::nullopt, 0, 0, true, false}));
  EXPECT_EQ(c[1], (CommitFileChange{S::Deleted, "gone.txt", std::nullopt, a, a, 0, 0, false, false}))
      << "a deletion names the old version";
  EXPECT_EQ(c[2], (CommitFileChange{S::Renamed, "new name.txt", "old name.txt", b, a, 0, 0, false, false}));
  EXPECT_EQ(c[3], (CommitFileChange{S::Added, "sub", std::nullopt, b, std::nullopt, 0, 0, false, true}));
  EXPECT_EQ(c[4], (CommitFileChange{S::Deleted, "removed-sub", std::nullopt, a, a, 0, 0, false, true}));
  EXPECT_EQ(c[5].status, S::Modified);

  // For a removed submodule the entry drops the passed key and the 5 added lines, and its commit
  // appears only as the old one.
  const ChangedFileEntry removed = to_changed_file_entry(c[4], std::string("key"), std::nullopt, std::nullopt, 5, 6);
  EXPECT_EQ(removed.old_commit, a);
  EXPECT_FALSE(removed.new_commit);
  EXPECT_FALSE(removed.thumbnail_key);
  EXPECT_EQ(removed.additions, 0u);
  // Backslashes become slashes in the key, so a version has the same key whichever separator the
  // caller used.
  EXPECT_EQ(version_thumbnail_key(a, "dir\\f.png"), "ver:" + a + "|dir/f.png");
  EXPECT_EQ(version_thumbnail_key(z, "f"), std::nullopt);
}

TEST(ParseDiffTreeRaw, OddNamesAndCounts) {
  const std::string a(40, 'a'), b(40, 'b'), z(40, '0');
  using namespace std::string_literals;
  // String literals with "s": a plain literal would end at its first NUL.
  const std::string raw = ":000000 100644 " + z + " " + a + " A\0new\nline.png\0"s +  //
                          ":100644 100644 " + a + " " + b + " R090\0old\tname.txt\0a => b.txt\0"s +
                          ":100644 100644 " + a + " " + b + " M\0q\"uote.txt\0"s + ":100644 100644 " + a + " " + b +
                          " M\0"s;  // a record cut short gives nothing
  const auto c = parse_diff_tree_raw(raw);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (CommitFileChange{S::Added, "new\nline.png", std::nullopt, a, std::nullopt, 0, 0, true, false}));
  EXPECT_EQ(c[1], (CommitFileChange{S::Renamed, "a => b.txt", "old\tname.txt", b, a, 0, 0, false, false}));
  EXPECT_EQ(c[2].path, "q\"uote.txt");

  // A row holds added, deleted and path, split by tabs. For a rename the path is empty and the old
  // and new names follow as two more NUL-ended fields. Binary files have dashes for counts, which
  // read as 0.
  const std::string numstat = "3\t1\tq\"uote.txt\0"s + "2\t0\t\0old\tname.txt\0a => b.txt\0"s + "-\t-\tpic.png\0"s;
  const auto n = parse_git_diff_numstat_z(numstat);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].path, "q\"uote.txt");
  EXPECT_EQ(n[0].additions, 3u);
  EXPECT_EQ(n[0].deletions, 1u);
  EXPECT_EQ(n[1].path, "a => b.txt") << "a rename counts under its new path";
  EXPECT_EQ(n[1].additions, 2u);
  EXPECT_EQ(n[2].additions, 0u);
  EXPECT_TRUE(n[2].is_binary);
}

// Names git quotes in line form, and one that looks like a rename, come
// through a real commit's file list as they are, with their line counts.
TEST(CommitFiles, NamesGitWouldQuoteKeepTheirCounts) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "q\"uote.txt", "1\n2\n3\n4\n5\n");
  write_file(repo / "tab\there.txt", "a\n");
  commit_all(repo, "odd names");
  git_ok(repo, {"mv", "q\"uote.txt", "new\nline => x.txt"});
  write_file(repo / "tab\there.txt", "a\nb\n");
  const std::string changed = commit_all(repo, "rename and edit");
  const auto h = new_handles();
  auto files = load_commit_files(RepositoryKind::Git, h, repo, "repo-odd", {changed},
                                 [](const std::vector<std::string>&) { return std::map<std::string, VersionLabels>{}; });
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, ChangedFileEntry> by_path;
  for (const auto& f : *files) by_path[f.path] = f;
  ASSERT_EQ(by_path.size(), 2u);
  const ChangedFileEntry& moved = by_path.at("new\nline => x.txt");
  EXPECT_EQ(moved.status, "renamed");
  EXPECT_EQ(moved.old_path, "q\"uote.txt");
  const ChangedFileEntry& edited = by_path.at("tab\there.txt");
  EXPECT_EQ(edited.status, "modified");
  EXPECT_EQ(edited.additions, 1u);
}

// One name that is not UTF-8 does not fail the commit's whole list.
TEST(CommitFiles, NamesThatAreNotUtf8AreListed) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // The byte 0xE9 followed by a dot is not valid UTF-8, and the hex escape ends there because a
  // dot is no hex digit. The file system must accept such names.
  const std::string latin = "caf\xe9.txt";
  write_file(repo / latin, "1\n");
  write_file(repo / "plain.txt", "p\n");
  const std::string added = commit_all(repo, "latin-1 name");
  const auto h = new_handles();
  auto raw = diff_tree_commit_files(h, repo, added);
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->size(), 2u);
  auto files = load_commit_files(RepositoryKind::Git, h, repo, "repo-latin", {added},
                                 [](const std::vector<std::string>&) { return std::map<std::string, VersionLabels>{}; });
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, ChangedFileEntry> by_path;
  for (const auto& f : *files) by_path[f.path] = f;
  ASSERT_EQ(by_path.size(), 2u);
  // Shown in its readable form, with its line count.
  ASSERT_TRUE(by_path.contains("caf\xEF\xBF\xBD.txt"));
  // EF BF BD is U+FFFD in UTF-8, put in place of the bad byte. The count of 1 shows that the lines
  // were matched to this entry although its shown name differs from the one on disk.
  EXPECT_EQ(by_path.at("caf\xEF\xBF\xBD.txt").additions, 1u);
}

TEST(CommitFiles, RealCommitsCombinedAndCached) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  const std::string root = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  auto first = diff_tree_commit_files(h, repo, root);
  ASSERT_TRUE(first) << first.error().display();
  // git diff-tree prints nothing for a root commit unless told to compare it with an empty tree,
  // so the listing has to ask for that.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].status, S::Added) << "a root commit adds every file";

  write_file(repo / "art.txt", "one\n");
  const std::string pointer = root;
  // Writes the gitlink straight into the index, with no submodule on disk. Git does not look up a
  // gitlink's commit, so one of this repository's own will do.
  git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + pointer + ",sub"});
  // Distinct committer dates: the newest-first order is git's by date.
  int clock = 1'700'000'000;
  // Stages art.txt by name: adding the whole tree would find no "sub" folder and drop the gitlink
  // from the index. The gitlink and the rename are staged before the call by their own commands.
  auto commit = [&](const char* message) {
    git_ok(repo, {"add", "--", "art.txt"});
    GitCommand c = new_git_command_standalone(git_config(), repo);
    c.args = {"commit", "-q", "-m", message};
    // The clock moves before it is read, so the commits are dated 1,700,000,100 and 1,700,000,200.
    // Made within one second, they could otherwise share a date.
    c.env("GIT_COMMITTER_DATE", std::to_string(clock += 100) + " +0000");
    EXPECT_TRUE(run_git_command(std::move(c), vcs::CancellationToken()));
    return git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  };
  const std::string older = commit("add art and sub");
  write_file(repo / "art.txt", "one\ntwo\nthree\n");
  git_ok(repo, {"update-index", "--cacheinfo", "160000," + older + ",sub"});
  git_ok(repo, {"mv", "README.md", "READ ME.md"});
  const std::string newer = commit("change art, move sub, rename");

  std::vector<std::vector<std::string>> asked;
  const MetadataLookup metadata = [&](const std::vector<std::string>& keys) {
    asked.push_back(keys);
    std::map<std::string, VersionLabels> out;
    for (const auto& k : keys)
      if (k.ends_with("|art.txt")) out[k] = VersionLabels{"Art", "Text"};
    return out;
  };
  auto files = load_commit_files(RepositoryKind::Git, h, repo, "repo-1", {older, newer}, metadata);
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, ChangedFileEntry> by_path;
  for (const auto& f : *files) by_path[f.path] = f;
  ASSERT_EQ(by_path.size(), 3u);
  const ChangedFileEntry& art = by_path.at("art.txt");
  EXPECT_EQ(art.status, "modified") << "the newest commit's entry";
  // Only the newer commit counts, though it was given last: it adds "two" and "three". Summing
  // both commits would give 3.
  EXPECT_EQ(art.additions, 2u);
  EXPECT_EQ(art.display_name, "Art");
  EXPECT_EQ(art.object_class, "Text");
  ASSERT_TRUE(art.thumbnail_key);
  EXPECT_TRUE(art.thumbnail_key->starts_with("ver:"));
  // A gitlink is joined across the selection, unlike art.txt. It goes from none to root, then from
  // root to older, so the whole step is none to older: an addition with no old commit.
  const ChangedFileEntry& sub = by_path.at("sub");
  EXPECT_EQ(sub.status, "added");
  EXPECT_FALSE(sub.old_commit);
  EXPECT_EQ(sub.new_commit, older);
  EXPECT_EQ(by_path.at("READ ME.md").status, "renamed");
  EXPECT_EQ(by_path.at("READ ME.md").old_path, "README.md");
  EXPECT_EQ(asked.size(), 2u) << "one lookup per commit";

  // The second request is answered from the cache: git is not asked again.
  fs::rename(repo / ".git", repo / "hidden.git");
  auto again = load_commit_files(RepositoryKind::Git, h, repo, "repo-1", {older, newer}, metadata);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *files);
  EXPECT_FALSE(load_commit_files(RepositoryKind::Git, h, repo, "repo-1", {newer, older}, metadata))
      << "another order is another entry";
  EXPECT_FALSE(load_commit_files(RepositoryKind::Vossel, h, repo, "repo-1", {older}, metadata));
}

// A partial clone whose origin is gone can list a commit's files but not
// count their lines: that is a failure, and no zero counts are kept.
TEST(LoadCommitFiles, LineCountsThatCannotBeReadFailTheLoad) {
  TempDir tmp;
  const fs::path origin = make_repo(tmp / "origin");
  write_file(origin / "README.md", "hello\ntwo\n");
  const std::string edit = commit_all(origin, "edit");
  // Without this setting the origin ignores the filter and sends every blob, and the offline load
  // could then count lines.
  git_ok(origin, {"config", "uploadpack.allowFilter", "true"});
  git_ok(tmp.path(), {"-c", "protocol.file.allow=always", "clone", "-q", "--filter=blob:none", "--no-checkout",
                      "file://" + origin.string(), "partial"});
  const fs::path partial = tmp / "partial";
  // The clone already has the commits and trees, so names can be read, but the blobs needed for
  // counting would have to come from the origin.
  fs::rename(origin, tmp / "moved");
  const auto h = new_handles();
  const MetadataLookup none = [](const std::vector<std::string>&) { return std::map<std::string, VersionLabels>{}; };
  auto offline = load_commit_files(RepositoryKind::Git, h, partial, "repo-partial", {edit}, none);
  EXPECT_FALSE(offline) << "a load without line counts passed as a success";

  // The same id and commit are asked for again. Had the failed load been kept, this one would give
  // the failure or a zero count instead of 1.
  fs::rename(tmp / "moved", origin);
  auto online = load_commit_files(RepositoryKind::Git, h, partial, "repo-partial", {edit}, none);
  ASSERT_TRUE(online) << online.error();
  ASSERT_EQ(online->size(), 1u);
  EXPECT_EQ(online->front().additions, 1u);
}

// git refuses a revision that also names a working-tree file as ambiguous
// unless the revisions are closed with "--".
TEST(LoadCommitFiles, CommitsNamedLikeWorkingTreeFilesAreListed) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const std::string root = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  write_file(repo / "notes.txt", "one\n");
  const std::string notes = commit_all(repo, "notes");
  // These files can only be made after the commits whose ids they are named after. They stay
  // untracked, so they add no entries.
  write_file(repo / root, "");
  write_file(repo / notes, "");
  const auto h = new_handles();
  auto one = diff_tree_commit_files(h, repo, notes);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().path, "notes.txt");

  const MetadataLookup none = [](const std::vector<std::string>&) { return std::map<std::string, VersionLabels>{}; };
  auto files = load_commit_files(RepositoryKind::Git, h, repo, "repo-named-like-files", {root, notes}, none);
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, ChangedFileEntry> by_path;
  for (const auto& f : *files) by_path[f.path] = f;
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path.at("notes.txt").status, "added");
  EXPECT_EQ(by_path.at("notes.txt").additions, 1u);
  EXPECT_EQ(by_path.at("README.md").status, "added");
}

TEST(LoadCommitFiles, VosselRevisionsInTheGivenOrderFirstWins) {
  const std::string a(64, 'a'), b(64, 'b');
  std::vector<std::string> listed;
  // Here r1 adds two files, r2 changes x.txt from a to b, and another name fails. The recorded
  // calls show the order asked and, later, that a cached load asks nothing.
  const RevisionChanges changes = [&](const std::string& revision)
      -> std::expected<std::vector<CommitFileChange>, std::string> {
    listed.push_back(revision);
    if (revision == "r1")
      return std::vector<CommitFileChange>{{S::Added, "x.txt", std::nullopt, a, std::nullopt},
                                           {S::Added, "pic.png", std::nullopt, a, std::nullopt}};
    if (revision == "r2") return std::vector<CommitFileChange>{{S::Modified, "x.txt", std::nullopt, b, a}};
    return std::unexpected(std::string("no such revision"));
  };
  const MetadataLookup metadata = [&](const std::vector<std::string>& keys) {
    std::map<std::string, VersionLabels> out;
    // Labels exist only for x.txt at b. An entry taken from r1 would have a key with a, and the
    // name "Ex" would be missing.
    for (const auto& k : keys)
      if (k == "ver:" + b + "|x.txt") out[k] = VersionLabels{"Ex", "Text"};
    return out;
  };
  const GitRunnerHandles none;
  auto files = load_commit_files(RepositoryKind::Vossel, none, {}, "vossel-1", {"r2", "r1"}, metadata, changes);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(listed, (std::vector<std::string>{"r2", "r1"})) << "no reordering";
  std::map<std::string, ChangedFileEntry> by_path;
  for (const auto& f : *files) by_path[f.path] = f;
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path.at("x.txt").status, "modified") << "the first given revision's entry";
  EXPECT_EQ(by_path.at("x.txt").thumbnail_key, "ver:" + b + "|x.txt");
  EXPECT_EQ(by_path.at("x.txt").display_name, "Ex");
  EXPECT_EQ(by_path.at("x.txt").object_class, "Text");
  // Both files are listed without a binary flag, so the load itself works it out from the name.
  EXPECT_TRUE(by_path.at("pic.png").is_binary);
  EXPECT_FALSE(by_path.at("x.txt").is_binary);

  // Cached: the listing is not asked again.
  auto again = load_commit_files(RepositoryKind::Vossel, none, {}, "vossel-1", {"r2", "r1"}, metadata, changes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *files);
  EXPECT_EQ(listed.size(), 2u);
  auto failed = load_commit_files(RepositoryKind::Vossel, none, {}, "vossel-1", {"r9"}, metadata, changes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such revision");
}

TEST(LoadCommitFiles, PerSelectionLockLastsOnlyWhileHeld) {
  std::vector<std::size_t> while_held;
  const RevisionChanges changes = [&](const std::string& revision)
      -> std::expected<std::vector<CommitFileChange>, std::string> {
    while_held.push_back(commit_files_key_lock_count());
    if (revision == "bad") return std::unexpected(std::string("no such revision"));
    return std::vector<CommitFileChange>{
        {S::Added, revision + ".txt", std::nullopt, std::string(64, 'a'), std::nullopt}};
  };
  const GitRunnerHandles none;
  const std::size_t before = commit_files_key_lock_count();
  // The revisions differ because one already cached would not reach the callback and would leave
  // no sample.
  for (const char* revision : {"s1", "s2", "bad"})
    (void)load_commit_files(RepositoryKind::Vossel, none, {}, "vossel-locks", {revision}, {}, changes);
  // Parentheses make three copies of before + 1, where braces would make a list of two numbers. A
  // lock that outlived its load would raise the second sample to before + 2.
  EXPECT_EQ(while_held, (std::vector<std::size_t>(3, before + 1)));
  EXPECT_EQ(commit_files_key_lock_count(), before) << "released selections leave no entry behind";
}

}  // namespace
}  // namespace tw2::git::test
