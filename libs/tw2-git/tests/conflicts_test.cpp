#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>

#include "conflict_fixture.hpp"
#include "tw2/git/conflicts.hpp"
#include "tw2/git/mark_unresolved.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

using Kind = ConflictResolution::Kind;

// Below the top of the work tree git names its folder by the absolute path,
// here holding a folder name that is not UTF-8: the rebase is still seen.
TEST(RebaseInProgress, SeenFromASubfolderOfAPathThatIsNotUtf8) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "caf\xe9");
  write_file(repo / "sub" / "a.txt", "a");
  const auto h = new_handles();
  EXPECT_EQ(rebase_in_progress(h, repo / "sub"), false);
  fs::create_directories(repo / ".git" / "rebase-merge");
  EXPECT_EQ(rebase_in_progress(h, repo / "sub"), true);
  auto git_dir = query_git_dir(h, repo / "sub");
  ASSERT_TRUE(git_dir) << git_dir.error().display();
  EXPECT_EQ(fs::canonical(*git_dir), fs::canonical(repo / ".git"));
}

bool conflicted(const GitRunnerHandles& h, const fs::path& repo, std::string_view path) {
  auto list = list_conflicts(h, repo);
  EXPECT_TRUE(list);
  return std::ranges::any_of(list.value_or(std::vector<UnmergedEntry>{}),
                             [&](const auto& e) { return e.path == path; });
}

// The raw output of a git run in `dir`: a working file in UTF-16 is no text.
std::string git_bytes(const fs::path& dir, std::vector<std::string> args) {
  GitCommand c = new_git_command_standalone(git_config(), dir);
  c.args = std::move(args);
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  return out ? out->stdout_bytes : std::string();
}

TEST(Conflicts, ListsKindsOfARealMerge) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  auto list = list_conflicts(new_handles(), c.repo);
  ASSERT_TRUE(list);
  std::map<std::string, UnmergedKind> kinds;
  for (const auto& e : *list) kinds[e.path] = e.kind;
  EXPECT_EQ(kinds["text.txt"], UnmergedKind::BothModified);
  EXPECT_EQ(kinds["new.txt"], UnmergedKind::BothAdded);
  EXPECT_EQ(kinds["gone.txt"], UnmergedKind::DeletedByUs);
  EXPECT_EQ(kinds.size(), 5u);
}

TEST(Conflicts, SidesAreTheUsersDuringMergeAndRebase) {
  for (auto stop : {ConflictRepo::Stop::Merge, ConflictRepo::Stop::Rebase}) {
    SCOPED_TRACE(stop == ConflictRepo::Stop::Merge ? "merge" : "rebase");
    ConflictRepo c(stop);
    const auto h = new_handles();
    EXPECT_EQ(rebase_in_progress(h, c.repo), stop == ConflictRepo::Stop::Rebase);
    const std::string before = c.stages("text.txt");
    auto blobs = resolve_conflict_path(h, c.repo, "text.txt", {Kind::Ours, std::nullopt});
    ASSERT_TRUE(blobs) << blobs.error().display();
    EXPECT_EQ(read_file(c.repo / "text.txt"), "ours\n");
    EXPECT_TRUE(blobs->base_oid && blobs->ours_oid && blobs->theirs_oid);
    EXPECT_TRUE(contains(before, *blobs->ours_oid + " 2\t"));
    EXPECT_FALSE(conflicted(h, c.repo, "text.txt"));

    ASSERT_TRUE(resolve_conflict_path(h, c.repo, "bin.dat", {Kind::Theirs, std::nullopt}));
    EXPECT_EQ(read_file(c.repo / "bin.dat"), std::string("\0theirs\0", 8));
    ASSERT_TRUE(resolve_conflict_path(h, c.repo, "new.txt", {Kind::Resolved, "merged by hand\n"}));
    EXPECT_EQ(read_file(c.repo / "new.txt"), "merged by hand\n");
    EXPECT_FALSE(conflicted(h, c.repo, "new.txt"));

    // .gitattributes is union-merged whatever was chosen.
    ASSERT_TRUE(resolve_conflict_path(h, c.repo, ".gitattributes", {Kind::Theirs, std::nullopt}));
    const std::string attributes = read_file(c.repo / ".gitattributes");
    EXPECT_TRUE(contains(attributes, "*.ours text") && contains(attributes, "*.theirs text")) << attributes;
    EXPECT_FALSE(conflicted(h, c.repo, ".gitattributes"));
  }
}

// Git skips a byte-order mark only at the start of the file: united as
// text, the other side's mark would begin a later line and hide its rule.
TEST(Conflicts, AttributeUnionKeepsTheRulesOfSidesSavedWithAByteOrderMark) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string psd = "*.psd filter=lfs diff=lfs merge=lfs -text\n";
  const std::string kra = "*.kra filter=lfs diff=lfs merge=lfs -text\n";
  const std::string blend = "*.blend filter=lfs diff=lfs merge=lfs -text\n";
  const struct {
    std::optional<std::string> base;
    std::string ours, theirs;
  } cases[] = {
      {mark + psd, mark + psd + kra, mark + blend},
      {std::nullopt, mark + psd + kra, mark + blend},
      {psd, psd + kra, mark + blend},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& c = cases[i];
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "repo");
    if (c.base) {
      write_file(repo / ".gitattributes", *c.base);
      commit_all(repo, "base");
    }
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    write_file(repo / ".gitattributes", c.theirs);
    commit_all(repo, "theirs");
    git_ok(repo, {"checkout", "-q", "-"});
    write_file(repo / ".gitattributes", c.ours);
    commit_all(repo, "ours");
    ASSERT_FALSE(git_run(repo, {"merge", "-q", "other"}));
    const auto h = new_handles();
    ASSERT_TRUE(resolve_conflict_path(h, repo, ".gitattributes", {Kind::Ours, std::nullopt}));
    EXPECT_EQ(git_ok(repo, {"check-attr", "filter", "--", "a.psd", "a.kra", "a.blend"}),
              "a.psd: filter: lfs\na.kra: filter: lfs\na.blend: filter: lfs\n");
    const std::string united = read_file(repo / ".gitattributes");
    EXPECT_EQ(united.starts_with(mark), c.ours.starts_with(mark)) << united;
    EXPECT_EQ(united.find(mark, 1), std::string::npos) << united;
  }
}

// Git checks .gitattributes out with CRLF line ends under core.autocrlf; the
// united rules are written the same way, as git would write the staged file.
TEST(Conflicts, AttributeUnionIsWrittenAsGitChecksTheFileOut) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "repo");
  git_ok(repo, {"config", "core.autocrlf", "true"});
  write_file(repo / ".gitattributes", "*.dat binary\r\n");
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / ".gitattributes", "*.dat binary\r\n*.theirs text\r\n");
  commit_all(repo, "theirs");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / ".gitattributes", "*.dat binary\r\n*.ours text\r\n");
  commit_all(repo, "ours");
  ASSERT_FALSE(git_run(repo, {"merge", "-q", "other"}));
  const auto h = new_handles();
  ASSERT_TRUE(resolve_conflict_path(h, repo, ".gitattributes", {Kind::Ours, std::nullopt}));
  const std::string united = read_file(repo / ".gitattributes");
  EXPECT_EQ(united, git_bytes(repo, {"cat-file", "--filters", ":.gitattributes"}));
  EXPECT_EQ(united, "*.dat binary\r\n*.ours text\r\n*.theirs text\r\n");
}

// A TMPDIR that names no folder fails the attribute union as an error.
TEST(Conflicts, AMissingTemporaryFolderFailsTheAttributeUnion) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  const auto h = new_handles();
  std::optional<std::string> previous;
  if (const char* v = std::getenv("TMPDIR")) previous = v;
  ::setenv("TMPDIR", (c.tmp.path() / "no-such-folder").c_str(), 1);
  std::optional<GitExpected<ResolvedBlobs>> blobs;
  EXPECT_NO_THROW(blobs.emplace(resolve_conflict_path(h, c.repo, ".gitattributes", {Kind::Theirs, std::nullopt})));
  previous ? ::setenv("TMPDIR", previous->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_TRUE(blobs);
  ASSERT_FALSE(*blobs);
  EXPECT_TRUE(contains(blobs->error().display(), "temporary folder")) << blobs->error().display();
  EXPECT_TRUE(conflicted(h, c.repo, ".gitattributes"));
}

// Taking the side that deleted a file deletes it, and can be undone; the
// other side keeps its version.
TEST(Conflicts, TakingTheDeletingSideRemovesTheFile) {
  for (auto kind : {Kind::Ours, Kind::Theirs}) {
    SCOPED_TRACE(kind == Kind::Ours ? "ours" : "theirs");
    ConflictRepo c(ConflictRepo::Stop::Merge);
    const auto h = new_handles();
    const std::string stages_before = c.stages("gone.txt");
    auto blobs = resolve_conflict_path(h, c.repo, "gone.txt", {kind, std::nullopt});
    ASSERT_TRUE(blobs) << blobs.error().display();
    EXPECT_FALSE(conflicted(h, c.repo, "gone.txt"));
    EXPECT_EQ(fs::exists(c.repo / "gone.txt"), kind == Kind::Theirs) << "main deleted it";
    EXPECT_EQ(contains(c.stages("gone.txt"), " 0\t"), kind == Kind::Theirs);
    ASSERT_TRUE(mark_paths_unresolved(h, c.repo, "gone.txt", *blobs));
    EXPECT_EQ(c.stages("gone.txt"), stages_before);
  }
}

TEST(Conflicts, EveryResolutionCanBeUndoneAndGitattributesAreAlwaysUnited) {
  for (auto stop : {ConflictRepo::Stop::Merge, ConflictRepo::Stop::Rebase}) {
    SCOPED_TRACE(stop == ConflictRepo::Stop::Merge ? "merge" : "rebase");
    ConflictRepo c(stop);
    const auto h = new_handles();
    const std::string united = "*.dat binary\n*.ours text\n*.theirs text\n";  // sorted lines
    const std::string hand("\0hand\0", 6);
    const struct {
      const char* path;
      Kind kind;
      const std::string* content;  // Resolved with content; null: without
      const std::string* file;     // the working file afterwards (lines sorted); null: as it was
    } cases[] = {
        {".gitattributes", Kind::Ours, nullptr, &united},
        {".gitattributes", Kind::Theirs, nullptr, &united},
        {".gitattributes", Kind::Resolved, &hand, &united},
        {"bin.dat", Kind::Resolved, &hand, &hand},
        {"gone.txt", Kind::Resolved, nullptr, nullptr},
        {"text.txt", Kind::Resolved, nullptr, nullptr},
    };
    auto sorted_lines = [](const std::string& text) {
      std::vector<std::string_view> parts;
      for (auto line : lines(text)) parts.push_back(line);
      std::ranges::sort(parts);
      std::string out;
      for (auto line : parts)
        if (!line.empty()) out += std::string(line) + "\n";
      return out;
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.path);
      const std::string stages_before = c.stages(k.path);
      const std::string before = read_file(c.repo / k.path);
      ConflictResolution resolution{k.kind, std::nullopt};
      if (k.content) resolution.content = *k.content;
      auto blobs = resolve_conflict_path(h, c.repo, k.path, resolution);
      ASSERT_TRUE(blobs) << blobs.error().display();
      EXPECT_FALSE(conflicted(h, c.repo, k.path));
      if (k.path == std::string_view(".gitattributes"))
        EXPECT_EQ(sorted_lines(read_file(c.repo / k.path)), *k.file);
      else
        EXPECT_EQ(read_file(c.repo / k.path), k.file ? *k.file : before);
      EXPECT_TRUE(contains(c.stages(k.path), " 0\t")) << "staged as resolved";
      ASSERT_TRUE(mark_paths_unresolved(h, c.repo, k.path, *blobs));
      EXPECT_EQ(c.stages(k.path), stages_before);
    }
  }
}

// The conflict put back is written as git writes a working file: with the
// line ends and the encoding the path's attributes and settings ask for, so
// that git reads it back as the merged text and the path can be settled again.
TEST(Conflicts, AConflictPutBackIsWrittenInTheWorkingFormOfThePath) {
  const auto crlf = [](std::string_view text) { return replace_all(text, "\n", "\r\n"); };
  const auto utf16 = [](std::string_view text) {
    std::string out = "\xFF\xFE";
    for (char ch : text) out += std::string{ch, '\0'};
    return out;
  };
  const auto as_is = [](std::string_view text) { return std::string(text); };
  const struct {
    const char* name;
    const char* attributes;  // null: no attribute file
    const char* autocrlf;    // null: not set
    std::function<std::string(std::string_view)> committed_as;  // the working form the sides are written in
  } cases[] = {
      {"eol=crlf", "f.txt text eol=crlf\n", nullptr, crlf},
      {"core.autocrlf", nullptr, "true", as_is},
      {"working-tree-encoding", "f.txt text working-tree-encoding=UTF-16\n", nullptr, utf16},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "repo");
    if (k.autocrlf) git_ok(repo, {"config", "core.autocrlf", k.autocrlf});
    if (k.attributes) write_file(repo / ".gitattributes", k.attributes);
    write_file(repo / "f.txt", k.committed_as("base\nline2\n"));
    commit_all(repo, "base");
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    write_file(repo / "f.txt", k.committed_as("theirs\nline2\n"));
    commit_all(repo, "theirs");
    git_ok(repo, {"checkout", "-q", "main"});
    write_file(repo / "f.txt", k.committed_as("mine\nline2\n"));
    commit_all(repo, "mine");
    git_run(repo, {"merge", "other"});
    const auto h = new_handles();
    ASSERT_TRUE(conflicted(h, repo, "f.txt"));
    auto blobs = resolve_conflict_path(h, repo, "f.txt", {Kind::Ours, std::nullopt});
    ASSERT_TRUE(blobs) << blobs.error().display();
    ASSERT_TRUE(mark_paths_unresolved(h, repo, "f.txt", *blobs));

    const std::string file = read_file(repo / "f.txt");
    // Git's own clean and smudge of the working file are the judges.
    const std::string cleaned = std::string(trim(git_bytes(repo, {"hash-object", "-w", "--path=f.txt", "f.txt"})));
    ASSERT_FALSE(cleaned.empty()) << "git cannot read the working file back";
    EXPECT_EQ(git_bytes(repo, {"cat-file", "blob", cleaned}),
              "<<<<<<< f.txt\nmine\n=======\ntheirs\n>>>>>>> f.txt.theirs\nline2\n");
    EXPECT_EQ(file, git_bytes(repo, {"cat-file", "--filters", "--path=f.txt", cleaned}));
    auto settled = resolve_conflict_path(h, repo, "f.txt", {Kind::Resolved, std::nullopt});
    EXPECT_TRUE(settled) << settled.error().display();
    EXPECT_FALSE(conflicted(h, repo, "f.txt"));
  }
}

TEST(Conflicts, ResolvedContentIsNeverWrittenOutsideTheRepository) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  const auto h = new_handles();
  fs::create_directories(c.tmp / "outside");
  fs::create_directory_symlink(c.tmp / "outside", c.repo / "link");
  for (std::string path :
       {"../escape.txt", ".git/hooks/post-checkout", "link/x.txt", "/tmp/abs.txt", "in/../../escape.txt"}) {
    auto out = resolve_conflict_path(h, c.repo, path, {Kind::Resolved, "payload"});
    EXPECT_FALSE(out) << path;
  }
  EXPECT_FALSE(fs::exists(c.tmp / "escape.txt"));
  EXPECT_FALSE(fs::exists(c.repo / ".git" / "hooks" / "post-checkout"));
  EXPECT_TRUE(fs::is_empty(c.tmp / "outside"));
  EXPECT_TRUE(conflicted(h, c.repo, "text.txt")) << "nothing else was touched";
}

// A working file that is a link is never written through (into the git
// directory, out of the repository, or over another file of it); the
// conflict stays as it was.
TEST(Conflicts, WritesNeverFollowALinkIntoGitOrOutOfTheRepository) {
  const struct {
    const char* link;    // made a link before resolving
    const char* target;  // relative to the repository; "../" leaves it
    const char* path;    // resolved
    const char* victim;  // relative to the repository; must keep its content
    Kind kind;
  } cases[] = {
      {"dotgit", ".git", "dotgit/hooks/post-checkout", ".git/hooks/post-checkout", Kind::Resolved},
      {"text.txt", ".git/config", "text.txt", ".git/config", Kind::Resolved},
      {"text.txt", ".git/hooks/pre-commit", "text.txt", ".git/hooks/pre-commit", Kind::Resolved},
      {"text.txt", "../made-outside.txt", "text.txt", "../made-outside.txt", Kind::Resolved},
      {"text.txt", "bin.dat", "text.txt", "bin.dat", Kind::Resolved},
      {"away", "../no-such-folder", "away/x.txt", "../no-such-folder", Kind::Resolved},
      {".gitattributes", "../victim.txt", ".gitattributes", "../victim.txt", Kind::Theirs},
      {".gitattributes", ".git/info/attributes", ".gitattributes", ".git/info/attributes", Kind::Ours},
      {".gitattributes", "steady.attributes", ".gitattributes", "steady.attributes", Kind::Theirs},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " -> " + k.target);
    ConflictRepo c(ConflictRepo::Stop::Merge);
    const auto h = new_handles();
    fs::create_directories(c.repo / ".git" / "info");
    write_file(c.repo / "../victim.txt", "precious\n");
    write_file(c.repo / ".git/info/attributes", "precious\n");
    write_file(c.repo / "steady.attributes", "precious\n");
    const fs::path victim = c.repo / k.victim;
    const bool existed = fs::exists(victim);
    const std::string before = existed ? read_file(victim) : "";
    fs::remove(c.repo / k.link);
    fs::create_symlink(k.target, c.repo / k.link);
    const std::string stages = c.stages(k.path);
    EXPECT_FALSE(resolve_conflict_path(h, c.repo, k.path, {k.kind, "payload\n"}));
    EXPECT_EQ(fs::exists(victim), existed);
    if (existed) {
      EXPECT_EQ(read_file(victim), before);
    }
    EXPECT_EQ(c.stages(k.path), stages);
  }
}

// A side taken again once the path is resolved (a repeated request) keeps
// what the user edited since, rather than emptying or reverting the file.
TEST(Conflicts, PathsNoLongerInConflictKeepLaterEdits) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  const auto h = new_handles();
  for (auto [path, kind] : {std::pair{".gitattributes", Kind::Theirs}, std::pair{"text.txt", Kind::Ours},
                            std::pair{"bin.dat", Kind::Theirs}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(resolve_conflict_path(h, c.repo, path, {Kind::Ours, std::nullopt}));
    write_file(c.repo / path, "edited later\n");
    const std::string stages = c.stages(path);
    auto again = resolve_conflict_path(h, c.repo, path, {kind, std::nullopt});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().user_message(), std::string(path) + " is not in conflict.");
    EXPECT_EQ(read_file(c.repo / path), "edited later\n");
    EXPECT_EQ(c.stages(path), stages);
  }
}

// A stage read that fails ends the resolution before anything changes: the
// ids it would have returned are the only way back into conflict.
TEST(Conflicts, AFailedStageReadLeavesThePathInConflict) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  const fs::path fake = c.tmp / "fake-git";
  write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = \"--stage\" ]; then exit 128; fi; done\nexec " +
                       git_config()->git_path.string() + " \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = fake;
  const auto h = GitRunnerHandles::create(config);
  const std::string text = read_file(c.repo / "text.txt");
  const std::string stages = c.stages("text.txt");
  for (const ConflictResolution& chosen : {ConflictResolution{Kind::Ours, std::nullopt},
                                           ConflictResolution{Kind::Theirs, std::nullopt},
                                           ConflictResolution{Kind::Resolved, std::nullopt},
                                           ConflictResolution{Kind::Resolved, "merged\n"}}) {
    SCOPED_TRACE(static_cast<int>(chosen.kind));
    EXPECT_FALSE(resolve_conflict_path(h, c.repo, "text.txt", chosen));
    EXPECT_EQ(c.stages("text.txt"), stages);
    EXPECT_EQ(read_file(c.repo / "text.txt"), text);
  }
}

// During a rebase the user's side is git's "theirs": a git directory that
// cannot be asked for leaves the side unknown, and nothing is taken.
TEST(Conflicts, AnUnreadGitDirectoryTakesNoSideOfARebase) {
  ConflictRepo c(ConflictRepo::Stop::Rebase);
  const fs::path fake = c.tmp / "fake-git";
  write_file(fake, "#!/bin/sh\ncase \"$*\" in\n  *\"rev-parse --git-dir\"*) echo 'fatal: no git directory' >&2; "
                   "exit 128;;\nesac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = fake;
  const auto h = GitRunnerHandles::create(config);
  const std::string text = read_file(c.repo / "text.txt");
  const std::string stages = c.stages("text.txt");
  for (Kind side : {Kind::Ours, Kind::Theirs}) {
    SCOPED_TRACE(static_cast<int>(side));
    auto taken = resolve_conflict_path(h, c.repo, "text.txt", {side, std::nullopt});
    ASSERT_FALSE(taken) << "a failed look passed for no rebase";
    EXPECT_NE(taken.error().display().find("no git directory"), std::string::npos) << taken.error().display();
    EXPECT_EQ(c.stages("text.txt"), stages);
    EXPECT_EQ(read_file(c.repo / "text.txt"), text);
  }
}

// Without recorded ids the sides are looked up again; a lookup that fails is
// no missing side, and the resolved path stays as it is rather than losing
// its index entry or coming back with fewer stages than it had.
TEST(Conflicts, AFailedSideLookupLeavesAResolvedPathAsItIs) {
  const struct {
    const char* name;
    const char* failing;  // a `case` pattern over git's arguments
  } cases[] = {
      {"git directory", "*\"rev-parse --git-dir\"*"},
      {"their side", "*MERGE_HEAD*:text.txt*|*ls-tree*MERGE_HEAD*"},
      {"merge base", "*merge-base*"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConflictRepo c(ConflictRepo::Stop::Merge);
    const auto h = new_handles();
    const std::string conflict_stages = c.stages("text.txt");
    ASSERT_TRUE(resolve_conflict_path(h, c.repo, "text.txt", {Kind::Ours, std::nullopt}));
    const fs::path fake = c.tmp / "fake-git";
    write_file(fake, std::string("#!/bin/sh\ncase \"$*\" in\n  ") + k.failing +
                         ") echo 'fatal: lookup failed' >&2; exit 128;;\nesac\nexec '" +
                         git_config()->git_path.string() + "' \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto config = std::make_shared<GitRunnerConfig>(*git_config());
    config->git_path = fake;
    const std::string text = read_file(c.repo / "text.txt");
    const std::string stages = c.stages("text.txt");
    auto marked = mark_paths_unresolved(GitRunnerHandles::create(config), c.repo, "text.txt", std::nullopt);
    ASSERT_FALSE(marked) << "a failed lookup passed for a missing side";
    EXPECT_TRUE(contains(marked.error().display(), "lookup failed")) << marked.error().display();
    EXPECT_EQ(c.stages("text.txt"), stages);
    EXPECT_EQ(read_file(c.repo / "text.txt"), text);
    // With git answering, the same call brings back every stage.
    ASSERT_TRUE(mark_paths_unresolved(h, c.repo, "text.txt", std::nullopt));
    EXPECT_EQ(c.stages("text.txt"), conflict_stages);
  }
  // A side that lacks the path is still a missing side, not a failure.
  ConflictRepo c(ConflictRepo::Stop::Merge);
  const auto h = new_handles();
  const std::string stages = c.stages("gone.txt");
  ASSERT_TRUE(resolve_conflict_path(h, c.repo, "gone.txt", {Kind::Theirs, std::nullopt}));
  ASSERT_TRUE(mark_paths_unresolved(h, c.repo, "gone.txt", std::nullopt));
  EXPECT_EQ(c.stages("gone.txt"), stages);
}

TEST(Conflicts, SubmoduleConflictsMoveTheCheckoutUnlessItHasLocalWork) {
  ConflictRepo c(ConflictRepo::Stop::Merge, true);
  const auto h = new_handles();
  ASSERT_TRUE(conflicted(h, c.repo, "sub"));
  auto is_sub = is_submodule_path(h, c.repo, "sub");
  ASSERT_TRUE(is_sub && *is_sub);
  // Marking it resolved, with or without text, would record whatever the
  // checkout happens to be at; only a side is taken.
  const std::string stages = c.stages("sub");
  for (const auto& content : {std::optional<std::string>("text"), std::optional<std::string>()}) {
    SCOPED_TRACE(content.value_or("no content"));
    auto refused = resolve_conflict_path(h, c.repo, "sub", {Kind::Resolved, content});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_message(), "Choose a side for sub instead.");
    EXPECT_EQ(c.stages("sub"), stages);
  }

  auto entries = unmerged_gitlink_entries(h, c.repo, "sub");
  ASSERT_TRUE(entries && *entries);
  std::string theirs;
  for (const auto& e : **entries)
    if (e.stage == 3) theirs = e.oid;
  // Untracked files alone are no local work: the checkout still moves.
  write_file(c.repo / "sub" / "scratch.txt", "scratch");
  ASSERT_TRUE(resolve_conflict_path(h, c.repo, "sub", {Kind::Theirs, std::nullopt}));
  EXPECT_TRUE(contains(c.stages("sub"), "160000 " + theirs + " 0\tsub"));
  EXPECT_EQ(trim(git_ok(c.repo / "sub", {"rev-parse", "HEAD"})), theirs);

  // Local-only work in the submodule keeps its checkout where it is.
  write_file(c.repo / "sub" / "mine.txt", "mine");
  const std::string local = commit_all(c.repo / "sub", "local only");
  auto report = move_submodule_to_side(h, c.repo, "sub", theirs);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->skipped, (std::vector<PathReason>{{"sub", KeptReason::LocalCommits}}));
  EXPECT_EQ(trim(git_ok(c.repo / "sub", {"rev-parse", "HEAD"})), local);
}

// A gitlink conflict is one whether or not ".gitmodules" is there (deleted
// along with the submodule on one side, or never written): a checkout of a
// side would otherwise leave the index at the submodule's current commit.
TEST(Conflicts, AGitlinkTakesTheChosenCommitWithoutGitmodules) {
  const struct {
    ConflictRepo::Stop stop;
    Kind kind;
    int stage;  // the index stage whose commit is recorded
  } cases[] = {{ConflictRepo::Stop::Merge, Kind::Ours, 2},
               {ConflictRepo::Stop::Merge, Kind::Theirs, 3},
               {ConflictRepo::Stop::Rebase, Kind::Ours, 3},
               {ConflictRepo::Stop::Rebase, Kind::Theirs, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.stage) + (k.stop == ConflictRepo::Stop::Merge ? " merge" : " rebase"));
    ConflictRepo c(k.stop, true);
    const auto h = new_handles();
    fs::remove(c.repo / ".gitmodules");
    std::string wanted;
    // Named: the lines are views into it, and a temporary would be gone
    // before the loop reads them.
    const std::string stages = c.stages("sub");
    for (auto line : lines(stages))
      if (contains(line, " " + std::to_string(k.stage) + "\tsub")) wanted = split_whitespace(line)[1];
    ASSERT_FALSE(wanted.empty()) << stages;
    auto blobs = resolve_conflict_path(h, c.repo, "sub", {k.kind, std::nullopt});
    ASSERT_TRUE(blobs) << blobs.error().display();
    EXPECT_EQ(c.stages("sub"), "160000 " + wanted + " 0\tsub\n");
  }
}

// Nothing but the index names the path a gitlink once ".gitmodules" and the
// checkout are gone: marking it resolved is still refused, and a side taken
// can still be put back into conflict as gitlinks.
TEST(Conflicts, AGitlinkWithoutGitmodulesOrCheckoutIsNeverAFile) {
  ConflictRepo c(ConflictRepo::Stop::Merge, true);
  const auto h = new_handles();
  fs::remove(c.repo / ".gitmodules");
  fs::remove_all(c.repo / "sub");
  fs::create_directory(c.repo / "sub");
  const std::string stages = c.stages("sub");
  auto refused = resolve_conflict_path(h, c.repo, "sub", {Kind::Resolved, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(), "Choose a side for sub instead.");
  EXPECT_EQ(c.stages("sub"), stages);
  auto blobs = resolve_conflict_path(h, c.repo, "sub", {Kind::Theirs, std::nullopt});
  ASSERT_TRUE(blobs) << blobs.error().display();
  ASSERT_TRUE(mark_paths_unresolved(h, c.repo, "sub", *blobs));
  EXPECT_EQ(c.stages("sub"), stages);
}

// A merge of "other" into "main" stopped with both sides changing each of
// `paths`; "steady.txt" is tracked and left alone by both.
fs::path stopped_merge(const fs::path& dir, const std::vector<std::string>& paths) {
  const fs::path repo = make_repo(dir);
  write_file(repo / "steady.txt", "steady\n");
  for (const auto& p : paths) write_file(repo / p, "base\n");
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  for (const auto& p : paths) write_file(repo / p, "theirs\n");
  commit_all(repo, "theirs");
  git_ok(repo, {"checkout", "-q", "main"});
  for (const auto& p : paths) write_file(repo / p, "ours\n");
  commit_all(repo, "ours");
  EXPECT_FALSE(git_run(repo, {"merge", "other"}));
  return repo;
}

TEST(Conflicts, PathsAreListedAndResolvedExactlyAsNamed) {
  TempDir tmp;
  const std::vector<std::string> paths = {"note ", "a:b.txt", "12:30 notes.md", "caf\xe9.txt"};
  const fs::path repo = stopped_merge(tmp / "r", paths);
  const auto h = new_handles();
  auto list = list_conflicts(h, repo);
  ASSERT_TRUE(list);
  std::vector<std::string> listed;
  for (const auto& e : *list) listed.push_back(e.path);
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"12:30 notes.md", "a:b.txt", "caf\xe9.txt", "note "}));
  for (const auto& p : paths) {
    auto blobs = resolve_conflict_path(h, repo, p, {Kind::Ours, std::nullopt});
    ASSERT_TRUE(blobs) << debug_quote(p) << ": " << blobs.error().display();
    EXPECT_EQ(read_file(repo / p), "ours\n") << p;
    EXPECT_TRUE(git_run(repo, {"rev-parse", "--verify", "-q", ":0:" + p})) << "staged at stage 0";
    if (!is_valid_utf8(p)) continue;  // no text listing can show it
    const std::string staged = git_ok(repo, {"ls-files", "-s", "--", p});
    EXPECT_TRUE(contains(staged, " 0\t" + p + "\n")) << staged;
  }
  auto after = list_conflicts(h, repo);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST(Conflicts, ARestoredBlobKeepsTheModeOfTheFileItReplaces) {
  TempDir tmp;
  const fs::path repo = stopped_merge(tmp / "r", {"run.sh"});
  fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  const std::string theirs(trim(git_ok(repo, {"rev-parse", ":3:run.sh"})));
  ASSERT_TRUE(restore_filtered_blob(new_handles(), repo, "run.sh", theirs));
  EXPECT_EQ(read_file(repo / "run.sh"), "theirs\n");
  EXPECT_NE(fs::status(repo / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// A side written where the user removed the working file takes the mode it
// was committed with; `git add` would otherwise stage a mode change.
TEST(Conflicts, ARestoredBlobWithNoFileToReplaceTakesTheCommittedMode) {
  struct Case {
    const char* path;
    fs::perms committed;
    bool executable;
  };
  const Case cases[] = {{"run.sh", fs::perms(0755), true}, {"notes.txt", fs::perms(0644), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    auto commit_side = [&](const std::string& text, const std::string& message) {
      write_file(repo / c.path, text);
      fs::permissions(repo / c.path, c.committed);
      commit_all(repo, message);
    };
    commit_side("base\n", "base");
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    commit_side("theirs\n", "theirs");
    git_ok(repo, {"checkout", "-q", "main"});
    commit_side("ours\n", "ours");
    EXPECT_FALSE(git_run(repo, {"merge", "other"}));
    const std::string theirs(trim(git_ok(repo, {"rev-parse", ":3:" + std::string(c.path)})));
    fs::remove(repo / c.path);

    ASSERT_TRUE(restore_filtered_blob(new_handles(), repo, c.path, theirs));
    EXPECT_EQ(read_file(repo / c.path), "theirs\n");
    EXPECT_EQ(fs::status(repo / c.path).permissions() & fs::perms::owner_exec,
              c.executable ? fs::perms::owner_exec : fs::perms::none);
    ASSERT_TRUE(add_path(new_handles(), repo, c.path));
    EXPECT_TRUE(git_ok(repo, {"ls-files", "--stage", "--", c.path}).starts_with(c.executable ? "100755 " : "100644 "));
  }
}

// A resolution cut short part way (the disk fills up) leaves the conflicted
// text as it was and no temporary file beside it; the file size limit stands
// in for the full disk.
TEST(Conflicts, AResolutionCutShortKeepsTheConflictedText) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  const auto h = new_handles();
  fs::permissions(c.repo / "text.txt", fs::perms::owner_exec, fs::perm_options::add);
  const std::string before = read_file(c.repo / "text.txt");
  const std::string stages = c.stages("text.txt");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = resolve_conflict_path(h, c.repo, "text.txt", {Kind::Resolved, std::string(64 * 1024, 'r')});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<vcs::vcs_errors::Io>()) << cut.error().display();
  EXPECT_EQ(read_file(c.repo / "text.txt"), before);
  EXPECT_EQ(c.stages("text.txt"), stages) << "still in conflict";
  for (const auto& entry : fs::directory_iterator(c.repo))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".text.txt")) << entry.path();

  ASSERT_TRUE(resolve_conflict_path(h, c.repo, "text.txt", {Kind::Resolved, "mine\n"}));
  EXPECT_EQ(read_file(c.repo / "text.txt"), "mine\n");
  EXPECT_NE(fs::status(c.repo / "text.txt").permissions() & fs::perms::owner_exec, fs::perms::none)
      << "the replaced file keeps its mode";
}

TEST(Conflicts, ListingLeavesTheIndexFileAlone) {
  TempDir tmp;
  const fs::path repo = stopped_merge(tmp / "r", {"text.txt"});
  const fs::path index = repo / ".git" / "index";
  // Same content, other time stamp: a refreshing status would rewrite the index.
  fs::last_write_time(repo / "steady.txt", fs::last_write_time(repo / "steady.txt") - std::chrono::hours(1));
  fs::last_write_time(index, fs::last_write_time(index) - std::chrono::hours(2));
  const auto stamp = fs::last_write_time(index);
  const auto size = fs::file_size(index);
  auto list = list_conflicts(new_handles(), repo);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(fs::last_write_time(index), stamp);
  EXPECT_EQ(fs::file_size(index), size);
}

TEST(Conflicts, StageBlobLines) {
  const std::string a(40, 'a'), b(40, 'b');
  EXPECT_EQ(parse_stage_blobs("100644 " + a + " 1\tx\n100644 " + b + " 3\tx\nshort\n"),
            (ResolvedBlobs{a, std::nullopt, b}));
  EXPECT_EQ(parse_stage_blobs(""), ResolvedBlobs{});
}

}  // namespace
}  // namespace tw2::git::test

namespace tw2::git::test {
namespace {

TEST(Conflicts, HostileNamesChangeOnlyWhatTheCallShould) {
  ConflictRepo c(ConflictRepo::Stop::Merge);
  const auto h = new_handles();
  const std::string index = git_ok(c.repo, {"ls-files", "-s"});
  const std::string branches = git_ok(c.repo, {"for-each-ref"});
  for (std::string path : {"-D", "--delete", "--all", "-f", "a\nb", "--", ".", "*"}) {
    for (auto kind : {ConflictResolution::Kind::Ours, ConflictResolution::Kind::Theirs}) {
      auto out = resolve_conflict_path(h, c.repo, path, {kind, std::nullopt});
      EXPECT_FALSE(out) << path;
    }
  }
  EXPECT_EQ(git_ok(c.repo, {"ls-files", "-s"}), index) << "no other path was resolved";
  EXPECT_EQ(git_ok(c.repo, {"for-each-ref"}), branches);
  EXPECT_EQ(read_file(c.repo / "text.txt").find("<<<<<<<"), 0u);
}

// A folder holding a conflicted file is not that file: no resolution of it
// touches the index or the unstaged edits of the files under it.
TEST(Conflicts, AFolderIsNeverResolvedAsAWhole) {
  TempDir tmp;
  const fs::path repo = stopped_merge(tmp / "r", {"d/a.txt"});
  write_file(repo / "d" / "b.txt", "kept\n");
  git_ok(repo, {"add", "d/b.txt"});
  write_file(repo / "d" / "b.txt", "unstaged edit\n");
  const std::string index = git_ok(repo, {"ls-files", "-s"});
  const auto h = new_handles();
  const struct {
    const char* path;
    ConflictResolution resolution;
  } cases[] = {{"d", {Kind::Ours, std::nullopt}},
               {"d/", {Kind::Theirs, std::nullopt}},
               {"d", {Kind::Resolved, std::nullopt}},
               {"d", {Kind::Resolved, "text\n"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_FALSE(resolve_conflict_path(h, repo, k.path, k.resolution));
    EXPECT_EQ(read_file(repo / "d" / "b.txt"), "unstaged edit\n");
    EXPECT_EQ(git_ok(repo, {"ls-files", "-s"}), index);
  }
  ASSERT_TRUE(resolve_conflict_path(h, repo, "d/a.txt", {Kind::Ours, std::nullopt}));
  EXPECT_EQ(read_file(repo / "d" / "a.txt"), "ours\n");
  EXPECT_EQ(read_file(repo / "d" / "b.txt"), "unstaged edit\n");
}

}  // namespace
}  // namespace tw2::git::test
