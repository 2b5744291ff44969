// The slices a full refresh publishes, against what git itself reports, on a
// repository with a long history on three branches joined by merges, a
// submodule, a Git LFS file, local changes of every kind and a branch that
// is ahead of and behind its upstream.
#include <gtest/gtest.h>

#include <set>

#include "service_fixture.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

// Each test gets a fresh repository at `work`, inside a temporary directory that also holds the
// submodule's source, the bare origin and a second clone. The history is generated as one import
// stream, because a thousand single commits would mean a thousand and more git processes.
struct PublishedSlicesTest : ::testing::Test {
  static constexpr int kCommits = 1000;  // across the three branches
  TempDir tmp;
  fs::path work;

  // main with feature-a branched at 300 and merged at 500, feature-b branched
  // at 600 and merged at 970, both branches kept.
  static std::string history_script() {
    // The text is a stream for git fast-import. Commits are numbered by marks from 1 to kCommits,
    // and later commits name their parents by these marks.
    std::string s;
    int mark = 0;
    std::int64_t when = 1700000000;
    // Appends one commit and returns its mark. Zero for `from` or `merge` means no such parent,
    // which works because marks start at 1. The order of the lines is prescribed by the stream
    // format: mark, committer, message, parents, then file changes.
    auto commit = [&](const std::string& ref, int from, int merge, const std::string& file) {
      ++mark;
      const std::string message = ref + " " + std::to_string(mark) + "\n";
      const std::string content = "line " + std::to_string(mark) + "\n";
      s += "commit refs/heads/" + ref + "\nmark :" + std::to_string(mark) + "\n";
      // Each commit is one second younger than the one before, so sorting by date is unambiguous.
      s += "committer Tester <tester@example.com> " + std::to_string(when++) + " +0000\n";
      // The count is in bytes and must match the text exactly, newline included: "main 1\n" is
      // announced as 7. A wrong count would make git read on in the wrong place.
      s += "data " + std::to_string(message.size()) + "\n" + message;
      if (from) s += "from :" + std::to_string(from) + "\n";
      if (merge) s += "merge :" + std::to_string(merge) + "\n";
      s += "M 100644 inline " + file + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
      return mark;
    };
    int main_tip = commit("main", 0, 0, "README.md");
    int a_tip = 0, b_tip = 0;
    while (mark < kCommits) {
      // The number the next commit will get; it decides the branch the commit goes to.
      const int n = mark + 1;
      if (n >= 301 && n <= 450) {
        // While `a_tip` is 0 the branch does not exist yet, so commit 301 starts from main's tip,
        // 300. From 302 on each commit follows its own branch. The remainder spreads the edits
        // over seven files.
        a_tip = commit("feature-a", a_tip ? a_tip : main_tip, 0, "a/f" + std::to_string(n % 7) + ".txt");
      } else if (n >= 601 && n <= 750) {
        b_tip = commit("feature-b", b_tip ? b_tip : main_tip, 0, "b/f" + std::to_string(n % 5) + ".txt");
      } else if (n == 500) {
        // Commit 500 has 499 on main as first parent and 450, the tip of feature-a, as second. The
        // order matters for the first-parent history checked later.
        main_tip = commit("main", main_tip, a_tip, "merges.txt");
      } else if (n == 970) {
        main_tip = commit("main", main_tip, b_tip, "merges.txt");
      } else {
        main_tip = commit("main", main_tip, 0, "src/m" + std::to_string(n % 11) + ".txt");
      }
    }
    return s;
  }

  void SetUp() override {
    work = tmp.path() / "work";
    fs::create_directories(work);
    git_ok(work, {"init", "-q", "-b", "main"});
    git::GitCommand import = git::new_git_command(new_handles(), work);
    import.add_args({"fast-import", "--quiet"});
    ASSERT_TRUE(git::run_git_command_with_stdin(std::move(import), vcs::CancellationToken(), history_script()));
    // The import creates objects and branches but leaves index and working directory alone. The
    // hard reset fills both; without it every file would appear as deleted.
    git_ok(work, {"reset", "-q", "--hard", "main"});
    git_ok(work, {"lfs", "install", "--local"});
    // The pattern has to be in place before the file is committed, otherwise git would store the
    // content itself instead of an LFS pointer.
    git_ok(work, {"lfs", "track", "*.bin"});
    write_file(work / "art" / "big.bin", std::string(5000, 'B'));
    commit_all(work, "an LFS file");
    const fs::path lib = make_repo(tmp.path() / "lib");
    const fs::path lib_bare = make_bare_clone(lib, tmp.path() / "lib.git");
    git_ok(work, {"submodule", "add", "-q", lib_bare.string(), "libs/lib"});
    commit_all(work, "a submodule");

    const fs::path origin = tmp.path() / "origin.git";
    git_ok(tmp.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    git_ok(work, {"remote", "add", "origin", origin.string()});
    // Pushing with -u gives all three branches an upstream, which the branch checks need for
    // "@{upstream}".
    git_ok(work, {"push", "-q", "-u", "origin", "main", "feature-a", "feature-b"});
    const fs::path other = tmp.path() / "other";
    git_ok(tmp.path(), {"clone", "-q", origin.string(), other.string()});
    write_file(other / "incoming.txt", "from the other clone\n");
    commit_all(other, "incoming");
    git_ok(other, {"push", "-q", "origin", "main"});
    // The fetch brings in the other clone's commit without merging it, so main is one behind. The
    // local commit that follows puts it one ahead as well.
    git_ok(work, {"fetch", "-q", "origin"});
    write_file(work / "local.txt", "not pushed\n");
    commit_all(work, "local");

    // Local changes: modified, staged new, deleted, renamed, untracked, and a
    // submodule moved to a commit of its own.
    write_file(work / "README.md", "edited\n");
    write_file(work / "staged.txt", "staged\n");
    git_ok(work, {"add", "staged.txt"});
    git_ok(work, {"rm", "-q", "merges.txt"});
    git_ok(work, {"mv", "src/m1.txt", "src/renamed.txt"});
    write_file(work / "notes" / "draft.txt", "untracked\n");
    write_file(work / "libs" / "lib" / "lib.txt", "moved\n");
    // The commit is made inside the submodule only. The outer repository still records the old one
    // and therefore reports libs/lib as modified.
    commit_all(work / "libs" / "lib", "lib moves");
  }

  // Despite the name each element is a whole trimmed line, so output with spaces inside a line,
  // such as that of ls-tree, stays in one piece. Blank lines are dropped.
  std::vector<std::string> git_words(std::vector<std::string> args) {
    std::vector<std::string> out;
    const std::string text = git_ok(work, std::move(args));
    for (auto line : git::lines(text))
      if (!git::trim(line).empty()) out.emplace_back(git::trim(line));
    return out;
  }
};

TEST_F(PublishedSlicesTest, AFullRefreshPublishesWhatGitReports) {
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(work, events);
  const SliceKind all[] = {SliceKind::History,  SliceKind::Changes,   SliceKind::Branches, SliceKind::Tree,
                           SliceKind::RepoInfo, SliceKind::PullState, SliceKind::Sparse};
  ASSERT_TRUE(reload_state_after_head_change(*service, all));
  // Taken right after the reload, so the list holds the names of the events published up to here.
  const auto published = events->take();
  for (SliceKind kind : all)
    EXPECT_NE(std::find(published.begin(), published.end(), slice_event_name(kind)), published.end())
        << slice_event_name(kind) << " is published";

  // Changes: the entries of `status --porcelain=v2`.
  std::set<std::string> status_paths;
  std::map<std::string, std::string> status_renames;
  {
    // With -z the fields end in NUL and paths are not quoted. Listing all untracked files yields
    // notes/draft.txt rather than just the folder.
    const std::string text = git_ok(work, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    std::vector<std::string> fields;
    // Each field ends at its NUL. After the last one `start` equals the size, so no empty field is
    // added at the end.
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      // Gives the position just after the nth space. The path is the rest of the field from there,
      // so spaces within a path do no harm. An ordinary entry has 8 columns before its path, a
      // rename 9 and an unmerged one 10.
      auto nth_space = [&](int n) {
        std::size_t at = 0;
        for (int k = 0; k < n; ++k) at = f.find(' ', at) + 1;
        return at;
      };
      if (f.starts_with("1 ")) status_paths.insert(f.substr(nth_space(8)));
      if (f.starts_with("u ")) status_paths.insert(f.substr(nth_space(10)));
      if (f.starts_with("? ")) status_paths.insert(f.substr(2));
      if (f.starts_with("2 ")) {
        const std::string path = f.substr(nth_space(9));
        status_paths.insert(path);
        // A rename is followed by its old path as a separate field. The increment consumes it, so
        // that the loop does not take it for an entry.
        status_renames[path] = fields[++i];
      }
    }
  }
  // README.md, staged.txt, merges.txt, src/renamed.txt, notes/draft.txt and libs/lib. The rename
  // counts once, under its new path.
  ASSERT_EQ(status_paths.size(), 6u) << "the fixture's changes";
  auto changes = read_state_slice_clone(*service);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes_listed_paths(*changes), status_paths);
  EXPECT_EQ(changes->renames, status_renames);
  EXPECT_EQ(changes->branch, git_line(work, {"branch", "--show-current"}));
  EXPECT_EQ(changes->head_commit, git_line(work, {"rev-parse", "HEAD"}));
  const auto* lib = arena_tree_lookup_path(changes->tree, "libs/lib");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->kind, git::TreeNodeKind::Submodule);

  // Branches: names, upstreams and ahead/behind as `for-each-ref` tells them
  // (the numbers `branch -vv` shows).
  auto branches = service->state().branches.read();
  ASSERT_TRUE(branches);
  std::set<std::string> listed, expected_names;
  for (const auto& b : *branches) listed.insert(b.name);
  // The remote's HEAD is a symbolic ref and not a branch. Its short form can be "origin" or
  // "origin/HEAD", so both are left out.
  for (const auto& name : git_words({"for-each-ref", "--format=%(refname:short)", "refs/heads", "refs/remotes"}))
    if (name != "origin" && name != "origin/HEAD") expected_names.insert(name);
  EXPECT_EQ(listed, expected_names);
  for (const auto& b : *branches) {
    if (b.is_remote) continue;
    SCOPED_TRACE(b.name);
    EXPECT_EQ(b.is_current, b.name == "main");
    EXPECT_EQ(b.upstream.value_or(""), git_line(work, {"for-each-ref", "--format=%(upstream:short)", "refs/heads/" + b.name}));
    // Git prints the commits found only on the left, a tab, and those found only on the right,
    // which is ahead and behind: "1\t1" for main and "0\t0" for the feature branches. A missing
    // count is read as 0.
    const auto counts = git_line(work, {"rev-list", "--left-right", "--count", b.name + "..." + b.name + "@{upstream}"});
    EXPECT_EQ(std::to_string(b.ahead.value_or(0)) + "\t" + std::to_string(b.behind.value_or(0)), counts);
  }
  EXPECT_NE(git_line(work, {"branch", "-vv"}).find("[origin/main: ahead 1, behind 1]"), std::string::npos);

  // Repository information and pull state.
  auto info = read_repository_info_record(*service);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->current_branch, "main");
  EXPECT_EQ(info->remote_url, git_line(work, {"remote", "get-url", "origin"}));
  EXPECT_TRUE(info->has_remote);
  EXPECT_FALSE(info->is_detached || info->is_merging || info->is_rebasing || info->has_conflicts);
  auto pull = service->state().pull_state.read();
  ASSERT_TRUE(pull);
  // The two ranges are mirror images: what the upstream has and HEAD lacks is to be pulled, the
  // reverse is to be pushed.
  EXPECT_EQ(std::to_string(pull->commits_to_pull), git_line(work, {"rev-list", "--count", "HEAD..@{upstream}"}));
  EXPECT_EQ(std::to_string(pull->commits_to_push), git_line(work, {"rev-list", "--count", "@{upstream}..HEAD"}));
  EXPECT_EQ(pull->files_to_pull, std::vector<std::string>{"incoming.txt"});

  // History: the followed branch's two sections, first-parent order, each
  // commit with its parents: the local one holds what the upstream lacks,
  // the remote one the upstream's first page.
  auto timeline = service->state().timeline.read();
  ASSERT_TRUE(timeline);
  std::vector<std::string> local_ids, remote_ids;
  for (const auto& c : timeline->local_section) {
    local_ids.push_back(c.commit.id);
    std::string parents;
    // Joined with single spaces in parent order, which is the form %P prints.
    for (const auto& p : c.commit.parents) parents += (parents.empty() ? "" : " ") + p;
    EXPECT_EQ(parents, git_line(work, {"log", "-1", "--format=%P", c.commit.id}));
  }
  for (const auto& c : timeline->remote_section) remote_ids.push_back(c.commit.id);
  EXPECT_EQ(local_ids, git_words({"log", "--first-parent", "-n", "50", "--format=%H", "@{upstream}..HEAD"}));
  EXPECT_EQ(remote_ids, git_words({"log", "--first-parent", "-n", "50", "--format=%H", "@{upstream}"}));
  // Makes sure the page is full, so the comparison above covers a real cut-off and not a short
  // history.
  ASSERT_EQ(remote_ids.size(), 50u);
  // The upstream's page starts with three commits made after the import: incoming, the submodule
  // and the LFS file. The other 47 run from 1000 down to 954 and so include the merge at 970, but
  // not the one at 500.
  bool merges_shown = false;
  for (const auto& c : timeline->remote_section) merges_shown = merges_shown || c.commit.parents.size() == 2;
  EXPECT_TRUE(merges_shown) << "the page reaches back to the merge of feature-b";

  // The file tree of HEAD, the LFS file and the submodule among it.
  auto tree = service->state().tree.read();
  ASSERT_TRUE(tree);
  std::set<std::string> files, submodules, git_files, git_submodules;
  // Nodes of other kinds are passed over, because the recursive ls-tree below lists no directories
  // either.
  for (const auto& node : tree->nodes) {
    if (node.kind == git::TreeNodeKind::File) files.insert(node.path);
    if (node.kind == git::TreeNodeKind::Submodule) submodules.insert(node.path);
  }
  for (const auto& line : git_words({"ls-tree", "-r", "HEAD"})) {
    // A line holds mode, type and id, then a tab and the path. The type "commit" marks a
    // submodule.
    const auto tab = line.find('\t');
    (line.find(" commit ") != std::string::npos ? git_submodules : git_files).insert(line.substr(tab + 1));
  }
  EXPECT_EQ(files, git_files);
  EXPECT_EQ(submodules, git_submodules);
  EXPECT_EQ(git_words({"lfs", "ls-files", "-n"}), std::vector<std::string>{"art/big.bin"});
  EXPECT_TRUE(files.contains("art/big.bin"));
  EXPECT_EQ(read_file(work / "art" / "big.bin"), std::string(5000, 'B')) << "the content, not its pointer";

  auto sparse = service->state().sparse.read();
  ASSERT_TRUE(sparse);
  // The fixture sets up no sparse checkout, so the slice is loaded but has nothing to report.
  EXPECT_EQ(sparse->mode, git::SparseMode::None);
  EXPECT_TRUE(sparse->patterns.empty());
}

}  // namespace
}  // namespace tw2::git_service::test
