#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

#include "service_fixture.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/changes_refresh.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

using Kind = git::WorkingCopyFileStatus::Kind;

git::WorkingCopyEntry entry(std::string path, Kind index, std::string from = {}, bool submodule = false,
                            Kind worktree = Kind::Unchanged) {
  git::WorkingCopyEntry e;
  e.path = std::move(path);
  e.index_status = {index, std::move(from)};
  e.worktree_status = {worktree, {}};
  e.head_object_id = std::string(40, 'a');
  if (submodule) e.submodule_state = git::SubmoduleState{true, false, false};
  return e;
}

// The changes tree's node at `path` in its front-end form; null when none.
nlohmann::json node_at(const ChangesState& changes, std::string_view path) {
  const nlohmann::json tree = changes.tree;
  for (const auto& node : tree["nodes"])
    if (node["path"] == path) return node;
  return nullptr;
}

TEST(ChangesRefresh, SplitsSubmoduleRenamesOnly) {
  const auto split = split_submodule_renames({entry("new/lib", Kind::Renamed, "old/lib", true),
                                              entry("copy/lib", Kind::Copied, "libs/lib", true),
                                              entry("b.txt", Kind::Renamed, "a.txt")});
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(split[0].path, "old/lib");
  EXPECT_EQ(split[0].index_status.kind, Kind::Deleted);
  EXPECT_EQ(split[0].submodule_state, git::SubmoduleState{});
  EXPECT_EQ(split[0].head_object_id, std::string(40, 'a'));
  EXPECT_EQ(split[1].path, "new/lib");
  EXPECT_EQ(split[1].index_status.kind, Kind::Added);
  EXPECT_FALSE(split[1].head_object_id);
  EXPECT_EQ(split[2].path, "copy/lib");
  EXPECT_EQ(split[2].index_status.kind, Kind::Added);
  EXPECT_EQ(split[3].index_status.kind, Kind::Renamed);  // a file stays one entry
  EXPECT_EQ(build_origin_map(split), (std::map<std::string, std::string>{{"b.txt", "a.txt"}}));

  // Conflicted submodules get no details; added and deleted ones are flagged.
  const auto subs = collect_submodule_entries(
      {entry("c", Kind::Conflicted, {}, true), entry("d", Kind::Deleted, {}, true), entry("m", Kind::Modified, {}, true)});
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_TRUE(subs[0].added_or_removed);
  EXPECT_FALSE(subs[1].added_or_removed);
  // Staged: the index side changed and the working tree matches it; a rename
  // also stages its old path.
  EXPECT_EQ(staged_paths_of({entry("s", Kind::Added), entry("u", Kind::Untracked, {}, false, Kind::Untracked),
                             entry("both", Kind::Added, {}, false, Kind::Modified), entry("new", Kind::Renamed, "old"),
                             entry("gone", Kind::Deleted), entry("edit", Kind::Unchanged, {}, false, Kind::Modified)}),
            (std::set<std::string>{"s", "new", "old", "gone"}));
}

// Refreshes overlap: an older one is held after it read the status, a newer
// one reads the repository as changed from a terminal and stores, then the
// older one ends last. What it stores must not put the earlier state back.
// The changes case is held in its move detection; the repository information
// case in its origin read, once its status has been read (the wrapper tells
// the status's end through a third FIFO); the pull state once its listing ran;
// the timeline once its history walk ran; the sparse settings once git said
// that the checkout is not sparse.
TEST(ChangesRefresh, AnOlderRefreshEndingLastLeavesTheNewerState) {
  struct Case {
    std::string name;
    SliceKind slice;
    std::string held, before, after, cases;
    std::vector<std::string> terminal;
  };
  TempDir tmp;
  const std::string status_read = (tmp.path() / "status.fifo").string();
  const Case cases[] = {
      {"changes", SliceKind::Changes, "hash-object --stdin-paths", "", "", "", {"add", "-A"}},
      {"repository information", SliceKind::RepoInfo, "remote get-url origin",
       "cat '" + status_read + "' >/dev/null;", "",
       "  *\"status --porcelain\"*) if mkdir '" +
           (tmp.path() / "status_taken").string() + "' 2>/dev/null; then \"$git\" \"$@\"; rc=$?; echo read > '" +
           status_read + "'; exit $rc; fi;;\n",
       {"checkout", "-q", "-b", "other"}},
      // Held once git has listed what the upstream lacks.
      {"pull state", SliceKind::PullState, "--left-right --name-only", "\"$git\" \"$@\"; rc=$?;", "exit $rc;", "",
       {"commit", "-q", "--allow-empty", "-m", "ahead"}},
      {"timeline", SliceKind::History, "log --format=", "\"$git\" \"$@\"; rc=$?;", "exit $rc;", "",
       {"commit", "-q", "--allow-empty", "-m", "ahead"}},
      {"sparse settings", SliceKind::Sparse, "--get core.sparseCheckout", "\"$git\" \"$@\"; rc=$?;", "exit $rc;", "",
       {"sparse-checkout", "set", "--no-cone", "/*"}},
  };
  ASSERT_EQ(::mkfifo(status_read.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = make_repo(tmp.path() / ("repo " + c.name));
    write_file(repo / "a.bin", std::string(512, 'x'));
    commit_all(repo, "base");
    const fs::path origin = make_bare_clone(repo, tmp.path() / ("origin " + c.name + ".git"));
    git_ok(repo, {"remote", "add", "origin", origin.string()});
    git_ok(repo, {"push", "-q", "-u", "origin", "HEAD"});
    fs::remove(repo / "a.bin");
    write_file(repo / "b.bin", std::string(512, 'x'));
    HeldGit git(tmp.path() / ("held " + c.name), c.held, c.before, c.after, c.cases);
    GitRepoService service(repo, git::GitRunnerHandles::create(git.config));

    auto older = std::async(std::launch::async, [&] {
      return reload_state_after_head_change(service, {c.slice}, vcs::CancellationToken());
    });
    // A failed assertion leaves the case with the older run still held; the
    // future's wait would then never end.
    struct LetGo {
      HeldGit& git;
      ~LetGo() { git.let_go(); }
    } let_go_on_exit{git};
    ASSERT_TRUE(git.wait_held());
    git_ok(repo, c.terminal);
    // The older status run may still be parsing its output, and a status asked
    // for meanwhile shares that run unless a change was counted since: this
    // one was made from a terminal, which the program learns of by the watcher.
    service.provider().mutation_counter->fetch_add(1);
    ASSERT_TRUE(reload_state_after_head_change(service, {c.slice}, vcs::CancellationToken()));
    const auto newer_changes = service.state().changes.read();
    const auto newer_info = service.state().repo_info.read();
    const auto newer_pull = service.state().pull_state.read();
    const auto newer_timeline = service.state().timeline.read();
    const auto newer_sparse = service.state().sparse.read();
    if (c.slice == SliceKind::Changes) {
      ASSERT_TRUE(newer_changes && newer_changes->staged_paths.contains("b.bin"));
    } else if (c.slice == SliceKind::RepoInfo) {
      ASSERT_TRUE(newer_info && newer_info->current_branch == "other");
    } else if (c.slice == SliceKind::PullState) {
      ASSERT_TRUE(newer_pull);
      ASSERT_EQ(newer_pull->commits_to_push, 1u);
    } else if (c.slice == SliceKind::History) {
      ASSERT_TRUE(newer_timeline);
      ASSERT_EQ(newer_timeline->local_section.size(), 1u);  // the commit not pushed yet
    } else {
      ASSERT_TRUE(newer_sparse);
      ASSERT_EQ(newer_sparse->mode, git::SparseMode::Patterns);
    }
    git.let_go();
    ASSERT_TRUE(older.get());

    const auto shown_changes = service.state().changes.read();
    const auto shown_info = service.state().repo_info.read();
    EXPECT_TRUE(shown_changes == newer_changes);
    if (shown_changes && newer_changes) {
      EXPECT_EQ(shown_changes->staged_paths, newer_changes->staged_paths);
    }
    EXPECT_TRUE(shown_info == newer_info);
    if (shown_info && newer_info) {
      EXPECT_EQ(shown_info->current_branch, newer_info->current_branch);
    }
    const auto shown_pull = service.state().pull_state.read();
    EXPECT_TRUE(shown_pull == newer_pull);
    if (shown_pull && newer_pull) {
      EXPECT_EQ(shown_pull->commits_to_push, newer_pull->commits_to_push);
    }
    const auto shown_timeline = service.state().timeline.read();
    EXPECT_TRUE(shown_timeline == newer_timeline);
    if (shown_timeline && newer_timeline) {
      EXPECT_EQ(shown_timeline->local_section.size(), newer_timeline->local_section.size());
    }
    const auto shown_sparse = service.state().sparse.read();
    EXPECT_TRUE(shown_sparse == newer_sparse);
    if (shown_sparse && newer_sparse) {
      EXPECT_EQ(shown_sparse->mode, newer_sparse->mode);
    }
  }
}

TEST(ChangesRefresh, MovesSubmodulesAndNestedRepositoriesInTheTree) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp.path() / "lib");
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "art" / "big.bin", std::string(4096, 'x'));
  write_file(repo / "notes.txt", "notes\n");
  git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + lib.string(), "libs/lib"});
  commit_all(repo, "base");

  git_ok(repo, {"mv", "libs/lib", "libs/moved"});       // a submodule moved with git
  git_ok(repo, {"mv", "notes.txt", "notes.md"});        // a file renamed with git
  fs::create_directories(repo / "assets");
  fs::rename(repo / "art" / "big.bin", repo / "assets" / "big.bin");  // moved behind git's back
  make_repo(repo / "nested");  // an unrelated repository inside
  auto service = make_service(repo);

  auto status = git::get_working_copy_status(service->provider(), repo, vcs::CancellationToken());
  ASSERT_TRUE(status) << status.error().display();
  const ChangesRefresh refreshed = refresh_changes(*service, std::move(*status));
  EXPECT_TRUE(refreshed.changed);
  const auto changes = read_state_slice_clone(*service);
  ASSERT_TRUE(changes);

  EXPECT_EQ(node_at(*changes, "libs/lib")["status"], "deleted");
  EXPECT_EQ(node_at(*changes, "libs/lib")["kind"], "Submodule");
  EXPECT_EQ(node_at(*changes, "libs/moved")["status"], "added");
  const nlohmann::json moved = node_at(*changes, "libs/moved")["submodule"];
  EXPECT_TRUE(moved["initialized"].get<bool>());
  EXPECT_TRUE(moved["addedOrRemoved"].get<bool>());
  EXPECT_EQ(moved["branch"], "main");
  EXPECT_EQ(changes->renames, (std::map<std::string, std::string>{{"assets/big.bin", "art/big.bin"},
                                                                    {"notes.md", "notes.txt"}}));
  EXPECT_TRUE(changes->staged_paths.contains("notes.md"));
  EXPECT_FALSE(changes->staged_paths.contains("nested"));
  EXPECT_EQ(changes->changed_folders, (std::set<std::string>{"", "assets", "libs"}));
  EXPECT_EQ(changes->branch, "main");
  EXPECT_EQ(changes->head_commit, git_line(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(changes->in_progress, git::InProgressOp(git::in_progress_ops::None{}));
  EXPECT_TRUE(changes_listed_paths(*changes).contains("libs/moved"));
  EXPECT_FALSE(changes_listed_paths(*changes).contains("libs")) << "folders are not listed";
  EXPECT_EQ(node_at(*changes, "assets/big.bin")["status"], "renamed");
  EXPECT_EQ(node_at(*changes, "art/big.bin"), nullptr);  // the moved file's old entry is gone
  EXPECT_EQ(node_at(*changes, "nested")["untracked_repository"], "ownRepository");
  EXPECT_TRUE(node_at(*changes, "notes.md")["is_staged"].get<bool>());
  EXPECT_EQ(node_at(*changes, "libs")["status"], "deleted");  // ranks above added
  bool moved_in_status = false;
  for (const auto& e : refreshed.status.entries) moved_in_status = moved_in_status || e.path == "assets/big.bin";
  EXPECT_TRUE(moved_in_status);

  // Refreshing the same status again stores nothing.
  auto again = git::get_working_copy_status(service->provider(), repo, vcs::CancellationToken());
  ASSERT_TRUE(again);
  EXPECT_FALSE(refresh_changes(*service, std::move(*again)).changed);

  // What git itself says about the move the tree shows.
  EXPECT_NE(git_ok(repo, {"status", "--porcelain"}).find("R  libs/lib -> libs/moved"), std::string::npos);
}

}  // namespace
}  // namespace tw2::git_service::test
