/*
 * Runs the submodule helpers against short texts and throwaway repositories and checks what they
 * read, resolve and move. The early tests feed pure functions: argument guards, a config reader,
 * HEAD parsing and relative URLs. Later ones build a superproject with real git and ask for a
 * submodule's state on disk, the URL it would come from and the rows made from the listing. The
 * last group hands embedded repositories to absorb_submodule_git_dir and looks at where the git
 * directory ended up. Tests that change a repository work in their own temporary folder or clone,
 * because shared_nested() hands one project to several tests.
 */
#include "nested_fixture.hpp"
#include "tw2/git/arg_guards.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_rows.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

TEST(ArgGuards, FlagsAndMergeOptions) {
  const std::string_view flags[] = {"--get", "--list"};
  // A flag counts when it stands alone or is followed by "=", so "--get=x" matches "--get". A
  // longer option that merely starts with a flag does not: "--get-all" and "--lister" are options
  // of their own, and a plain prefix test would take them for "--get" and "--list".
  const struct {
    std::vector<std::string_view> args;
    bool found;
  } cases[] = {{{"config", "--get=x"}, true}, {{"--get-all"}, false}, {{}, false}, {{"a", "--list"}, true},
               {{"--lister"}, false}};
  for (const auto& c : cases) EXPECT_EQ(args_contain_flag(c.args, flags), c.found);
  EXPECT_TRUE(check_merge_options(true, false));
  EXPECT_TRUE(check_merge_options(false, true));
  // Either option alone is fine; the pair contradicts itself, because a rebase writes commits. The
  // refusal carries a sentence meant for the user, so its wording is part of what is checked.
  auto both = check_merge_options(true, true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().user_message(), "a merge that does not commit cannot rebase");
}

TEST(SubmoduleFiles, ConfigBoolsHeadsAndUpstreams) {
  // The rows fix git's reading rules: names ignore case, a key without "=" is true, a comment ends
  // the value, and the last assignment wins. A subsection such as [core "x"] is not [core], so it
  // leaves the value Unset. A value that is no boolean gives False and not Unset, even after an
  // earlier true.
  const struct {
    const char* text;
    ConfigBool expected;
  } cases[] = {
      {"[core]\n\tsparseCheckout = TRUE\n", ConfigBool::True},
      {"[Core]\n  SPARSECHECKOUT=Yes ; comment\n", ConfigBool::True},
      {"[core]\n\tsparseCheckout\n", ConfigBool::True},
      {"[core]\n\tsparseCheckout = false # off\n", ConfigBool::False},
      {"[core]\n\tsparseCheckout = true\n\tsparseCheckout = off\n", ConfigBool::False},
      {"[core \"x\"]\n\tsparseCheckout = true\n", ConfigBool::Unset},
      {"[other]\n\tsparseCheckout = true\n", ConfigBool::Unset},
      {"[core]\n\tsparseCheckout = maybe\n", ConfigBool::False},
      {"[core]\n\tsparseCheckout = true\n\tsparseCheckout = maybe\n", ConfigBool::False},
      {"[core] sparseCheckout = 1", ConfigBool::True},
      {"", ConfigBool::Unset},
  };
  // The section and key are asked for in lower case while the texts spell them in several ways, so
  // the match has to ignore case on the text's side.
  for (const auto& c : cases) EXPECT_EQ(config_text_bool(c.text, "core", "sparsecheckout"), c.expected) << c.text;
  // Only a ref under refs/heads/ is a branch. A HEAD that points to a tag ref is symbolic too, yet
  // yields no branch name.
  EXPECT_EQ(parse_head_branch("ref: refs/heads/main\n"), "main");
  EXPECT_EQ(parse_head_branch("ref: refs/tags/v1"), std::nullopt);
  // The list is in order of preference: the branch's own remote ref, then origin/HEAD as the
  // fallback. A lone "." is no branch name, so once its blanks are trimmed only the fallback is
  // left.
  EXPECT_EQ(upstream_ref_candidates("dev"), (std::vector<std::string>{"refs/remotes/origin/dev", "refs/remotes/origin/HEAD"}));
  EXPECT_EQ(upstream_ref_candidates(" . "), (std::vector<std::string>{"refs/remotes/origin/HEAD"}));

  const TempDir tmp;
  const fs::path repo = make_repo(tmp / "super");
  fs::create_directories(repo / "sub");
  // The path in a ".git" file is relative to the folder that holds the file, so "../gd" seen from
  // repo/sub is repo/gd.
  write_file(repo / "sub" / ".git", "gitdir: ../gd\n");
  write_file(repo / "gd" / "config", "[core]\n\tsparseCheckout = true\n[extensions]\n\tworktreeConfig = true\n");
  // git reads config.worktree only when extensions.worktreeConfig is on, and then after config.
  // The false written here therefore beats the true in the main file, and the state below is not
  // sparse.
  write_file(repo / "gd" / "config.worktree", "[core]\n\tsparseCheckout = false\n");
  // Forty hex digits without a "ref: " prefix are a detached HEAD: the state then has a commit and
  // no branch.
  write_file(repo / "gd" / "HEAD", std::string(40, 'c') + "\n");
  const auto state = resolve_repository_dirs(repo, "sub", "r");
  EXPECT_EQ(state, (SubmoduleDiskState{"r", std::string(40, 'c'), std::nullopt, true, true, false}));
  EXPECT_EQ(resolve_repository_dirs(repo, "none", std::nullopt), SubmoduleDiskState{});

  // A HEAD that cannot be read is logged with the system's reason.
  fs::remove(repo / "gd" / "HEAD");
  // A folder in HEAD's place exists but cannot be read as a file, which gives EISDIR on any
  // account. Taking away read permission would have no effect for root.
  fs::create_directory(repo / "gd" / "HEAD");
  // The capture also holds records of earlier calls; without clearing it the exact comparison
  // below could count warnings that are not from this read.
  log_capture().clear();
  EXPECT_EQ(resolve_repository_dirs(repo, "sub", std::nullopt).head_commit, std::nullopt);
  std::vector<std::string> errors;
  for (const auto& e : log_capture().snapshot())
    if (e.target == "app" && e.level == logging::Level::Warn) errors.push_back(e.field("error"));
  EXPECT_EQ(errors, std::vector<std::string>{std::system_category().message(EISDIR)});
}

// Editors on other systems start a config file with a UTF-8 byte-order mark;
// git reads past it, so the first section must still count.
TEST(SubmoduleFiles, ConfigAfterByteOrderMarkReadsAsGitDoes) {
  const std::string mark = "\xEF\xBB\xBF";
  // What follows the mark differs per text: line feeds, CRLF line ends, the branch section in
  // first place, and a key on the header's own line. The first section is the one at risk, since a
  // mark left in place would become part of its header.
  const std::string texts[] = {
      mark + "[core]\n\tsparseCheckout = true\n",
      mark + "[core]\r\n\tsparseCheckout = true\r\n[branch \"main\"]\r\n\tremote = up\r\n\tmerge = refs/heads/main\r\n",
      mark + "[branch \"main\"]\n\tremote = up\n\tmerge = refs/heads/main\n[core]\n\tsparseCheckout = false\n",
      mark + "[core] sparseCheckout = yes\n",
  };
  const TempDir tmp;
  const fs::path repo = make_repo(tmp / "super");
  const fs::path git_dir = repo / "gd";
  write_file(repo / "sub" / ".git", "gitdir: ../gd\n");
  write_file(git_dir / "HEAD", "ref: refs/heads/main\n");
  for (const std::string& text : texts) {
    const std::string shown = ::testing::PrintToString(text);
    write_file(git_dir / "config", text);
    // Git itself supplies the expected values, read from the very file the helpers get. git config
    // exits with an error for a missing key, which becomes nullopt here; the first text has no
    // branch section, so both sides must then report nothing.
    const auto by_git = [&](std::vector<std::string> args) -> std::optional<std::string> {
      args.insert(args.begin(), {"config", "-f", (git_dir / "config").string()});
      auto out = git_run(repo, std::move(args));
      if (!out) return std::nullopt;
      return std::string(trim(out->stdout_text));
    };
    // An absent key and a false one both compare unequal to "true", so the two cases count as not
    // sparse, as they do in the state read from disk.
    const bool sparse = by_git({"--bool", "core.sparseCheckout"}) == "true";
    EXPECT_EQ(resolve_repository_dirs(repo, "sub", std::nullopt).sparse, sparse) << shown;
    const auto [remote, merge] = read_branch_upstream(text, "main");
    EXPECT_EQ(remote, by_git({"branch.main.remote"})) << shown;
    EXPECT_EQ(merge, by_git({"branch.main.merge"})) << shown;
  }
}

TEST(SubmoduleUrls, RelativeResolution) {
  const struct {
    const char* remote;
    const char* relative;
    const char* resolved;
  } cases[] = {{"https://host/org/super.git//", "../lib.git", "https://host/org/lib.git"},
               {"https://host/org/super.git", "../../x/lib.git", "https://host/x/lib.git"},
               {"git@host:super.git", "../lib.git", "git@host:lib.git"},
               {"https://host/org/super", "./lib", "https://host/org/super/lib"}};
  for (const auto& c : cases) EXPECT_EQ(resolve_relative_url(c.remote, c.relative), c.resolved) << c.relative;
}

TEST(SubmoduleUrls, EffectiveUrlSources) {
  const TempDir tmp;
  const fs::path repo = make_repo(tmp / "super");
  const GitRunnerHandles h = new_handles();
  const GitmodulesEntry relative{"s", "s", "../lib.git", std::nullopt};
  // A relative URL needs a remote as its base. Without one there is no answer, rather than the
  // relative text handed back.
  EXPECT_EQ(resolve_submodule_url(h, repo, relative), std::nullopt) << "no remote";
  git_ok(repo, {"remote", "add", "a", "https://host/a/super.git"});
  git_ok(repo, {"remote", "add", "b", "https://host/b/super.git"});
  EXPECT_EQ(resolve_submodule_url(h, repo, relative), std::nullopt) << "two remotes, no origin, no upstream";
  git_ok(repo, {"config", "branch.main.remote", "b"});
  git_ok(repo, {"tag", "main"});  // the branch's short name becomes ambiguous
  EXPECT_EQ(resolve_submodule_url(h, repo, relative), "https://host/b/lib.git");
  EXPECT_EQ(resolve_submodule_url(h, repo, {"s", "s", "https://host/x.git", std::nullopt}), "https://host/x.git");
  // submodule.s.url in the repository's config goes before the URL declared in .gitmodules. It is
  // also used as written, so "./own" is not joined to a remote.
  git_ok(repo, {"config", "submodule.s.url", "./own"});
  EXPECT_EQ(resolve_submodule_url(h, repo, relative), "./own") << "the repository's own URL stays as it is";
}

TEST(SubmoduleUrls, ConfiguredUrlsThatAreNoUtf8AreUsedAsTheyAre) {
  const TempDir tmp;
  const GitRunnerHandles h = new_handles();
  // A lone 0xE9 byte is é in Latin-1 and invalid in UTF-8. The first row carries it in the
  // submodule's configured URL, the second in the remote that serves as the base, so it has to
  // survive both the reading and the joining without being replaced.
  const struct {
    const char* key;
    const char* value;
    const char* declared;
    const char* resolved;
  } cases[] = {{"submodule.s.url", "https://host/caf\xe9.git", "https://host/other.git", "https://host/caf\xe9.git"},
               {"remote.origin.url", "https://host/\xe9t\xe9/super.git", "../lib.git", "https://host/\xe9t\xe9/lib.git"}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh repository per case keeps the first row's submodule.s.url out of the second, where
    // it would win over the declared relative URL.
    const fs::path repo = make_repo(tmp / ("r" + std::to_string(n++)));
    git_ok(repo, {"config", c.key, c.value});
    EXPECT_EQ(resolve_submodule_url(h, repo, {"s", "s", c.declared, std::nullopt}), c.resolved) << c.key;
  }
}

TEST(SubmoduleRowsTest, StatesUrlsAndOrder) {
  const auto& p = shared_nested().project;
  const fs::path plain = p.root / "rows-plain";
  git_ok(p.root, {"clone", "-q", p.super_bare.string(), plain.string()});
  const GitRunnerHandles h = new_handles();
  // Lists the submodules anew and turns the result into rows, so a config change made between two
  // calls shows up in the next one.
  auto rows_of = [&](const fs::path& dir) {
    auto listed = list_submodules_with_state(h, dir);
    EXPECT_TRUE(listed);
    std::vector<SubmoduleListEntry> entries;
    for (auto& r : *listed) entries.push_back({dir, r, r.entry.path, 0});
    return build_submodule_list_rows(h, entries);
  };
  auto loaded = rows_of(p.work);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].state, SubmoduleRowState::Loaded);
  EXPECT_EQ(loaded[0].branch, "main");
  EXPECT_EQ(loaded[0].url, p.mid_bare.string());  // the clone's configured URL
  auto not_loaded = rows_of(plain);
  ASSERT_EQ(not_loaded.size(), 1u);
  EXPECT_EQ(not_loaded[0].state, SubmoduleRowState::NotLoaded);
  EXPECT_EQ(not_loaded[0].url, (p.root / "mid.git").string());  // ../mid.git against origin
  // The inactive flag outranks the missing checkout: the same clone was NotLoaded a moment ago and
  // has still not been downloaded.
  git_ok(plain, {"config", "submodule.libs/mid.active", "false"});
  EXPECT_EQ(rows_of(plain)[0].state, SubmoduleRowState::Disconnected);
  // A quoted value keeps its blanks in git's output; the flag is read trimmed.
  git_ok(plain, {"config", "submodule.libs/mid.active", " false "});
  EXPECT_EQ(rows_of(plain)[0].state, SubmoduleRowState::Disconnected);
  // A token in a declared ssh URL stays out of the row.
  git_ok(plain, {"config", "-f", ".gitmodules", "submodule.libs/mid.url", "ssh://u:secret@h/r.git"});
  const auto with_token = rows_of(plain);
  ASSERT_EQ(with_token.size(), 1u);
  ASSERT_TRUE(with_token[0].url.has_value());
  // The whole part before "@" is dropped, the user name as well as the password.
  EXPECT_EQ(*with_token[0].url, "ssh://h/r.git");
  EXPECT_EQ(submodule_row_state_text(SubmoduleRowState::NotLoaded), "notLoaded");
}

}  // namespace
}  // namespace tw2::git::test

namespace tw2::git::test {
namespace {

TEST(SubmoduleAbsorb, EmbeddedRepositoryGoesToTheModuleStoreAndIndexRemoval) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"clone", "-q", lib.string(), "sub"});  // owns its .git folder
  git_ok(super, {"submodule", "add", "-q", lib.string(), "sub"});
  commit_all(super, "sub");
  // Precondition of the test: adding a folder that is already a repository leaves its ".git"
  // folder in place, so there is something to absorb.
  ASSERT_TRUE(fs::is_directory(super / "sub/.git"));
  const GitRunnerHandles h = new_handles();
  const GitmodulesEntry entry{"sub", "sub", lib.string(), std::nullopt};
  // The result has two layers. The outer one tells whether the step failed; the inner one is empty
  // when there is no store path to report, as for the undownloaded "none" below.
  auto store = absorb_submodule_git_dir(h, super, entry);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(store->has_value());
  EXPECT_EQ(**store, fs::canonical(super / ".git/modules/sub"));
  EXPECT_TRUE(fs::is_regular_file(super / "sub/.git"));
  auto nothing = absorb_submodule_git_dir(h, super, GitmodulesEntry{"none", "none", {}, {}});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  // A path the index does not hold is an error even in a dry run, so the dry run can serve as a
  // check ahead of the real removal.
  EXPECT_FALSE(remove_submodule_from_index(h, super, "not-there", true));
  ASSERT_TRUE(remove_submodule_from_index(h, super, "sub", true));
  EXPECT_TRUE(fs::exists(super / "sub/README.md"));  // a dry run removes nothing
  ASSERT_TRUE(remove_submodule_from_index(h, super, "sub", false));
  EXPECT_EQ(git_text(super, {"ls-files", "--", "sub"}), "");
}

// A stray folder where the module store place is goes aside only for a
// submodule that still owns its ".git" folder; one whose ".git" file names a
// repository elsewhere keeps it there, and no store path comes back.
TEST(SubmoduleAbsorb, StrayModuleFolderMovedAsideOnlyForAnOwnedGitFolder) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"clone", "-q", lib.string(), "owned"});
  git_ok(super, {"clone", "-q", "--separate-git-dir=" + (tmp / "elsewhere.git").string(), lib.string(), "linked"});
  for (const char* path : {"owned", "linked"}) git_ok(super, {"submodule", "add", "-q", lib.string(), path});
  commit_all(super, "subs");
  const fs::path modules = super / ".git/modules";
  // Both names get the same stray folder, so the different outcomes below come from how each
  // submodule holds its git directory and not from the store.
  for (const char* name : {"owned", "linked"}) write_file(modules / name / "stray.txt", "x");
  const GitRunnerHandles h = new_handles();

  auto owned = absorb_submodule_git_dir(h, super, GitmodulesEntry{"owned", "owned", lib.string(), std::nullopt});
  ASSERT_TRUE(owned) << owned.error().display();
  ASSERT_TRUE(owned->has_value());
  EXPECT_EQ(**owned, fs::canonical(modules / "owned"));
  // The stray folder is renamed with a ".leftover" suffix and keeps its content, which frees the
  // name for the absorbed repository.
  EXPECT_TRUE(fs::exists(modules / "owned.leftover/stray.txt"));

  auto linked = absorb_submodule_git_dir(h, super, GitmodulesEntry{"linked", "linked", lib.string(), std::nullopt});
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_FALSE(linked->has_value());
  EXPECT_TRUE(fs::exists(modules / "linked/stray.txt"));
  EXPECT_FALSE(fs::exists(modules / "linked.leftover"));
  EXPECT_TRUE(fs::is_directory(tmp / "elsewhere.git"));
}

// A byte that is not UTF-8 and the replacement character read the same as
// text but name different folders: a repository in another superproject's
// store is not this one's.
TEST(SubmoduleAbsorb, StoreFolderIsComparedByteForByte) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  // 0xFE cannot occur in UTF-8, and EF BF BD is the replacement character a decoder puts in its
  // place. Compared as decoded text, both superproject paths would be equal and the foreign store
  // would pass for this one's.
  const fs::path super = make_repo(tmp / "s\xfe");
  const fs::path other_store = tmp / "s\xEF\xBF\xBD" / ".git" / "modules" / "sub";
  fs::create_directories(other_store.parent_path());
  git_ok(super, {"clone", "-q", "--separate-git-dir=" + other_store.string(), lib.string(), "sub"});
  git_ok(super, {"submodule", "add", "-q", lib.string(), "sub"});
  commit_all(super, "sub");
  write_file(super / ".git" / "modules" / "sub" / "HEAD", "ref: refs/heads/main\n");

  auto store = absorb_submodule_git_dir(new_handles(), super, GitmodulesEntry{"sub", "sub", lib.string(), std::nullopt});
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_FALSE(store->has_value()) << store->value_or(fs::path()).string();
  EXPECT_TRUE(fs::exists(other_store / "HEAD"));
}

// A backslash is a file-name character: the store of the name "a\b" is not
// the repository of the submodule named "a/b", even when a checkout borrows it.
TEST(SubmoduleAbsorb, BackslashInANameSeparatesNothing) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"submodule", "add", "-q", "--name", "a\\b", lib.string(), "x"});
  git_ok(super, {"submodule", "add", "-q", "--name", "a/b", lib.string(), "y"});
  commit_all(super, "subs");
  // Precondition: git made one folder whose name contains the backslash, beside the folder "a"
  // that holds "b".
  ASSERT_TRUE(fs::is_directory(super / ".git/modules/a\\b"));
  write_file(super / "x/.git", "gitdir: ../.git/modules/a/b\n");

  auto store = absorb_submodule_git_dir(new_handles(), super, GitmodulesEntry{"a\\b", "x", lib.string(), std::nullopt});
  ASSERT_TRUE(store) << store.error().display();
  // Turning backslashes into slashes would make this name "a/b", and the store borrowed by x would
  // look like its own. Success without a path shows the names are kept apart.
  EXPECT_FALSE(store->has_value()) << store->value_or(fs::path()).string();
  EXPECT_TRUE(fs::exists(super / ".git/modules/a/b/HEAD"));
}

}  // namespace
}  // namespace tw2::git::test
