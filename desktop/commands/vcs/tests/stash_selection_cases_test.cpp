#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace stash_selection_cases {

// A stash of chosen paths takes exactly those (an untracked one among them
// without `includeUntracked`) and leaves every other change as it was, a
// staged one staged.
TEST_F(VcsCommandTest, AStashOfChosenPathsTakesUntrackedOnesAndLeavesTheRestAsItWas) {
  write_file(clones.mine / "a.txt", "a\n");
  commit_all(clones.mine, "a");
  write_file(clones.mine / "a.txt", "a2\n");
  write_file(clones.mine / "README.md", "staged readme\n");
  git_ok(clones.mine, {"add", "README.md"});
  write_file(clones.mine / "new.txt", "n\n");

  auto saved = h.ok("stash_save", git_args({{"message", "pick"},
                                            {"selection", {{"mode", "paths"}, {"paths", {"a.txt", "new.txt"}}}}}));
  EXPECT_EQ(saved, json({{"type", "saved"}, {"index", 0}, {"message", "pick"}}));
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(clones.mine / "new.txt")) << "the chosen untracked file went into the stash";
  EXPECT_EQ(read_file(clones.mine / "README.md"), "staged readme\n");
  EXPECT_EQ(git_line(clones.mine, {"status", "--porcelain"}), "M  README.md");

  auto files = h.ok("get_stash_files", git_args({{"index", 0}}));
  std::set<std::string> paths;
  for (const auto& f : files) paths.insert(f["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "new.txt"})) << files.dump();

  git_ok(clones.mine, {"checkout", "--", "README.md"});
  EXPECT_EQ(h.ok("stash_pop", git_args({{"index", 0}})), json({{"conflict", nullptr}}));
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "a2\n");
  EXPECT_EQ(read_file(clones.mine / "new.txt"), "n\n");
}

// A stash of everything while the changes list is filtered takes only the
// changes the filter admits; a filter that admits none stashes nothing.
TEST_F(VcsCommandTest, AFilteredStashOfEverythingTakesOnlyTheAdmittedChanges) {
  for (const char* f : {"art/a.psd", "docs/b.psd", "docs/c.txt"}) write_file(clones.mine / f, "kept\n");
  commit_all(clones.mine, "files");
  for (const char* f : {"art/a.psd", "docs/b.psd", "docs/c.txt"}) write_file(clones.mine / f, "changed\n");

  EXPECT_EQ(h.ok("stash_save", git_args({{"selection", {{"mode", "all"}, {"excluded", json::array()}, {"filter", "zip"}}}})),
            json({{"type", "nothing"}, {"reason", "empty_selection"}, {"untrackedLeft", false}}));
  auto saved = h.ok("stash_save", git_args({{"message", "psd"},
                                            {"selection", {{"mode", "all"}, {"excluded", {"art"}}, {"filter", "psd"}}}}));
  EXPECT_EQ(saved, json({{"type", "saved"}, {"index", 0}, {"message", "psd"}}));
  EXPECT_EQ(read_file(clones.mine / "docs/b.psd"), "kept\n");
  EXPECT_EQ(read_file(clones.mine / "art/a.psd"), "changed\n");
  EXPECT_EQ(read_file(clones.mine / "docs/c.txt"), "changed\n");
  auto files = h.ok("get_stash_files", git_args({{"index", 0}}));
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["path"], "docs/b.psd");
}

// When git cannot read the working copy's status, applying or popping a
// stash is refused before git touches the working copy: an unreadable status
// is no proof that the index holds no conflicts.
TEST_F(VcsCommandTest, AStashIsNotAppliedWhenTheStatusCannotBeRead) {
  const std::string committed = read_file(clones.mine / "README.md");
  write_file(clones.mine / "README.md", "stashed\n");
  git_ok(clones.mine, {"stash", "push", "-m", "kept"});
  const std::string kept = git_line(clones.mine, {"rev-parse", "stash@{0}"});
  for (const char* command : {"stash_apply", "stash_pop"}) {
    SCOPED_TRACE(command);
    git_ok(clones.mine, {"config", "status.showUntrackedFiles", "bogus"});
    const std::string text = h.error(command, git_args({{"index", 0}}));
    git_ok(clones.mine, {"config", "--unset", "status.showUntrackedFiles"});
    EXPECT_NE(text.find("Invalid untracked files mode"), std::string::npos) << text;
    EXPECT_EQ(read_file(clones.mine / "README.md"), committed);
    EXPECT_EQ(git_line(clones.mine, {"stash", "list", "--format=%H"}), kept);
  }
}

// Every listed stash carries the commit id of the stash at its own position.
TEST_F(VcsCommandTest, EveryListedStashCarriesItsOwnCommitId) {
  for (const std::string name : {"one", "two", "three"}) {
    write_file(clones.mine / "README.md", name + "\n");
    git_ok(clones.mine, {"stash", "push", "-m", name});
  }
  auto listed = h.ok("stash_list", git_args());
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(listed[0]["message"], "three");
  EXPECT_EQ(listed[2]["message"], "one");
  for (const auto& entry : listed) {
    const std::string ref = "stash@{" + std::to_string(entry["index"].get<int>()) + "}";
    EXPECT_EQ(entry["stashId"], git_line(clones.mine, {"rev-parse", ref})) << entry.dump();
  }
}

}  // namespace stash_selection_cases
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace stash_selection_cases {

// A working copy that already holds conflicts takes no stash: the operation
// is registered and fails before git's stash command runs.
TEST_F(VcsCommandTest, AStashIsNotAppliedOverUnresolvedConflicts) {
  write_file(clones.mine / "README.md", "stashed\n");
  git_ok(clones.mine, {"stash", "push", "-m", "clash"});
  write_file(clones.mine / "README.md", "committed instead\n");
  commit_all(clones.mine, "clash");
  write_file(clones.mine / "other.txt", "o\n");
  git_ok(clones.mine, {"stash", "push", "-u", "-m", "kept"});
  auto conflicted = h.ok("stash_apply", git_args({{"index", 1}}));
  ASSERT_TRUE(conflicted["conflict"].is_object()) << conflicted.dump();
  const auto failed = count_events("op:failed");
  const auto refused = json::parse(h.error("stash_apply", git_args({{"index", 0}})), nullptr, false);
  EXPECT_EQ(refused.value("category", ""), "conflicts_in_index") << refused.dump();
  EXPECT_EQ(refused.value("message", ""), "There are unresolved conflicts in the index. Resolve them first.");
  EXPECT_EQ(count_events("op:failed"), failed + 1);
  EXPECT_FALSE(fs::exists(clones.mine / "other.txt")) << "the second stash was not applied";
}

}  // namespace stash_selection_cases
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace stash_selection_cases {

// A stash that git could not store leaves the working copy and the index
// as the command found them.
TEST_F(VcsCommandTest, AFailedStashOfChosenPathsLeavesTheIndexAsItWas) {
  write_file(clones.mine / "README.md", "chosen\n");
  write_file(clones.mine / ".git" / "refs" / "stash.lock", "");
  const auto failed = h.error("stash_save", git_args({{"selection", {{"mode", "paths"}, {"paths", {"README.md"}}}}}));
  EXPECT_TRUE(json::parse(failed, nullptr, false).is_object()) << failed;
  EXPECT_EQ(read_file(clones.mine / "README.md"), "chosen\n") << "nothing left the working copy";
  EXPECT_EQ(git_line(clones.mine, {"diff", "--cached", "--name-only"}), "") << "nothing was left staged";
}

}  // namespace stash_selection_cases
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace stash_selection_cases {

// Chosen paths reach git literally, also past the argument limit where they
// travel in a path-list file: a name that reads as a pattern takes nothing
// else along, and a name holding a line feed stays one name.
TEST_F(VcsCommandTest, ChosenStashPathsAreLiteralInAPathListFile) {
  std::vector<std::string> chosen;
  for (int i = 0; i < 22; ++i) chosen.push_back("f" + std::to_string(i) + ".txt");
  chosen.push_back("[ab].txt");
  chosen.push_back("line\nfeed.txt");
  for (const auto& name : chosen) write_file(clones.mine / name, "v1\n");
  write_file(clones.mine / "a.txt", "v1\n");
  commit_all(clones.mine, "files");
  for (const auto& name : chosen) write_file(clones.mine / name, "v2\n");
  write_file(clones.mine / "a.txt", "v2\n");

  auto saved = h.ok("stash_save", git_args({{"message", "many"}, {"selection", {{"mode", "paths"}, {"paths", chosen}}}}));
  EXPECT_EQ(saved["type"], "saved") << saved.dump();
  for (const auto& name : chosen) EXPECT_EQ(read_file(clones.mine / name), "v1\n") << name;
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "v2\n") << "a pattern-like name matched nothing else";
  EXPECT_EQ(h.ok("get_stash_files", git_args({{"index", 0}})).size(), chosen.size());
  for (const auto& entry : fs::directory_iterator(clones.mine / ".git"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tw2_stage_paths")) << "the list file is removed";
}

}  // namespace stash_selection_cases
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace stash_selection_cases {

// Before its operation exists the stash answers a changes load that failed
// with the error's plain text, and registers nothing.
TEST_F(VcsCommandTest, AStashWhoseChangesCannotBeLoadedAnswersWithTheLoadsText) {
  write_file(clones.mine / "README.md", "changed\n");
  write_file(clones.mine / ".git" / "index", "garbage\n");
  const json selections[] = {json(nullptr), {{"mode", "paths"}, {"paths", {"README.md"}}}};
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.dump());
    const auto text = h.error("stash_save", git_args({{"selection", selection}}));
    EXPECT_FALSE(json::parse(text, nullptr, false).is_object()) << text;
    EXPECT_TRUE(text.starts_with("command failed (exit 128): ")) << text;
    EXPECT_NE(text.find("index file smaller than expected"), std::string::npos) << text;
  }
  EXPECT_EQ(count_events("op:started"), 0u);
  EXPECT_EQ(read_file(clones.mine / "README.md"), "changed\n");
}

}  // namespace stash_selection_cases
}  // namespace tw2::commands::vcs::test
