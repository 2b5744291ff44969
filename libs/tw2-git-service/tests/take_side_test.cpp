/*
 * Runs take_side_operation on real temporary git repositories stopped in a merge or a rebase, then
 * reads the files and the index back to see which side was taken. A FakeEnvironment stands between
 * the operation and the outside: it hands out the scope a test has set, lists the events sent and
 * keeps the recorded blobs in memory. A test builds its repository first, points env.scope at it,
 * and saves the stages it wants to compare before the call, because resolving a path removes them
 * from the index. Tests that check undoing hand blobs to git::mark_paths_unresolved and expect the
 * saved stages again. Refused calls are checked for leaving files and index as they were.
 */
#include "conflict_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/git/mark_unresolved.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/take_side.hpp"

namespace tw2::git_service::test {
namespace {

// Keyed by path, so storing one path twice overwrites the first entry and records.size() counts
// distinct paths, not calls. Storing cannot fail here.
struct MemoryStore : MergeStore {
  std::map<std::string, git::ResolvedBlobs> records;
  git::GitExpected<void> store(const std::string& path, const git::ResolvedBlobs& blobs) override {
    records[path] = blobs;
    return {};
  }
};

struct FakeEnvironment : TakeSideEnvironment {
  // Returned for any project id. It carries a plain pointer to the service, so the service has to
  // stay alive for as long as the environment is used.
  TakeSideScope scope;
  MemoryStore store;
  // One (resolution, count) pair per call. The resolution arrives as a view and is copied into a
  // string, so it can be compared after the operation has returned.
  std::vector<std::pair<std::string, std::uint64_t>> events;
  std::string unmerged_when_counted;  // `ls-files -u` of the scope's folder as the event went out
  git::GitExpected<TakeSideScope> resolve_scope(std::string_view) override { return scope; }
  void capture_conflict_resolved(ProjectKind, std::string_view resolution, std::uint64_t count) override {
    events.emplace_back(resolution, count);
    // The listing has to be read inside the callback: once the operation returns, the resolved
    // paths are gone from it. A scope without a service has no repository to ask, hence the check.
    if (scope.service) unmerged_when_counted = git_line(scope.folder, {"ls-files", "-u"});
  }
  // The folder asked for is ignored, so records from several calls on one environment collect in
  // the same map.
  MergeStore* merge_store(const fs::path&) override { return &store; }
};

using Stop = ConflictRepo::Stop;

TEST(TakeSide, OursDuringMergeAndRebaseRecordsEveryPath) {
  for (auto stop : {Stop::Merge, Stop::Rebase}) {
    SCOPED_TRACE(stop == Stop::Merge ? "merge" : "rebase");
    ConflictRepo c(stop);
    auto service = make_service(c.repo);
    FakeEnvironment env;
    env.scope = {ProjectKind::Git, c.repo, service.get(), std::nullopt};
    // Three paths are relative and one is absolute. The record lookup below uses names relative to
    // the repository, so new.txt must be recorded under its relative name too.
    const std::vector<std::string> paths = {"text.txt", "bin.dat", "gone.txt", (c.repo / "new.txt").string()};
    std::map<std::string, std::string> stages;
    for (const char* p : {"text.txt", "bin.dat", "gone.txt", "new.txt"}) stages[p] = c.stages(p);
    auto report = take_side_operation(env, {"p", paths, ConflictSide::Ours, std::nullopt});
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(read_file(c.repo / "text.txt"), "ours\n");
    EXPECT_EQ(read_file(c.repo / "new.txt"), "ours new\n");
    EXPECT_FALSE(fs::exists(c.repo / "gone.txt")) << "our side deleted it";
    EXPECT_TRUE(git_line(c.repo, {"ls-files", "-u", "--", "text.txt", "bin.dat", "gone.txt", "new.txt"}).empty());
    // One event stands for the whole batch: four paths give a single pair with count 4, not four
    // pairs with count 1.
    EXPECT_EQ(env.events, (std::vector<std::pair<std::string, std::uint64_t>>{{"ours", 4}}));
    ASSERT_EQ(env.store.records.size(), 4u);
    // Every recorded path can be put back into conflict exactly.
    for (const auto& [path, blobs] : env.store.records) {
      ASSERT_TRUE(git::mark_paths_unresolved(service->provider(), c.repo, path, blobs)) << path;
      EXPECT_EQ(c.stages(path), stages[path]) << path;
    }
  }
}

// The user's side of a rebase is git's "theirs": unasked, the git directory
// cannot tell which one that is, and no side is taken.
TEST(TakeSide, AnUnreadGitDirectoryTakesNoSideOfARebase) {
  ConflictRepo c(Stop::Rebase);
  const fs::path fake = c.tmp / "fake-git";
  // The script compares all arguments joined by spaces, so the failing call is caught whatever
  // options surround it. It exits with 128 and a message; every other call goes to the real git
  // with its arguments unchanged, which leaves this one question as the only thing that fails.
  write_file(fake, "#!/bin/sh\ncase \"$*\" in\n  *\"rev-parse --git-dir\"*) echo 'fatal: no git directory' >&2; "
                   "exit 128;;\nesac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  // Changing a copy keeps the shared configuration pointing at the real git; only this service
  // runs the script.
  auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
  config->git_path = fake;
  GitRepoService service(c.repo, git::GitRunnerHandles::create(config));
  FakeEnvironment env;
  env.scope = {ProjectKind::Git, c.repo, &service, std::nullopt};
  const std::string text = read_file(c.repo / "text.txt");
  const std::string stages = c.stages("text.txt");
  auto report = take_side_operation(env, {"p", {"text.txt"}, ConflictSide::Ours, std::nullopt});
  // These two checks come before ASSERT_FALSE, which ends the test when it fails. A wrongly taken
  // side is then still reported.
  EXPECT_EQ(read_file(c.repo / "text.txt"), text);
  EXPECT_EQ(c.stages("text.txt"), stages);
  ASSERT_FALSE(report) << "a failed look passed for no rebase";
  // Git's own error text has to reach the caller, rather than the failed question being read as an
  // answer.
  EXPECT_NE(report.error().display().find("no git directory"), std::string::npos) << report.error().display();
}

// The merge store is found by the git folder's bytes.
TEST(TakeSide, AProjectFolderNamedOutsideUtf8RecordsThePath) {
  ConflictRepo c(Stop::Merge);
  // The byte 0xE9 with no continuation bytes after it is not valid UTF-8. After the rename c.repo
  // names a folder that no longer exists, so the rest of the test uses the local repo.
  const fs::path repo = c.tmp / "caf\xe9";
  fs::rename(c.repo, repo);
  auto service = make_service(repo);
  FakeEnvironment env;
  env.scope = {ProjectKind::Git, repo, service.get(), std::nullopt};
  auto report = take_side_operation(env, {"p", {"text.txt"}, ConflictSide::Ours, std::nullopt});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(read_file(repo / "text.txt"), "ours\n");
  EXPECT_EQ(env.store.records.size(), 1u);
}

// A conflicted file whose name is not UTF-8 is handed to git by its bytes.
TEST(TakeSide, AFileNamedOutsideUtf8TakesTheSide) {
  for (auto side : {ConflictSide::Ours, ConflictSide::Theirs}) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    const std::string name = "caf\xe9.txt";
    write_file(repo / name, "base\n");
    commit_all(repo, "base");
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    write_file(repo / name, "theirs\n");
    commit_all(repo, "theirs");
    git_ok(repo, {"checkout", "-q", "main"});
    write_file(repo / name, "ours\n");
    commit_all(repo, "ours");
    // A merge that stops on a conflict exits with an error. Both branches changed the one line of
    // the file, so success here would mean the setup produced no conflict to resolve.
    ASSERT_FALSE(git_run(repo, {"merge", "other"}));
    auto service = make_service(repo);
    // Counts without listing the index as text, which cannot show the name.
    struct Counting : FakeEnvironment {
      void capture_conflict_resolved(ProjectKind, std::string_view resolution, std::uint64_t count) override {
        events.emplace_back(resolution, count);
      }
    } env;
    env.scope = {ProjectKind::Git, repo, service.get(), std::nullopt};
    auto report = take_side_operation(env, {"p", {name}, side, std::nullopt});
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(read_file(repo / name), side == ConflictSide::Ours ? "ours\n" : "theirs\n");
    // ":0:" asks for the stage 0 entry. A path in conflict has entries at stages 1 to 3 instead,
    // so finding one shows that the path was resolved.
    EXPECT_TRUE(git_run(repo, {"rev-parse", "--verify", "-q", ":0:" + name})) << "resolved in the index";
    EXPECT_EQ(env.store.records.size(), 1u);
  }
}

// What `object` ("<revision>:<path>") holds, or nothing when the revision lacks the path.
std::optional<std::string> blob_at(const fs::path& repo, const std::string& object) {
  auto out = git_run(repo, {"cat-file", "-p", object});
  // Any failure of cat-file reads as absence, so callers should pass a revision that is known to
  // exist.
  if (!out) return std::nullopt;
  return out->stdout_text;
}

TEST(TakeSide, EachSideOfEachConflictKindDuringMergeAndRebase) {
  for (auto stop : {Stop::Merge, Stop::Rebase}) {
    for (auto side : {ConflictSide::Ours, ConflictSide::Theirs}) {
      SCOPED_TRACE(std::string(stop == Stop::Merge ? "merge, " : "rebase, ") + std::string(conflict_side_name(side)));
      ConflictRepo c(stop, true);
      // The user's sides are the branches, whichever of them git calls "ours":
      // "ours" is main and "theirs" is other during a merge and a rebase alike.
      const std::string chosen = side == ConflictSide::Ours ? "main" : "other";
      auto service = make_service(c.repo);
      FakeEnvironment env;
      env.scope = {ProjectKind::Git, c.repo, service.get(), std::nullopt};
      const std::vector<std::string> paths = {"text.txt", "bin.dat", "gone.txt", "sub", ".gitattributes"};
      std::map<std::string, std::string> stages;
      for (const auto& p : paths) stages[p] = c.stages(p);
      // Read from the index beforehand, since these are git's stages and not the user's sides. The
      // rebuilt file below has stage 2 above the separator and stage 3 under it, whichever side
      // was chosen.
      const std::string stage2 = git_ok(c.repo, {"cat-file", "-p", ":2:text.txt"});
      const std::string stage3 = git_ok(c.repo, {"cat-file", "-p", ":3:text.txt"});

      auto report = take_side_operation(env, {"p", paths, side, std::nullopt});
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_TRUE(report->empty());
      EXPECT_EQ(git_line(c.repo, {"ls-files", "-u"}), git_line(c.repo, {"ls-files", "-u", "--", "new.txt"}))
          << "only the path left out is still in conflict";
      // ".gitattributes" too: taking a side keeps that side, unlike a single
      // resolution, which merges both sides' lines.
      for (const char* p : {"text.txt", "bin.dat", "gone.txt", ".gitattributes"}) {
        // Nothing here means that the chosen side deleted the path; it must then be missing from
        // both the folder and the index. For gone.txt with "ours", main lacks the file, so no file
        // and an empty listing are expected.
        const auto want = blob_at(c.repo, chosen + ":" + p);
        if (want) EXPECT_EQ(read_file(c.repo / p), *want) << p;
        else EXPECT_FALSE(fs::exists(c.repo / p)) << p;
        EXPECT_EQ(git_line(c.repo, {"ls-files", "-s", "--", p}).empty(), !want) << p;
      }
      // A submodule is stored in the tree as a commit id under mode 160000, and that commit lives
      // in the submodule's own repository. The id is therefore compared instead of contents, once
      // in the index and once as the HEAD checked out in sub.
      const std::string commit = git_line(c.repo, {"rev-parse", chosen + ":sub"});
      EXPECT_EQ(git_line(c.repo, {"ls-files", "-s", "--", "sub"}), "160000 " + commit + " 0\tsub");
      EXPECT_EQ(git_line(c.repo / "sub", {"rev-parse", "HEAD"}), commit);

      // Every path goes back into conflict with the stages it had; the text
      // file is rebuilt from its recorded sides, labelled by its name.
      ASSERT_EQ(env.store.records.size(), paths.size());
      for (const auto& [path, blobs] : env.store.records) {
        ASSERT_TRUE(git::mark_paths_unresolved(service->provider(), c.repo, path, blobs)) << path;
        EXPECT_EQ(c.stages(path), stages[path]) << path;
      }
      EXPECT_EQ(read_file(c.repo / "text.txt"),
                "<<<<<<< text.txt\n" + stage2 + "=======\n" + stage3 + ">>>>>>> text.txt.theirs\n");
    }
  }
}

// Without ".gitmodules" (a side that dropped the submodule takes it along)
// and without a checkout, the index still names the path a gitlink: the
// chosen side's commit is recorded, and the conflict can be rebuilt.
TEST(TakeSide, AGitlinkWithoutGitmodulesTakesTheSidesCommit) {
  ConflictRepo c(Stop::Merge, true);
  fs::remove(c.repo / ".gitmodules");
  fs::remove_all(c.repo / "sub");
  // An empty folder is what a submodule looks like before it is checked out, so there is no
  // repository in it that could be asked for a commit.
  fs::create_directory(c.repo / "sub");
  auto service = make_service(c.repo);
  FakeEnvironment env;
  env.scope = {ProjectKind::Git, c.repo, service.get(), std::nullopt};
  const std::string stages = c.stages("sub");
  const auto blobs = git::parse_stage_blobs(stages);
  // Both sides need a commit for this to be a real choice; a side that deleted the submodule would
  // have no id to compare with below.
  ASSERT_TRUE(blobs.ours_oid && blobs.theirs_oid) << stages;
  // Passing blobs with the request means the caller already knows the stages of the path. The same
  // blobs serve to rebuild the conflict at the end.
  std::map<std::string, git::ResolvedBlobs> by_path = {{"sub", blobs}};
  auto report = take_side_operation(env, {"p", {"sub"}, ConflictSide::Theirs, by_path});
  ASSERT_TRUE(report) << report.error().display();
  // The expected entry is made from the id in the blobs alone, so the chosen commit must be
  // recorded although it cannot be checked out.
  EXPECT_EQ(git_line(c.repo, {"ls-files", "-s", "--", "sub"}), "160000 " + *blobs.theirs_oid + " 0\tsub");
  ASSERT_TRUE(git::mark_paths_unresolved(service->provider(), c.repo, "sub", blobs));
  EXPECT_EQ(c.stages("sub"), stages);
}

TEST(TakeSide, RecordedBlobsAndFailuresPartWay) {
  ConflictRepo c(Stop::Merge);
  auto service = make_service(c.repo);
  FakeEnvironment env;
  env.scope = {ProjectKind::Git, c.repo, service.get(), std::nullopt};
  auto blobs = git::parse_stage_blobs(c.stages("text.txt"));
  std::map<std::string, git::ResolvedBlobs> by_path = {{"text.txt", blobs}};
  // Paths are handled in the order given and earlier work is not rolled back. text.txt (with
  // supplied blobs) and bin.dat (without) are resolved, not-conflicted.txt stops the run, and
  // new.txt is not reached.
  auto out = take_side_operation(env, {"p", {"text.txt", "bin.dat", "not-conflicted.txt", "new.txt"},
                                       ConflictSide::Theirs, by_path});
  ASSERT_FALSE(out);
  EXPECT_EQ(read_file(c.repo / "text.txt"), "theirs\n");
  EXPECT_EQ(env.store.records.size(), 2u) << "both paths resolved before the failure are recorded";
  EXPECT_EQ(env.store.records["text.txt"], blobs);
  EXPECT_FALSE(git_line(c.repo, {"ls-files", "-u", "--", "new.txt"}).empty()) << "paths after it are untouched";
  EXPECT_EQ(env.events.size(), 1u) << "analytics sent also on failure";
  // ls-files puts a tab before the name, so searching with the tab avoids matching a longer name
  // that merely ends in text.txt.
  EXPECT_NE(env.unmerged_when_counted.find("\ttext.txt"), std::string::npos) << "sent before anything changed";

  auto outside = take_side_operation(env, {"p", {"../elsewhere.txt"}, ConflictSide::Ours, std::nullopt});
  ASSERT_FALSE(outside);
  // Only the end of the message is compared, which leaves room for context in front of it.
  EXPECT_TRUE(git::ends_with(outside.error().display(), "../elsewhere.txt is not inside " + c.repo.string()));
  EXPECT_EQ(env.events.size(), 1u) << "a path outside the folder is refused before anything is counted";
}

TEST(TakeSide, PathsNoLongerInConflictAreKept) {
  for (auto stop : {Stop::Merge, Stop::Rebase}) {
    for (auto side : {ConflictSide::Ours, ConflictSide::Theirs}) {
      SCOPED_TRACE(std::string(stop == Stop::Merge ? "merge, " : "rebase, ") + std::string(conflict_side_name(side)));
      ConflictRepo c(stop);
      auto service = make_service(c.repo);
      FakeEnvironment env;
      env.scope = {ProjectKind::Git, c.repo, service.get(), std::nullopt};
      write_file(c.repo / "text.txt", "merged by hand\n");
      // Adding the file replaces its conflict stages with one resolved entry, while the merge or
      // rebase itself is still under way. Taking a side now would overwrite the merge made by
      // hand.
      git_ok(c.repo, {"add", "text.txt"});
      const std::string staged = c.stages("text.txt");
      auto out = take_side_operation(env, {"p", {"text.txt"}, side, std::nullopt});
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().user_message(), "text.txt is not in conflict.");
      EXPECT_EQ(read_file(c.repo / "text.txt"), "merged by hand\n");
      EXPECT_EQ(c.stages("text.txt"), staged);
      EXPECT_TRUE(env.store.records.empty());
    }
  }
}

TEST(TakeSide, PathspecsReachingManyPathsAreRefused) {
  ConflictRepo c(Stop::Merge);
  auto service = make_service(c.repo);
  FakeEnvironment env;
  env.scope = {ProjectKind::Git, c.repo, service.get(), std::nullopt};
  const std::string index = git_line(c.repo, {"ls-files", "-s"});
  // "." would match the whole tree, "-D" and "--all" look like options, one name contains a line
  // break and the last is empty. Each must be refused by both functions, since
  // untrack_and_delete_path would otherwise remove files on the strength of such a name.
  for (std::string path : {".", "-D", "--all", "a\nb", ""}) {
    EXPECT_FALSE(take_side_operation(env, {"p", {path}, ConflictSide::Ours, std::nullopt})) << path;
    EXPECT_FALSE(untrack_and_delete_path(service->provider(), c.repo, path)) << path;
  }
  // The full listing includes stage numbers and ids, so even one resolved path would show up as a
  // difference.
  EXPECT_EQ(git_line(c.repo, {"ls-files", "-s"}), index);
  EXPECT_TRUE(env.store.records.empty());
}

TEST(TakeSide, AFolderIsNeverTakenAsAWhole) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "d" / "a.txt", "base\n");
  write_file(repo / "d" / "b.txt", "kept\n");
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "d" / "a.txt", "theirs\n");
  commit_all(repo, "theirs");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "d" / "a.txt", "ours\n");
  commit_all(repo, "ours");
  ASSERT_FALSE(git_run(repo, {"merge", "other"}));
  // b.txt is not in conflict, and its edit exists nowhere but in the folder. Checking out a side
  // for all of d would destroy it, so its text shows whether the folder was taken as a whole.
  write_file(repo / "d" / "b.txt", "unstaged edit\n");
  auto service = make_service(repo);
  FakeEnvironment env;
  env.scope = {ProjectKind::Git, repo, service.get(), std::nullopt};
  const std::string index = git_line(repo, {"ls-files", "-s"});
  for (const std::string path : {"d", "d/"})
    for (auto side : {ConflictSide::Ours, ConflictSide::Theirs}) {
      SCOPED_TRACE(path + " " + std::string(conflict_side_name(side)));
      EXPECT_FALSE(take_side_operation(env, {"p", {path}, side, std::nullopt}));
      EXPECT_EQ(read_file(repo / "d" / "b.txt"), "unstaged edit\n");
      EXPECT_EQ(git_line(repo, {"ls-files", "-s"}), index);
    }
  // The same environment accepts the file by its own name, so the refusals above came from naming
  // the folder and not from the state of the repository.
  ASSERT_TRUE(take_side_operation(env, {"p", {"d/a.txt"}, ConflictSide::Theirs, std::nullopt}));
  EXPECT_EQ(read_file(repo / "d" / "a.txt"), "theirs\n");
  EXPECT_EQ(read_file(repo / "d" / "b.txt"), "unstaged edit\n");
}

TEST(TakeSide, VosselProjectsAndPrefixes) {
  FakeEnvironment env;
  // With no service and a folder that does not exist, the request has to be turned down by project
  // kind before anything touches git.
  env.scope = {ProjectKind::Vossel, "/nowhere", nullptr, std::nullopt};
  auto out = take_side_operation(env, {"p", {"a"}, ConflictSide::Ours, std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().user_message(), kVosselTakeSideUnavailable);

  using git::KeptReason;
  // Each list gets one entry, so a list left out of the rewriting would show. Only paths gain
  // "libs/x/"; the kept reasons and the error text stay the same.
  const git::SubmoduleUpdateReport report{
      {{"a", KeptReason::LocalCommits}}, {{"b", "failed"}}, {"c"}, {"d"}, {{"e", KeptReason::IgnoredFiles}}};
  EXPECT_EQ(rewrite_change_paths_with_prefix(report, "libs/x"),
            (git::SubmoduleUpdateReport{{{"libs/x/a", KeptReason::LocalCommits}},
                                        {{"libs/x/b", "failed"}},
                                        {"libs/x/c"},
                                        {"libs/x/d"},
                                        {{"libs/x/e", KeptReason::IgnoredFiles}}}));
  EXPECT_EQ(rewrite_change_paths_with_prefix(report, std::nullopt), report);
  EXPECT_EQ(parse_conflict_side("theirs"), ConflictSide::Theirs);
  // An unknown name gives an empty result instead of falling back to one of the sides.
  EXPECT_FALSE(parse_conflict_side("both"));
}

}  // namespace
}  // namespace tw2::git_service::test
