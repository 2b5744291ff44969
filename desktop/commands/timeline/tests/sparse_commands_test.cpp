/*
 * Runs the sparse checkout commands against real temporary repositories, after checking the rules
 * for titles, options and decisions by themselves. A preflight reports what an action would touch,
 * a check turns that report into one answer, and the action then runs as an operation that changes
 * the checkout and tells of it by events. Services keep slices of state such as changes, tree and
 * sparse, so tests that alter files behind a service clear the slice concerned. Later tests put a
 * wrapped git or a stub git-lfs in place to force failures, and the last ones bring dropped paths
 * into the view, through git or through a seam that records what it is handed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "timeline_fixture.hpp"
#include "tw2/commands/timeline/sparse_views.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/operations/registry.hpp"

namespace tw2::commands::timeline::test {
namespace {

using Strings = std::vector<std::string>;

TEST(SparseRules, TitlesOptionsAndFailureTexts) {
  EXPECT_EQ(make_sparse_title(false, 1), "Offloading");
  EXPECT_EQ(make_sparse_title(true, 4), "Excluding 4 items");
  // As an object, proceed_non_cone is required and clear_ignored falls back to false. As an array
  // the fields go by position, proceed_non_cone first, and both must be there: [false, true] sets
  // clear_ignored.
  auto only = make_sparse_options_from_json({{"proceed_non_cone", true}});
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->proceed_non_cone);
  EXPECT_FALSE(only->clear_ignored);
  auto both = make_sparse_options_from_json(json::array({false, true}));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->clear_ignored);
  // In turn: the required field missing, too few elements, too many, neither object nor array, and
  // a number where a boolean belongs.
  for (json bad : {json{{"clear_ignored", true}}, json::array(), json::array({true, true, true}), json("x"),
                   json{{"proceed_non_cone", 1}}})
    EXPECT_FALSE(make_sparse_options_from_json(bad)) << bad.dump();
  EXPECT_EQ(make_sparse_options_from_json(json::array()).error(),
            "invalid length 0, expected struct MakeSparseOptions with 2 elements");
  EXPECT_EQ(make_sparse_options_from_json(json::array({true, true, true})).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(download_options_from_json(json::array()).error(),
            "invalid length 0, expected struct DownloadOptions with 1 element");
  EXPECT_EQ(download_options_from_json(json::array({true, false})).error(),
            "invalid length 2, expected fewer elements in array");
  EXPECT_TRUE(download_options_from_json(json::array({true}))->proceed_non_cone);
  EXPECT_EQ(submodule_failure_text({}), "");
  // The first failure is quoted in full and the others are just counted, so two failures read "1
  // more submodule" and three read "2 more submodules".
  EXPECT_EQ(submodule_failure_text({{"a", "e1"}, {"b", "e2"}}), "a could not be downloaded: e1 (and 1 more submodule)");
  EXPECT_EQ(submodule_failure_text({{"a", "e1"}, {"b", "e2"}, {"c", "e3"}}),
            "a could not be downloaded: e1 (and 2 more submodules)");
}

TEST(SparseRules, TheCheckTakesTheFirstMatchingRule) {
  // One report is filled step by step, and each addition outranks what was there before. For
  // MakeSparse the order that results is protected paths, targets with nothing tracked, pending
  // changes, ignored files, then proceed.
  SparsePreflightReport r;
  // `yes` is the user's consent to downloading everything, and `setting` the stored choice about
  // clearing ignored files, empty when none was made.
  auto decide = [](const SparsePreflightReport& x, SparseActionKind k, bool yes, std::optional<bool> setting) {
    return json(sparse_check_decision(x, k, yes, setting));
  };
  EXPECT_EQ(decide(r, SparseActionKind::DisableAll, false, std::nullopt), (json{{"type", "confirmDownloadAll"}}));
  EXPECT_EQ(decide(r, SparseActionKind::DisableAll, true, std::nullopt),
            (json{{"type", "proceed"}, {"proceedNonCone", false}, {"clearIgnored", false}}));
  r.ignored_in_target = {"a/x.tmp"};
  r.cone_safety = 2;
  EXPECT_EQ(decide(r, SparseActionKind::MakeSparse, false, std::nullopt),
            (json{{"type", "askIgnored"}, {"files", {"a/x.tmp"}}, {"proceedNonCone", true}}));
  // A stored choice answers the question about ignored files, so the check goes on and carries
  // clearIgnored along.
  EXPECT_EQ(decide(r, SparseActionKind::MakeSparse, false, true)["clearIgnored"], true);
  // Ignored files matter only when a folder is taken out; a download over the same report does not
  // ask.
  EXPECT_EQ(decide(r, SparseActionKind::Download, false, std::nullopt)["type"], "proceed");
  r.pending_changes_in_target = {"a/b", "a/c"};
  EXPECT_EQ(decide(r, SparseActionKind::MakeSparse, true, true), (json{{"type", "pendingChanges"}, {"count", 2}}));
  r.untracked_targets = {"empty"};
  // An untracked target stops a MakeSparse before its pending changes are looked at. Download
  // skips that rule, so the same report still ends at pendingChanges.
  EXPECT_EQ(decide(r, SparseActionKind::MakeSparse, true, true)["type"], "nothingToExclude");
  EXPECT_EQ(decide(r, SparseActionKind::Download, true, true)["type"], "pendingChanges");
  r.protected_paths_in_target = {".tw"};
  EXPECT_EQ(decide(r, SparseActionKind::MakeSparse, true, true), (json{{"type", "protected"}}));
}

// A repository with art/ (two files, one ignored file), docs/ and a folder
// that holds only an untracked file.
struct SparseViews : TimelineTest {
  fs::path repo;
  void SetUp() override {
    repo = make_repo(tmp.path() / "repo");
    write_file(repo / ".gitignore", "*.tmp\n");
    write_file(repo / "art/a.txt", "a");
    write_file(repo / "art/b.txt", "b");
    write_file(repo / "docs/d.txt", "d");
    commit_all(repo, "files");
    // Written after the commit: x.tmp matches the ignore pattern, while loose/ holds nothing that
    // git tracks. The tests rely on both to reach the questions about ignored files and empty
    // targets.
    write_file(repo / "art/x.tmp", "ignored");
    write_file(repo / "loose/new.txt", "untracked");
    add_repo(repo);
  }
  json check(json action, bool yes = true) { return h.ok("sparse_check", args({{"action", action}, {"yes", yes}})); }
};

// A tracked name that is not UTF-8 makes its folder tracked, not the preflight fail.
TEST_F(SparseViews, APreflightOverAFileNamedOutsideUtf8) {
  // The byte e9 alone is not valid UTF-8, whereas JSON text has to be, so the name cannot go into
  // a reply as it stands.
  write_file(repo / "docs/caf\xe9.txt", "c");
  commit_all(repo, "odd name");
  json report = h.ok("preflight_sparse", args({{"action", {{"kind", "make_sparse"}, {"paths", {"docs"}}}}}));
  EXPECT_EQ(report["untracked_targets"], json::array()) << report.dump();
  EXPECT_EQ(report["cone_safety"], "would_violate");
}

TEST_F(SparseViews, PreflightAndCheckOfAMakeSparse) {
  json report = h.ok("preflight_sparse", args({{"action", {{"kind", "make_sparse"}, {"paths", {"art"}}}}}));
  EXPECT_EQ(report["cone_safety"], "would_violate");
  EXPECT_EQ(report["current_mode"], "disabled");
  EXPECT_EQ(report["ignored_in_target"], json::array({"art/x.tmp"}));
  EXPECT_EQ(report["pending_changes_in_target"], json::array());
  // No setting is stored yet, so the ignored x.tmp leads to a question, even though `yes` is true.
  EXPECT_EQ(check({{"kind", "make_sparse"}, {"paths", {"art"}}})["type"], "askIgnored");
  // The setting takes effect on the next check without a restart, and its value is accepted in
  // capitals.
  write_file(h.context.data_dir / "application.ini", "[ui]\nclear_ignored_on_remove = TRUE\n");
  EXPECT_EQ(check({{"kind", "make_sparse"}, {"paths", {"art"}}}),
            (json{{"type", "proceed"}, {"proceedNonCone", true}, {"clearIgnored", true}}));
  // One target without tracked files is enough to stop the action. The answer names just that one,
  // not art beside it.
  EXPECT_EQ(check({{"kind", "make_sparse"}, {"paths", {"loose", "art"}}}),
            (json{{"type", "nothingToExclude"}, {"targets", {"loose"}}}));
  write_file(repo / "art/a.txt", "changed");
  // The checks above may have left a list of changes in the service that lacks this edit. Without
  // clearing it the next check could still answer from the clean state.
  repos->projects[kGitProject][""].git->state().changes.clear();
  EXPECT_EQ(check({{"kind", "make_sparse"}, {"paths", {"art"}}}), (json{{"type", "pendingChanges"}, {"count", 1}}));
  // This path is not tracked either, so the answer shows that protection is tested before "nothing
  // to exclude".
  EXPECT_EQ(check({{"kind", "make_sparse"}, {"paths", {".tw/settings"}}})["type"], "protected");
  EXPECT_EQ(check({{"kind", "disable_all"}}, false), (json{{"type", "confirmDownloadAll"}}));
  EXPECT_TRUE(h.error("sparse_check", args({{"action", {{"kind", "wipe"}}}, {"yes", true}}))
                  .starts_with("invalid args `action`"));
}

// The project must be open even when no path names a repository of it.
TEST_F(SparseViews, AProjectThatIsNotOpenFailsWithoutPaths) {
  const std::string other = "99999999-2222-4333-8444-555555555555";
  for (const char* kind : {"make_sparse", "download"}) {
    SCOPED_TRACE(kind);
    // With no paths there is no target whose repository would have to be found, so the open
    // project must be checked for its own sake.
    const json action{{"kind", kind}, {"paths", json::array()}};
    EXPECT_EQ(h.error("preflight_sparse", args({{"action", action}}, other)), "project " + other + " is not open");
    EXPECT_EQ(h.error("sparse_check", args({{"action", action}, {"yes", true}}, other)),
              "project " + other + " is not open");
  }
}

TEST_F(SparseViews, MakeSparseThenDisableSparse) {
  // Null means that no sparse state is known yet. After the runs below the same command replies
  // with an object, in the end with mode "disabled".
  EXPECT_EQ(h.ok("get_sparse_state", args()), nullptr);
  EXPECT_EQ(h.ok("make_sparse", args({{"paths", {"art"}}, {"options", {{"proceed_non_cone", true}}}})), nullptr);
  // The empty options object lacks proceed_non_cone and would be refused as well, so the error
  // shows that the paths are read first.
  for (const char* command : {"make_sparse", "download"})
    EXPECT_EQ(h.error(command, args({{"paths", {true}}, {"options", json::object()}})),
              std::string("invalid args `paths` for command `") + command +
                  "`: invalid type: boolean `true`, expected path string");
  EXPECT_FALSE(fs::exists(repo / "art/a.txt"));
  EXPECT_TRUE(fs::exists(repo / "docs/d.txt"));
  EXPECT_EQ(started_payload()["title"], "Offloading");
  EXPECT_EQ(started_payload()["kind"], "make_sparse");
  EXPECT_EQ(op_events().front(), "op:started");
  EXPECT_EQ(op_events().back(), "op:finished");
  json state = h.ok("get_sparse_state", args());
  // A cone lists the folders to keep and cannot say "all but art", so the definition becomes a
  // pattern list with a negated entry.
  EXPECT_EQ(state["mode"], "noncone");
  EXPECT_NE(std::find(state["patterns"].begin(), state["patterns"].end(), "!/art/"), state["patterns"].end())
      << state.dump();
  {
    // The recorded slice names are shared fixture state, guarded by this mutex.
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(slices.begin(), slices.end(), "vcs://state/sparse"), slices.end());
  }
  EXPECT_EQ(h.ok("disable_sparse", args()), nullptr);
  EXPECT_TRUE(fs::exists(repo / "art/a.txt"));
  EXPECT_EQ(h.ok("get_sparse_state", args())["mode"], "disabled");
}

// Offloading a folder named like a glob class takes out that folder only.
TEST_F(SparseViews, MakeSparseOfAFolderNamedLikeAGlobTakesOutOnlyIt) {
  // As a glob, v[1] matches the name v1 and not itself. Passed on unescaped, it would take out the
  // wrong folder and leave the one that was asked for.
  write_file(repo / "v[1]/a.txt", "a");
  write_file(repo / "v1/b.txt", "b");
  commit_all(repo, "look-alikes");
  repos->projects[kGitProject][""].git->state().changes.clear();
  EXPECT_EQ(h.ok("make_sparse", args({{"paths", {"v[1]"}}, {"options", {{"proceed_non_cone", true}}}})), nullptr);
  EXPECT_FALSE(fs::exists(repo / "v[1]/a.txt"));
  EXPECT_TRUE(fs::exists(repo / "v1/b.txt"));
}

// More offloaded files than one command line can name: they come back all
// the same, and the page is told how many.
TEST_F(SparseViews, DisableSparseBringsBackMoreFilesThanACommandLineHolds) {
  // A single folder name of 200 characters stays below the usual 255-byte limit for one name and
  // still makes each path long.
  const fs::path deep = repo / "big" / std::string(200, 'd');
  constexpr int kFiles = 12000;  // 12,000 paths of over 200 bytes: past 2 MiB of arguments
  for (int i = 0; i < kFiles; ++i) write_file(deep / ("f" + std::to_string(i) + ".txt"), "x");
  commit_all(repo, "many");
  repos->projects[kGitProject][""].git->state().changes.clear();
  ASSERT_EQ(h.ok("make_sparse", args({{"paths", {"big"}}, {"options", {{"proceed_non_cone", true}}}})), nullptr);
  ASSERT_FALSE(fs::exists(deep / "f0.txt"));
  EXPECT_EQ(h.ok("disable_sparse", args()), nullptr);
  EXPECT_TRUE(fs::exists(deep / "f0.txt"));
  // The first and the last file are both looked at, so a run that brought back just part of a
  // split list would show.
  EXPECT_TRUE(fs::exists(deep / ("f" + std::to_string(kFiles - 1) + ".txt")));
  // Other progress updates may carry no description, hence the lookup with a default. The expected
  // count is the full 12000, not the size of one batch.
  bool told = false;
  for (const auto& e : h.events())
    if (e.name == "op:progress" && e.payload["update"].value("description", "") ==
                                       "Downloading " + std::to_string(kFiles) + " offloaded file(s)\u2026")
      told = true;
  EXPECT_TRUE(told);
}

TEST_F(SparseViews, MakeSparseIsRefusedWhileFilesHavePendingChanges) {
  write_file(repo / "art/a.txt", "changed");
  const std::string error = h.error("make_sparse", args({{"paths", {"art"}}, {"options", {{"proceed_non_cone", true}}}}));
  // The operation's error object: the user's sentence and the error's code.
  EXPECT_EQ(json::parse(error)["message"], "Cannot make sparse — 1 file(s) have pending changes") << error;
  EXPECT_EQ(json::parse(error)["category"], "pending_changes");
  EXPECT_TRUE(fs::exists(repo / "art/a.txt"));
  // The refusal comes from inside the operation, after it has started, unlike an unreadable
  // argument, which starts none.
  EXPECT_EQ(op_events(), (Strings{"op:started", "op:failed"}));
  // art/a.txt is still changed, but docs is clean. The request gets past the pending changes,
  // which count within the target only, and stops at the missing consent to leave cone mode.
  const std::string unapproved =
      h.error("make_sparse", args({{"paths", {"docs"}}, {"options", {{"proceed_non_cone", false}}}}));
  EXPECT_EQ(json::parse(unapproved)["category"], "cone_violation") << unapproved;
  EXPECT_TRUE(h.error("make_sparse", args({{"paths", {"docs"}}, {"options", {{"clear_ignored", true}}}}))
                  .starts_with("invalid args `options`"));
}

// Options the command cannot read are an argument error: no command-log entry.
TEST_F(SparseViews, OnlyReadableOptionsOpenACommandLogEntry) {
  struct Case {
    const char* command;
    json options;
    // True where the options can be read. The two cases before those lack proceed_non_cone or have
    // one array element too many.
    bool logged;
  } cases[] = {{"make_sparse", {{"clear_ignored", true}}, false},
               {"download", json::array({true, true}), false},
               {"make_sparse", {{"proceed_non_cone", true}}, true},
               {"download", json::array({true}), true}};
  for (const auto& c : cases) {
    // Both commands occur twice in the table, so entries of an earlier case would be counted
    // again.
    git::test::log_capture().clear();
    (void)h.call(c.command, args({{"paths", {"art"}}, {"options", c.options}}));
    Strings evs;
    for (const auto& e : git::test::log_capture().snapshot())
      if (e.target == "app" && e.field("cmd") == c.command) evs.push_back(e.field("ev"));
    EXPECT_EQ(evs, c.logged ? (Strings{"start", "end"}) : Strings{}) << c.command << " " << c.options.dump();
  }
}

TEST_F(SparseViews, NestedRepositoriesAreGroupedAndPrefixed) {
  const fs::path nested = make_repo(repo / "libs/core");
  write_file(nested / "src/s.txt", "s");
  commit_all(nested, "src");
  add_repo(nested, "libs/core");
  // The callback tells the grouping which nested repositories the project has; without it
  // "libs/core/src" could not be split into repository and inner path.
  timeline->nested_repos = [](const std::string&) { return Strings{"libs/core"}; };
  // A target inside a nested repository is filed under that repository with its prefix cut off, so
  // libs/core/src becomes src in group libs/core. A target that is the nested repository itself
  // goes to `submodules` instead. The root's group comes first, although the nested path was given
  // first.
  auto groups = group_sparse_targets(*timeline, kGitProject, {"libs/core/src", "docs", "libs/core"});
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(groups->submodules, (Strings{"libs/core"}));
  ASSERT_EQ(groups->groups.size(), 2u);
  EXPECT_EQ(groups->groups[0].key, "");
  EXPECT_EQ(groups->groups[0].paths, (Strings{"docs"}));
  EXPECT_EQ(groups->groups[1].key, "libs/core");
  EXPECT_EQ(groups->groups[1].paths, (Strings{"src"}));
  write_file(nested / "src/s.txt", "changed");
  json report =
      h.ok("preflight_sparse", args({{"action", {{"kind", "make_sparse"}, {"paths", {"docs", "libs/core/src"}}}}}));
  // Paths found inside the nested repository get their prefix back, so the page sees them relative
  // to the project.
  EXPECT_EQ(report["pending_changes_in_target"], json::array({"libs/core/src/s.txt"}));
  // An ignored folder holding nothing has no files to clear.
  write_file(nested / ".gitignore", "build/\n");
  fs::create_directories(nested / "build");
  json whole = h.ok("preflight_sparse", args({{"action", {{"kind", "make_sparse"}, {"paths", {"libs/core"}}}}}));
  EXPECT_EQ(whole["ignored_in_target"], json::array());
  write_file(nested / "build/out.o", "o");
  whole = h.ok("preflight_sparse", args({{"action", {{"kind", "make_sparse"}, {"paths", {"libs/core"}}}}}));
  // Once it holds a file, the ignored folder is reported as a whole, with a trailing slash,
  // instead of file by file.
  EXPECT_EQ(whole["ignored_in_target"], json::array({"libs/core/build/"}));
  EXPECT_EQ(h.error("preflight_sparse", args({{"action", {{"kind", "download"}, {"paths", {"../x"}}}}})),
            "Invalid project path: ../x");
}

// A nested repository whose git folder is gone: reading its sparse settings
// fails, which is not the same as having none.
TEST_F(SparseViews, AnUnreadableSparseStateOfANestedRepositoryIsNotDisabled) {
  Strings ids;
  for (const std::string id : {"libs/broken", "libs/cone", "libs/plain"}) {
    const fs::path nested = make_repo(repo / id);
    write_file(nested / "a/f.txt", "f");
    write_file(nested / "b/g.txt", "g");
    commit_all(nested, "files");
    add_repo(nested, id);
    ids.push_back(id);
  }
  // The callback outlives this statement, so it keeps its own copy of the ids.
  timeline->nested_repos = [ids](const std::string&) { return ids; };
  git_ok(repo / "libs/cone", {"sparse-checkout", "set", "--cone", "a"});
  fs::remove_all(repo / "libs/broken/.git");
  // Removing .git alone would let git search upwards and find the outer repository. A .git file
  // that points to a missing folder stops the search with an error.
  write_file(repo / "libs/broken/.git", "gitdir: " + (tmp.path() / "missing").string() + "\n");

  const std::string error = h.error("get_sparse_state", args({{"repo", "libs/broken"}}));
  // 128 is the code git exits with on a fatal error.
  EXPECT_TRUE(error.starts_with("command failed (exit 128): ")) << error;
  EXPECT_NE(error.find("not a git repository"), std::string::npos) << error;
  EXPECT_EQ(h.ok("get_sparse_state", args({{"repo", "libs/plain"}})),
            (json{{"mode", "disabled"}, {"patterns", json::array()}}));

  // Clears the warnings of the setup and of the direct reads above, so that the count below
  // belongs to the listing alone.
  git::test::log_capture().clear();
  // libs/plain has no sparse settings and is left out silently. libs/broken is left out too, but
  // with one warning, and it does not spoil the answer for libs/cone.
  EXPECT_EQ(list_sparse_submodules(*timeline, kGitProject, {""}), (Strings{"libs/cone"}));
  int warned = 0;
  for (const auto& e : git::test::log_capture().snapshot())
    if (e.level == logging::Level::Warn && e.field("message").starts_with("sparse state of a submodule unreadable: "))
      ++warned;
  EXPECT_EQ(warned, 1);
}

TEST_F(SparseViews, DownloadBringsFoldersBackAndGuardsTheCone) {
  // Cone mode keeps docs and the files at the top level, so art/ leaves the disk.
  git_ok(repo, {"sparse-checkout", "set", "--cone", "docs"});
  ASSERT_FALSE(fs::exists(repo / "art/a.txt"));
  // A file in cone mode needs consent; nothing changes without it.
  // The reply is the display text; the failure event keeps the error record.
  EXPECT_EQ(h.error("download", args({{"paths", {"art/a.txt"}}, {"options", {{"proceed_non_cone", false}}}})),
            "cone-violation safeguard was not approved");
  std::string failed;
  // The loop ends with the latest failure, which here is the one from the call just made.
  for (const auto& e : h.events())
    if (e.name == "op:failed") failed = e.payload["error"].get<std::string>();
  EXPECT_EQ(json::parse(failed)["category"], "cone_violation") << failed;
  EXPECT_FALSE(fs::exists(repo / "art/a.txt"));
  // With no tree loaded the name decides: on neither disk nor index, yet a file.
  ASSERT_FALSE(repos->projects[kGitProject][""].git->state().tree.read());
  EXPECT_EQ(h.error("download", args({{"paths", {"art/new.psd"}}, {"options", {{"proceed_non_cone", false}}}})),
            "cone-violation safeguard was not approved");
  // A folder can join a cone as it is, so the refusal of consent does not matter here and the mode
  // stays "cone" afterwards. A single file cannot, because a cone names folders only.
  EXPECT_EQ(h.ok("download", args({{"paths", {"art"}}, {"options", json::array({false})}})), nullptr);
  EXPECT_TRUE(fs::exists(repo / "art/b.txt"));
  EXPECT_EQ(started_payload()["title"], "Downloading Files");
  EXPECT_EQ(h.ok("get_sparse_state", args())["mode"], "cone");
  for (json bad : {json::array(), json::array({true, true}), json{{"other", true}}})
    EXPECT_TRUE(h.error("download", args({{"paths", {"art"}}, {"options", bad}})).starts_with("invalid args `options`"))
        << bad.dump();
}

// A sparse state git cannot read is a failure, not a checkout without sparse
// folders that would have nothing to download.
TEST_F(SparseViews, DownloadFailsWhenTheSparseStateCannotBeRead) {
  git_ok(repo, {"sparse-checkout", "set", "--cone", "docs"});
  // The repository data moves away and .git becomes a pointer to nothing, so the files remain but
  // each git call fails.
  fs::rename(repo / ".git", tmp.path() / "moved-git");
  write_file(repo / ".git", "gitdir: " + (tmp.path() / "missing").string() + "\n");
  const std::string error =
      h.error("download", args({{"paths", {"art"}}, {"options", {{"proceed_non_cone", false}}}}));
  EXPECT_TRUE(error.starts_with("command failed (exit 128): ")) << error;
  int failed = 0;
  for (const auto& e : h.events()) failed += e.name == "op:failed";
  // Exactly one: the state is read inside the operation, and its failure is reported once.
  EXPECT_EQ(failed, 1);
}

// The attribute lookup over the index is part of a cancellable operation.
TEST_F(SparseViews, TheLfsLookupStopsWhenTheOperationIsCancelled) {
  write_file(repo / ".gitattributes", "art/** filter=lfs\n");
  // A file name in the index that is not UTF-8 is listed as its bytes.
  write_file(repo / "art" / "caf\xe9.bin", "x");
  // Staged and not committed, since the lookup works on the index. art/x.tmp is ignored, so `add
  // -A` skips it and it is missing from the expected list.
  git_ok(repo, {"add", "-A"});
  auto& service = *repos->projects[kGitProject][""].git;
  const vcs::CancellationToken cancel;
  auto found = lfs_files_within(service, {"art"}, cancel);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, (std::vector<std::string>{"art/a.txt", "art/b.txt", "art/caf\xe9.bin"}));
  // The token handed to the first lookup is cancelled and used again; the second lookup must end
  // with the Cancelled error, not with an empty list.
  cancel.cancel();
  auto stopped = lfs_files_within(service, {"art"}, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>()) << stopped.error().display();
}

// art/ handed to LFS and offloaded; git-lfs is a stub that answers its
// version and otherwise runs `fetch_body`, while checkouts pass the files
// through unchanged instead of through the stub.
void offload_lfs_art_with_stub(TimelineTest& t, const fs::path& repo, const std::string& fetch_body) {
  // The folder holds a link to the real git and, beside it, the stub git-lfs. The configuration
  // names the link as its git.
  const fs::path bin = t.tmp.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(git::test::git_config()->git_path, bin / "git");
  // The body becomes the arm for all subcommands other than version. It is pasted into a shell
  // script, so it must be valid there and leave out the closing ";;".
  write_file(bin / "git-lfs", "#!/bin/sh\ncase \"$1\" in\n  version) echo 'git-lfs/3.9.9 (Tarnwick build)';;\n  *) " +
                                  fetch_body + ";;\nesac\n");
  fs::permissions(bin / "git-lfs", fs::perms::owner_all);
  // A copy, so the configuration shared with other tests keeps its real git path.
  auto config = std::make_shared<git::GitRunnerConfig>(*git::test::git_config());
  config->git_path = bin / "git";
  // Git prefers filter.lfs.process over smudge and clean, so it is emptied to let the two `cat`
  // filters act. This has to precede the commit below, which already runs the clean filter over
  // art/.
  for (const auto& [key, value] : {std::pair{"filter.lfs.process", ""}, {"filter.lfs.required", "false"},
                                   {"filter.lfs.smudge", "cat"}, {"filter.lfs.clean", "cat"}})
    git_ok(repo, {"config", key, value});
  write_file(repo / ".gitattributes", "art/** filter=lfs\n");
  commit_all(repo, "lfs");
  // Offloads art/ once its files are committed, which leaves the download something to bring back.
  git_ok(repo, {"sparse-checkout", "set", "--cone", "docs"});
  // The new service uses the configuration with the stub and holds no state from before the
  // offload.
  t.repos->projects[kGitProject][""].git =
      std::make_shared<git_service::GitRepoService>(repo, git::GitRunnerHandles::create(config));
}

// git-lfs starts its phases over: a lower percentage than the last one still
// reaches the operation, mapped into the pre-fetch's nine tenths of the bar.
TEST_F(SparseViews, DownloadPassesEveryLfsPercentageOnInItsPartOfTheBar) {
  // The stub first reads its input to the end, so the sender does not write into a closed pipe.
  // The carriage returns separate the updates the way a terminal progress line does.
  offload_lfs_art_with_stub(*this, repo,
                            "cat > /dev/null; printf 'Downloading LFS objects:  40%% (1/2), 1.5 MB\\r' >&2;"
                            " printf 'Downloading LFS objects:  30%% (1/2), 1.5 MB\\r' >&2");
  EXPECT_EQ(h.ok("download", args({{"paths", {"art"}}, {"options", {{"proceed_non_cone", false}}}})), nullptr);
  EXPECT_TRUE(fs::exists(repo / "art/a.txt"));
  // 40 percent of nine tenths is 0.36 and 30 percent is 0.27. The smaller value comes second, so
  // the bar is allowed to step back.
  EXPECT_EQ(bar_positions(), (std::vector<float>{0.36F, 0.27F}));
}

// An unreachable LFS server costs the content, not the folders: the sparse
// change still applies and one warning tells what was not fetched.
TEST_F(SparseViews, AFailingLfsPreFetchStillBringsTheFilesBack) {
  struct Case {
    const char* command;
    json arguments;
    // The text between start and end is the error itself, which the test leaves open. The download
    // counts 2 paths, a.txt and b.txt.
    std::string warning_start, warning_end;
  };
  const Case cases[] = {
      {"download", {{"paths", {"art"}}, {"options", {{"proceed_non_cone", false}}}},
       "download: LFS pre-fetch failed for 2 path(s): ",
       " (sparse-checkout will still apply; LFS blobs may need a manual retry)"},
      {"disable_sparse", json::object(), "disable_sparse: LFS pre-fetch failed; disabling anyway: ",
       " (working tree may hold LFS pointers until `git lfs fetch` is rerun)"},
  };
  offload_lfs_art_with_stub(*this, repo, "cat > /dev/null; echo 'batch request: server unreachable' >&2; exit 2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The case before brought art/ back, so each one offloads it again.
    git_ok(repo, {"sparse-checkout", "set", "--cone", "docs"});
    auto& state = repos->projects[kGitProject][""].git->state();
    // The sparse change was made behind the service, so the stored tree and sparse state would
    // still describe the earlier checkout.
    state.tree.clear();
    state.sparse.clear();
    ASSERT_FALSE(fs::exists(repo / "art/a.txt"));
    git::test::log_capture().clear();
    EXPECT_EQ(h.ok(c.command, args(c.arguments)), nullptr);
    EXPECT_TRUE(fs::exists(repo / "art/a.txt"));
    EXPECT_TRUE(fs::exists(repo / "art/b.txt"));
    Strings warnings;
    for (const auto& e : git::test::log_capture().snapshot())
      if (e.level == logging::Level::Warn && e.field("message").find("LFS pre-fetch failed") != std::string::npos)
        warnings.push_back(e.field("message"));
    // Just one, although two files went without their content.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with(c.warning_start)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(c.warning_end)) << warnings[0];
  }
}

// The lookup of which files LFS holds is part of the pre-fetch: its failure
// too leaves the content behind, not the folders.
TEST_F(SparseViews, AFailingLfsLookupStillBringsTheFilesBack) {
  struct Case {
    const char* command;
    json arguments;
    std::string warning_start;
  };
  // The lookup fails before the files are known, so the warning counts the 1 path that was asked
  // for and not the 2 files inside it.
  const Case cases[] = {
      {"download", {{"paths", {"art"}}, {"options", {{"proceed_non_cone", false}}}},
       "download: LFS pre-fetch failed for 1 path(s): "},
      {"disable_sparse", json::object(), "disable_sparse: LFS pre-fetch failed; disabling anyway: "},
  };
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // The wrapper looks through all arguments, because options may come before the subcommand. It
  // fails for check-attr alone and hands everything else to the real git, so the sparse change
  // itself can succeed.
  write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = check-attr ] && { echo 'attributes unreadable' >&2; "
                          "exit 1; }; done\nexec '" + git::test::git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto config = std::make_shared<git::GitRunnerConfig>(*git::test::git_config());
  config->git_path = bin / "git";
  repos->projects[kGitProject][""].git =
      std::make_shared<git_service::GitRepoService>(repo, git::GitRunnerHandles::create(config));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    git_ok(repo, {"sparse-checkout", "set", "--cone", "docs"});
    auto& state = repos->projects[kGitProject][""].git->state();
    state.tree.clear();
    state.sparse.clear();
    ASSERT_FALSE(fs::exists(repo / "art/a.txt"));
    git::test::log_capture().clear();
    EXPECT_EQ(h.ok(c.command, args(c.arguments)), nullptr);
    EXPECT_TRUE(fs::exists(repo / "art/a.txt"));
    Strings warnings;
    for (const auto& e : git::test::log_capture().snapshot())
      if (e.level == logging::Level::Warn && e.field("message").find("LFS pre-fetch failed") != std::string::npos)
        warnings.push_back(e.field("message"));
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with(c.warning_start)) << warnings[0];
    // What git wrote to its error output reaches the warning, so the log tells why the content is
    // missing.
    EXPECT_NE(warnings[0].find("attributes unreadable"), std::string::npos) << warnings[0];
  }
}

TEST_F(TimelineTest, VosselSparseViewsNeedTheVosselSide) {
  repos->add_vossel(kVosselProject);
  // Reading works without the Vossel side and answers "disabled"; changing the view does not.
  EXPECT_EQ(h.ok("get_sparse_state", args({}, kVosselProject)), (json{{"mode", "disabled"}, {"patterns", json::array()}}));
  EXPECT_EQ(h.error("disable_sparse", args({}, kVosselProject)), "the Vossel back end is not part of this build");
}

}  // namespace
}  // namespace tw2::commands::timeline::test

namespace tw2::commands::timeline::test {
namespace {

// The Vossel side as the drop reaches it: what it was handed.
struct DropSeam final : VosselCommandSeam {
  // One entry per call of include_dropped, with the flag at an index belonging to the path at the
  // same index. The other overrides give empty or fixed answers.
  std::vector<std::pair<std::vector<std::string>, std::vector<bool>>> drops;
  std::expected<std::vector<git::TimelineCommit>, std::string> timeline_page(const operations::RepoHandle&,
                                                                             std::uint32_t, std::uint32_t) override {
    return {};
  }
  std::optional<git_service::LaneSets> lane_sets(const operations::RepoHandle&) override { return std::nullopt; }
  std::expected<std::vector<git::TimelineCommit>, std::string> parent_lane(const operations::RepoHandle&,
                                                                           const std::optional<std::string>&,
                                                                           std::uint32_t, std::uint32_t) override {
    return {};
  }
  std::expected<std::vector<git::TimelineCommit>, std::string> merge_commits(const operations::RepoHandle&,
                                                                            const std::string&, std::uint32_t,
                                                                            std::uint32_t) override {
    return std::vector<git::TimelineCommit>{};
  }
  std::expected<std::optional<std::string>, std::string> merge_source_branch(const operations::RepoHandle&,
                                                                             const std::string&) override {
    return std::nullopt;
  }
  std::expected<git_service::ArenaTree, std::string> changes_tree(const operations::RepoHandle&) override {
    return git_service::ArenaTree{};
  }
  std::expected<std::vector<git::CommitFileChange>, std::string> revision_changes(const operations::RepoHandle&,
                                                                                 const std::string&) override {
    return {};
  }
  std::optional<std::vector<bool>> view_filter_excludes(const operations::RepoHandle&,
                                                        const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::expected<git::PullStateInfo, std::string> pull_state(const operations::RepoHandle&) override {
    return git::PullStateInfo{};
  }
  std::expected<std::vector<std::string>, std::string> view_filter_rules(const operations::RepoHandle&) override {
    // Fails instead of answering with no rules, so a path that came to depend on it would be
    // noticed.
    return std::unexpected(std::string("not used here"));
  }
  // Every target counts as holding nothing, so the report echoes what it was handed.
  std::expected<SparsePreflightReport, std::string> preflight_sparse(const operations::RepoHandle&, SparseActionKind,
                                                                     const std::vector<std::string>& paths) override {
    SparsePreflightReport report;
    report.untracked_targets = paths;
    return report;
  }
  std::expected<void, commands::CommandError> make_sparse(const operations::RepoHandle&,
                                                          const std::vector<std::string>&, bool,
                                                          commands::OperationContext&) override {
    return {};
  }
  std::expected<void, commands::CommandError> disable_sparse(const operations::RepoHandle&,
                                                             commands::OperationContext&) override {
    return {};
  }
  std::expected<void, std::string> clone_repo(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  bool needs_login(const std::string&) override { return false; }
  std::expected<bool, std::string> login(const std::string&, const std::string&) override { return false; }
  std::string server_connection(const operations::RepoHandle&) override { return "unknown"; }
  std::expected<void, commands::CommandError> download(const operations::RepoHandle&, const std::vector<std::string>&,
                                                       commands::OperationContext&) override {
    return {};
  }
  std::expected<void, std::string> include_dropped(const operations::RepoHandle&, const std::vector<std::string>& paths,
                                                   const std::vector<bool>& is_dir,
                                                   commands::OperationContext&) override {
    // Recorded before success is returned, so a test can compare the lists exactly as they crossed
    // the seam.
    drops.emplace_back(paths, is_dir);
    return {};
  }
};

struct DroppedPaths : SparseViews {
  std::shared_ptr<DropSeam> seam = std::make_shared<DropSeam>();
  commands::OperationContext context;
  // The fixture's base is already built here, so timeline exists, and the seam is in place before
  // SetUp and the test body run.
  DroppedPaths() { timeline->vossel = seam; }
  std::expected<void, std::string> drop(const std::vector<std::string>& paths, const std::vector<bool>& is_dir,
                                        const std::string& project = kGitProject) {
    return include_dropped_paths_in_view(*timeline, project, paths, is_dir, context);
  }
  // Asks git for the definition instead of the service's stored state. A failed call yields a
  // marker line, so it cannot be mistaken for an empty list.
  std::vector<std::string> sparse_list() {
    auto listed = git::run_git_capture_stdout(repos->projects[kGitProject][""].git->provider(), repo,
                                              {"sparse-checkout", "list"});
    if (!listed) return {"<failed>"};
    std::vector<std::string> lines;
    std::istringstream in(*listed);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
};

TEST_F(DroppedPaths, ACheckoutThatShowsEverythingIsLeftAlone) {
  ASSERT_TRUE(drop({"art/new.png"}, {false}));
  // No sparse definition is written, because the checkout already shows the dropped file; writing
  // one would begin to hide others.
  EXPECT_FALSE(fs::exists(repo / ".git/info/sparse-checkout"));
  // Two paths with one flag: they are matched by position, so a difference in length is refused
  // before anything is done.
  EXPECT_EQ(drop({"art", "docs"}, {true}).error(), "paths and is_dir must be the same length");
  const std::string other = "99999999-2222-4333-8444-555555555555";
  EXPECT_EQ(drop({"art"}, {true}, other).error(), "project " + other + " is not open");
}

TEST_F(DroppedPaths, ConeFoldersAreAddedAndAFileTurnsTheDefinitionIntoPatterns) {
  ASSERT_TRUE(git::run_git_capture_stdout(repos->projects[kGitProject][""].git->provider(), repo,
                                          {"sparse-checkout", "set", "--cone", "docs"}));
  ASSERT_FALSE(fs::exists(repo / "art/a.txt"));
  write_file(repo / "art/new.png", "dropped");
  // The backslash counts as a separator and the trailing one is cut off, so git lists plain "art".
  ASSERT_TRUE(drop({"art\\"}, {true}));
  EXPECT_EQ(sparse_list(), (std::vector<std::string>{"art", "docs"}));
  EXPECT_TRUE(fs::exists(repo / "art/a.txt")) << "the folder's committed files came back";

  write_file(repo / "loose/new.txt", "a dropped file");
  // A cone cannot name a single file, so the definition is rewritten as patterns. The folder added
  // before survives as "/art/", and the leading slash ties the file's pattern to the top of the
  // repository.
  ASSERT_TRUE(drop({"loose/new.txt"}, {false}));
  const auto patterns = sparse_list();
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "/loose/new.txt"), patterns.end()) << patterns.size();
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "/art/"), patterns.end());
}

TEST_F(DroppedPaths, AnotherOperationOfTheProjectRefusesTheDrop) {
  // Stays registered as running until finish is called, so the drop meets it. Its title, Pull, is
  // what the refusal quotes.
  auto running = h.operations->begin(operations::new_operation_record("pull", "pull", "Pull", kGitProject, "Game"));
  ASSERT_TRUE(running);
  auto refused = drop({"art"}, {true});
  // The drop takes part in the rule of one operation per project: it is turned down at once and
  // does not wait.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Another operation is running in this project (Pull)"), std::string::npos);
  h.operations->finish(**running);
}

TEST_F(DroppedPaths, AVosselPreflightEchoesTheTargetsAsGiven) {
  repos->add_vossel(kVosselProject);
  // A trailing slash and a doubled one come back unchanged, so the page can match the report to
  // the targets it sent.
  for (const std::string target : {"dir/", "dir", "a//b"}) {
    json report = h.ok("preflight_sparse",
                       args({{"action", {{"kind", "make_sparse"}, {"paths", {target}}}}}, kVosselProject));
    EXPECT_EQ(report["untracked_targets"], json::array({target})) << target;
  }
}

TEST_F(DroppedPaths, AVosselProjectHandsItsItemsToTheVosselSide) {
  repos->add_vossel(kVosselProject);
  // The backslash becomes "/", the trailing slash goes, and the empty item is left out together
  // with its flag. Three items thus arrive as two paths with the flags false and true; dropping
  // the path alone would shift the flags.
  ASSERT_TRUE(drop({"art\\new.png", "scenes/", ""}, {false, true, true}, kVosselProject));
  ASSERT_EQ(seam->drops.size(), 1u);
  EXPECT_EQ(seam->drops[0].first, (std::vector<std::string>{"art/new.png", "scenes"}));
  EXPECT_EQ(seam->drops[0].second, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tw2::commands::timeline::test
