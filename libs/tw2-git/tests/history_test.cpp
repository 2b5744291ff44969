/*
 * Checks the parsing of git log output, and the log, revision, timeline and history-page calls
 * built on git, against real repositories. The parser tests feed hand-made records; the others use
 * a fixture with an origin and its clone, where commits on either side make the two branches
 * diverge. Expected values come from the commit ids the helpers return or, for paging, from git's
 * own listing. Hostile revisions, cancellation, text encodings and a repository without commits
 * are covered as well, since callers rely on how each of these is reported.
 */
#include "tw2/git/history.hpp"

#include "test_support.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

// Builds one log record: a marker, ten fields each closed by a NUL, and a newline. The field order
// has to match what the parser reads by position.
std::string record(std::string_view id, std::string_view at, std::string_view parents, std::string_view subject,
                   std::string_view body) {
  // The length is given because the literal starts with a NUL: 1 + 6 + 1 = 8 bytes.
  std::string r("\0COMMIT\0", 8);
  for (std::string_view f : {id, std::string_view("Ann"), std::string_view("ann@x"), at, std::string_view("Cy"),
                             std::string_view("cy@x"), std::string_view("9"), parents, subject, body}) {
    r += f;
    r.push_back('\0');
  }
  return r + "\n";
}

// Each case pairs a raw time and body with the parsed result. A sign is accepted, while "12ab"
// gives 0 and not 12. Newlines before the body are dropped and a body of nothing else adds
// nothing, but a trailing newline is kept.
TEST(ParseLogOutput, FieldRules) {
  struct Case {
    std::string at, body;
    std::int64_t timestamp;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"5", "", 5, "subject"},
      {"-5", "\n\n", -5, "subject"},
      {"+7", "body line\n", 7, "subject\n\nbody line\n"},
      {"12ab", "\nbody", 0, "subject\n\nbody"},
  };
  std::string output;
  // The blanks around the id are there to be trimmed; the parsed id must be plain "abc".
  for (const Case& c : cases) output += record(" abc ", c.at, "p1 p2", "subject", c.body);
  // Two broken records follow the good ones: one with an empty id and one that ends after a single
  // field. Both must be skipped without losing the commits before them, so the count stays at the
  // number of cases.
  output += record("", "1", "", "no id", "") + std::string("\0COMMIT\0short\0", 15);
  const auto commits = parse_log_output(output);
  ASSERT_EQ(commits.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commits[i].id, "abc");
    EXPECT_EQ(commits[i].author_timestamp, cases[i].timestamp);
    EXPECT_EQ(commits[i].message, cases[i].message);
    EXPECT_EQ(commits[i].parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_FALSE(commits[i].author_id);
  }
}

TEST(ParseLogOutput, ParentsSplitAtEveryAsciiBlank) {
  // Leading and trailing blanks and the pair \r\n must not yield empty parents: exactly five names
  // come out.
  const auto commits = parse_log_output(record("abc", "1", " p1\tp2\vp3\fp4\r\np5 ", "s", ""));
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
}

// Sets up an origin and a clone that share the commit root_, so the clone's main tracks
// origin/main. Tests commit in origin_ and fetch to fall behind, or commit in repo_ to get ahead.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = make_repo(tmp_ / "origin");
    // rev-parse ends its line with a newline; the first 40 characters are the id alone.
    root_ = git_ok(origin_, {"rev-parse", "HEAD"}).substr(0, 40);
    repo_ = tmp_ / "clone";
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), repo_.string()});
  }
  // Commits on whichever branch is checked out in that repository and returns the new id. The name
  // serves as path, content and message.
  std::string commit_in(const fs::path& repo, const std::string& name) {
    write_file(repo / name, name);
    return commit_all(repo, name);
  }
  std::vector<std::string> ids(const std::vector<TimelineCommit>& commits) {
    std::vector<std::string> out;
    for (const auto& c : commits) out.push_back(c.commit.id);
    return out;
  }
  TempDir tmp_;
  fs::path origin_, repo_;
  std::string root_;
  GitRunnerHandles h_ = new_handles();
};

TEST_F(HistoryTest, LogQueryOrderPagesMergesAndUnbornHead) {
  const std::string a = commit_in(repo_, "a");
  // The branch starts at root_ and not at a, so the merge below joins two real lines and the
  // history has four commits.
  git_ok(repo_, {"checkout", "-q", "-b", "side", root_});
  const std::string side = commit_in(repo_, "side");
  git_ok(repo_, {"checkout", "-q", "main"});
  git_ok(repo_, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  auto all = git_log_commits(h_, repo_, LogQuery{"HEAD", {}, {}, false}, vcs::CancellationToken());
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].parents, (std::vector<std::string>{a, side})) << "first parent first";
  EXPECT_TRUE(all->back().parents.empty());
  EXPECT_EQ(all->back().id, root_);
  // One commit after skipping one, along first parents: the merge is skipped and a is the page.
  // Without the first-parent rule, side could take that place.
  auto page = git_log_commits(h_, repo_, LogQuery{"HEAD", 1, 1, true}, vcs::CancellationToken());
  ASSERT_TRUE(page);
  EXPECT_EQ(ids(to_timeline_commits_tags_only(*page, {})), (std::vector<std::string>{a}));

  // A revision that is empty or starts with a dash would be read by git as an option or as nothing
  // at all. It is refused with an internal error, and the check for a file x below shows that
  // --output never took effect.
  for (const char* hostile : {"--output=x", "-n1", ""}) {
    auto refused = git_log_commits(h_, repo_, LogQuery{hostile, {}, {}, false}, vcs::CancellationToken());
    ASSERT_FALSE(refused) << hostile;
    EXPECT_TRUE(refused.error().is<vcs::vcs_errors::Internal>());
  }
  EXPECT_FALSE(fs::exists(repo_ / "x"));
  auto missing = git_log_commits(h_, repo_, LogQuery{"no-such", {}, {}, false}, vcs::CancellationToken());
  ASSERT_FALSE(missing);
  // An unknown name does reach git, so the error is that of a failed command and carries a
  // classification.
  EXPECT_NE(missing.error().get_if<vcs::vcs_errors::CommandFailed>()->classification, nullptr);

  const fs::path unborn = tmp_ / "unborn";
  git_ok(tmp_.path(), {"init", "-q", unborn.string()});
  // The fallback is the opposite of the expected answer in both calls, so an error cannot pass as
  // a correct result.
  EXPECT_EQ(head_is_unborn(h_, unborn).value_or(false), true);
  EXPECT_EQ(head_is_unborn(h_, repo_).value_or(true), false);
  // git log itself fails on a branch without commits; callers get an empty list instead.
  auto empty = git_log_commits(h_, unborn, LogQuery{"HEAD", {}, {}, false}, vcs::CancellationToken());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

// Commit dates out of order and merges both ways: every page in git's own
// topological order, whatever the revision form.
TEST_F(HistoryTest, PagesKeepTheTopologicalOrderOnSkewedDates) {
  // --date sets only the author date. The committer date comes from GIT_COMMITTER_DATE, which the
  // git child processes inherit, so it must be set before each call.
  auto commit_at = [&](const std::string& name, const char* when) {
    write_file(repo_ / (name + ".txt"), name + "\n");
    git_ok(repo_, {"add", "-A"});
    git_ok(repo_, {"-c", std::string("user.name=T"), "commit", "-q", "-m", name, "--date", when});
    git_ok(repo_, {"commit", "-q", "--amend", "--no-edit", "--reset-author", "--date", when});
  };
  ::setenv("GIT_COMMITTER_DATE", "2030-01-01T00:00:00", 1);
  // The dates run against the graph: m2 is a child of m1 but ten years older, and m3 is older
  // still. Sorting by date would put parents before their children. The variable is removed after
  // the last merge, so later tests in this process do not inherit it.
  commit_at("m1", "2030-01-01T00:00:00");
  git_ok(repo_, {"checkout", "-q", "-b", "side"});
  ::setenv("GIT_COMMITTER_DATE", "2031-01-01T00:00:00", 1);
  commit_at("s1", "2031-01-01T00:00:00");
  git_ok(repo_, {"checkout", "-q", "main"});
  ::setenv("GIT_COMMITTER_DATE", "2020-01-01T00:00:00", 1);
  commit_at("m2", "2020-01-01T00:00:00");
  git_ok(repo_, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  ::setenv("GIT_COMMITTER_DATE", "2010-01-01T00:00:00", 1);
  commit_at("m3", "2010-01-01T00:00:00");
  git_ok(repo_, {"checkout", "-q", "side"});
  git_ok(repo_, {"merge", "-q", "--no-ff", "-m", "merge main", "main"});
  ::unsetenv("GIT_COMMITTER_DATE");
  git_ok(repo_, {"checkout", "-q", "main"});

  // Covers plain names, a range, the parents of a commit (^@), a commit without its parents (^!)
  // and a pure exclusion, since each form reaches git's walk differently.
  for (const char* revision : {"HEAD", "side", "HEAD~1", "main..side", "side^@", "^main", "side^!"}) {
    for (bool first_parent : {true, false}) {
      // Once the whole list, and once two commits after skipping one.
      for (auto [count, skip] : {std::pair<int, int>{50, 0}, {2, 1}}) {
        SCOPED_TRACE(std::string(revision) + (first_parent ? " first parent" : "") + " skip " + std::to_string(skip));
        // git's own listing with the same limits is the expected value, so the test needs no
        // hand-written order.
        std::vector<std::string> args = {"log", "--topo-order", "--format=%H"};
        if (first_parent) args.emplace_back("--first-parent");
        args.push_back("--max-count=" + std::to_string(count));
        args.push_back("--skip=" + std::to_string(skip));
        args.emplace_back(revision);
        std::vector<std::string> expected;
        const std::string listed = git_ok(repo_, args);
        for (std::string_view line : lines(listed))
          if (!line.empty()) expected.emplace_back(line);
        auto page = git_log_commits(h_, repo_,
                                    LogQuery{revision, static_cast<std::uint32_t>(count),
                                             static_cast<std::uint32_t>(skip), first_parent},
                                    vcs::CancellationToken());
        ASSERT_TRUE(page) << page.error().display();
        std::vector<std::string> got;
        for (const auto& c : *page) got.push_back(c.id);
        EXPECT_EQ(got, expected);
      }
    }
  }
}

TEST_F(HistoryTest, RevisionOperations) {
  const std::string a = commit_in(repo_, "a");
  EXPECT_TRUE(git_rev_exists(h_, repo_, "HEAD~1"));
  EXPECT_FALSE(git_rev_exists(h_, repo_, "HEAD~5"));
  // rev-parse would accept --git-dir as an option and succeed, so a pass here would mean that an
  // option had counted as a revision.
  EXPECT_FALSE(git_rev_exists(h_, repo_, "--git-dir"));
  // The range leaves out its start, so only a is in the set and root_ is not.
  EXPECT_EQ(rev_list_set(h_, repo_, format_rev_range(root_, "HEAD")).value_or(std::set<std::string>{}), (std::set<std::string>{a}));
  EXPECT_FALSE(rev_list_set(h_, repo_, "--all"));
  vcs::CancellationToken cancelled;
  // The token is cancelled before the call starts; the result must be the cancelled error and not
  // an empty set.
  cancelled.cancel();
  auto stopped = rev_list_set(h_, repo_, format_rev_range(root_, "HEAD"), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>());
  // A target that is also a file name moves the branch, never touches the file.
  write_file(repo_ / "main", "file");
  ASSERT_TRUE(git_reset_to(h_, repo_, root_, false));
  EXPECT_EQ(git_ok(repo_, {"rev-parse", "HEAD"}).substr(0, 40), root_);
  EXPECT_EQ(git_ok(repo_, {"diff", "--cached", "--name-only"}), "a\n") << "soft reset keeps the index";
  // At this point the file a is staged but not in HEAD, so a hard reset would delete it. The read
  // below shows that the option was not carried out.
  EXPECT_FALSE(git_reset_to(h_, repo_, "--hard", false));
  EXPECT_EQ(read_file(repo_ / "a"), "a");
}

TEST_F(HistoryTest, TimelineViewsMarksAndTags) {
  const std::string remote_only = commit_in(origin_, "upstream");
  git_ok(repo_, {"fetch", "-q"});
  const std::string local_only = commit_in(repo_, "local");
  git_ok(repo_, {"tag", "v1", local_only});
  // An annotated tag is an object with its own id. It must still be listed under the commit it
  // points to, next to the plain tag v1.
  git_ok(repo_, {"tag", "-a", "v1-notes", "-m", "notes", local_only});
  auto listed = list_tags(h_, repo_, vcs::CancellationToken());
  ASSERT_TRUE(listed);
  const TagMap tags = tag_map_of(*listed);
  const TimelineRefs refs{"main", "main@{upstream}", true, false, true};
  // Loads the first 50 entries of a view. On an error it records the failure and returns an empty
  // list, so the size checks after it stop the test before an element is read.
  auto load = [&](const TimelineRefs& r, TimelineView v, std::optional<std::string> search = std::nullopt) {
    auto out = load_branch_timeline(h_, repo_, r, v, 0, 50, search, tags, vcs::CancellationToken());
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return out ? *out : std::vector<TimelineCommit>{};
  };

  auto local = load(refs, TimelineView::Local);
  // The local view lists only what the upstream lacks, so the shared root_ is absent.
  ASSERT_EQ(ids(local), (std::vector<std::string>{local_only}));
  EXPECT_TRUE(local[0].is_local_only);
  ASSERT_EQ(local[0].tags.size(), 2u);
  EXPECT_EQ(local[0].tags[0].name, "v1");
  EXPECT_EQ(local[0].tags[1].name, "v1-notes");

  auto remote = load(refs, TimelineView::Remote);
  // The remote view lists the whole upstream branch, shared commits included; the mark tells which
  // of them the local branch lacks.
  ASSERT_EQ(ids(remote), (std::vector<std::string>{remote_only, root_}));
  EXPECT_TRUE(remote[0].is_remote_only);
  EXPECT_FALSE(remote[1].is_remote_only);
  EXPECT_TRUE(remote[1].tags.empty());

  // Without an upstream the whole branch is listed; local-only marks come
  // from the remote-tracking refs, or mark everything when not checked.
  TimelineRefs no_upstream{"main", "main@{upstream}", false, false, true};
  auto whole = load(no_upstream, TimelineView::Local);
  ASSERT_EQ(ids(whole), (std::vector<std::string>{local_only, root_}));
  EXPECT_TRUE(whole[0].is_local_only);
  EXPECT_FALSE(whole[1].is_local_only);
  no_upstream.check_local_only = false;
  for (const auto& c : load(no_upstream, TimelineView::Local)) EXPECT_TRUE(c.is_local_only);
  EXPECT_TRUE(load(no_upstream, TimelineView::Remote).empty());

  // Here the branch shown is the remote-tracking one itself. Nothing is local to it, and its
  // commits get no remote-only mark, since there is no local side to compare with.
  const TimelineRefs tracking{"origin/main", "@{upstream}", true, true, true};
  EXPECT_TRUE(load(tracking, TimelineView::Local).empty());
  auto tracked = load(tracking, TimelineView::Remote);
  ASSERT_EQ(ids(tracked), (std::vector<std::string>{remote_only, root_}));
  EXPECT_FALSE(tracked[0].is_remote_only);

  // The search ignores case: "LOCAL" finds the message "local" and leaves root_ out.
  EXPECT_EQ(ids(load(no_upstream, TimelineView::Local, "LOCAL")), (std::vector<std::string>{local_only}));
}

// A branch named like a folder of the working tree: git would refuse the
// name as ambiguous unless the revisions are closed with "--".
TEST_F(HistoryTest, BranchNamedLikeAFolderKeepsItsTimeline) {
  // After this commit "assets" is both a branch and a folder. Every call below that takes a
  // revision has to read it as the branch and find two commits, the new one and root_.
  git_ok(repo_, {"checkout", "-q", "-b", "assets"});
  fs::create_directories(repo_ / "assets");
  const std::string added = commit_in(repo_, "assets/a.png");

  auto log = git_log_commits(h_, repo_, LogQuery{"assets", {}, {}, false}, vcs::CancellationToken());
  ASSERT_TRUE(log) << log.error().display();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].id, added);
  auto upstream_log = log_with_upstream(h_, repo_, HistoryLogQuery{std::string("assets"), false, {}, {}, {}, {}}, vcs::CancellationToken());
  ASSERT_TRUE(upstream_log) << upstream_log.error().display();
  EXPECT_EQ(upstream_log->size(), 2u);
  auto set = rev_list_set(h_, repo_, "assets");
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(*set, (std::set<std::string>{added, root_}));

  const TimelineRefs refs{"assets", "assets@{upstream}", false, false, true};
  auto local = load_branch_timeline(h_, repo_, refs, TimelineView::Local, 0, 50, std::nullopt, {},
                                    vcs::CancellationToken());
  ASSERT_TRUE(local) << local.error().display();
  ASSERT_EQ(ids(*local), (std::vector<std::string>{added, root_}));
  // The local-only mark takes a query of its own, which has to cope with the ambiguous name too.
  EXPECT_TRUE((*local)[0].is_local_only) << "no remote-tracking ref reaches it";
  EXPECT_FALSE((*local)[1].is_local_only);
}

}  // namespace
}  // namespace tw2::git::test

namespace tw2::git::test {
namespace {

// git prints a commit whose declared encoding it cannot convert as the raw
// bytes: that commit is read with its bad bytes replaced, the others intact.
TEST_F(HistoryTest, ACommitGitCannotReencodeKeepsTheHistory) {
  // The lone bytes E9, FF and FE are no valid text in the declared encoding, nor in UTF-8.
  // --allow-empty makes a commit without touching files, and the two -m options become subject and
  // body.
  git_ok(repo_, {"-c", "i18n.commitEncoding=EUC-JP", "-c", "user.name=Jos\xe9", "commit", "-q", "--allow-empty",
                 "-m", "x\xff", "-m", "body\xfe"});
  const std::string replaced = "\xEF\xBF\xBD";
  // A failed ASSERT leaves only this lambda, so the second query is still checked after the first
  // one fails.
  const auto check = [&](const GitExpected<std::vector<CommitInfo>>& log, const char* query) {
    ASSERT_TRUE(log) << query << ": " << log.error().display();
    ASSERT_EQ(log->size(), 2u) << query;
    EXPECT_EQ((*log)[0].author, "Jos" + replaced) << query;
    // A message with a body keeps git's final newline, while a message of a subject alone has
    // none.
    EXPECT_EQ((*log)[0].message, "x" + replaced + "\n\nbody" + replaced + "\n") << query;
    EXPECT_EQ((*log)[1].id, root_) << query;
  };
  check(git_log_commits(h_, repo_, LogQuery{"HEAD", {}, {}, false}, vcs::CancellationToken()), "log");
  check(log_with_upstream(h_, repo_, HistoryLogQuery{}, vcs::CancellationToken()), "log with upstream");
}

// A person's i18n.logOutputEncoding is for their terminal: under Latin-1
// git would print every message it can convert in Latin-1, which reads back
// as replaced bytes. A commit made in Latin-1 by another tool reads as UTF-8.
TEST_F(HistoryTest, MessagesReadAsUtf8WhateverThePersonsLogEncoding) {
  git_ok(repo_, {"-c", "i18n.commitEncoding=ISO-8859-1", "-c", "user.name=Jos\xe9", "commit", "-q", "--allow-empty",
                 "-m", "caf\xe9 from another tool", "-m", "na\xefve"});
  // The literal is split before "e" because a hex escape takes every hex digit that follows: \xa9e
  // would be read as one escape.
  git_ok(repo_, {"-c", "user.name=Ren\xc3\xa9" "e", "commit", "-q", "--allow-empty", "-m", "Caf\xc3\xa9 au lait"});
  // Set after both commits, so it affects only how git prints them and not how they are stored.
  git_ok(repo_, {"config", "i18n.logOutputEncoding", "ISO-8859-1"});
  const auto check = [&](const GitExpected<std::vector<CommitInfo>>& log, const char* query) {
    ASSERT_TRUE(log) << query << ": " << log.error().display();
    ASSERT_EQ(log->size(), 3u) << query;
    EXPECT_EQ((*log)[0].message, "Caf\xc3\xa9 au lait") << query;
    EXPECT_EQ((*log)[0].author, "Ren\xc3\xa9" "e") << query;
    // E9 and EF in Latin-1 are C3 A9 and C3 AF in UTF-8; the stored bytes must come out converted.
    EXPECT_EQ((*log)[1].message, "caf\xc3\xa9 from another tool\n\nna\xc3\xafve\n") << query;
    EXPECT_EQ((*log)[1].author, "Jos\xc3\xa9") << query;
  };
  check(git_log_commits(h_, repo_, LogQuery{"HEAD", {}, {}, false}, vcs::CancellationToken()), "log");
  check(log_with_upstream(h_, repo_, HistoryLogQuery{}, vcs::CancellationToken()), "log with upstream");
}

TEST_F(HistoryTest, HistoryPageWithUpstreamMarksTagsAndStoredFirstPage) {
  const std::string behind1 = commit_in(origin_, "u1");
  const std::string behind2 = commit_in(origin_, "u2");
  git_ok(repo_, {"fetch", "-q"});
  const std::string ahead = commit_in(repo_, "local");
  git_ok(repo_, {"tag", "t1", ahead});
  git_ok(repo_, {"tag", "t2", ahead});

  auto page = load_history_page(h_, repo_, 1, 10, nullptr);
  ASSERT_TRUE(page) << page.error().display();
  // The two histories together hold root_, two upstream commits and one local commit. An offset of
  // 1 therefore leaves three.
  ASSERT_EQ(page->size(), 3u) << "offset 1 of four commits";
  auto full = load_history_page(h_, repo_, 0, 10, nullptr);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 4u);
  // Commits are looked up by id because the order between the two diverged lines is not what this
  // test checks.
  std::map<std::string, TimelineCommit> by_id;
  for (const auto& c : *full) by_id[c.commit.id] = c;
  EXPECT_TRUE(by_id.at(ahead).is_local_only);
  EXPECT_EQ(by_id.at(ahead).tags.size(), 2u);
  EXPECT_TRUE(by_id.at(behind1).is_remote_only);
  EXPECT_TRUE(by_id.at(behind2).is_remote_only);
  EXPECT_FALSE(by_id.at(root_).is_remote_only || by_id.at(root_).is_local_only);

  // With a revision given, the upstream is not listed.
  auto own = log_with_upstream(h_, repo_, HistoryLogQuery{std::string("HEAD"), false, {}, {}, {}, {}},
                               vcs::CancellationToken());
  ASSERT_TRUE(own);
  // The default query in the encoding tests includes the upstream; naming HEAD narrows the list to
  // the local commit and root_.
  EXPECT_EQ(own->size(), 2u);

  // The first page comes from the stored history without git.
  const std::vector<TimelineCommit> stored(30, by_id.at(root_));
  // With .git renamed, any call that needs git fails, so a page that still loads can only come
  // from the stored list.
  fs::rename(repo_ / ".git", repo_ / "hidden.git");
  auto from_state = load_history_page(h_, repo_, 0, 10, &stored);
  ASSERT_TRUE(from_state);
  EXPECT_EQ(from_state->size(), 10u);
  // Although 30 entries are stored, an offset of 10 is not served from them. The call goes to git,
  // and the hidden repository makes it fail.
  EXPECT_FALSE(load_history_page(h_, repo_, 10, 10, &stored));
}

}  // namespace
}  // namespace tw2::git::test
