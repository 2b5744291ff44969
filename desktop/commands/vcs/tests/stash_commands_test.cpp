#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

TEST_F(VcsCommandTest, StashSaveListApplyPopAndDrop) {
  write_file(clones.mine / "README.md", "first change\n");
  auto saved = h.ok("stash_save", git_args({{"message", "first"}}));
  EXPECT_EQ(saved, json({{"type", "saved"}, {"index", 0}, {"message", "first"}}));
  EXPECT_EQ(git_line(clones.mine, {"status", "--porcelain"}), "");

  auto list = h.ok("stash_list", git_args());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["message"], "first");
  EXPECT_EQ(list[0]["branch"], "main");
  EXPECT_EQ(list[0]["stashId"], git_line(clones.mine, {"rev-parse", "stash@{0}"}));

  auto files = h.ok("get_stash_files", git_args({{"index", 0}}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "README.md");
  EXPECT_EQ(files[0]["status"], "modified");

  EXPECT_EQ(h.ok("stash_apply", git_args({{"index", 0}})), json({{"conflict", nullptr}}));
  EXPECT_EQ(read_file(clones.mine / "README.md"), "first change\n");
  EXPECT_EQ(h.ok("stash_list", git_args()).size(), 1u) << "apply keeps the stash";
  git_ok(clones.mine, {"checkout", "--", "README.md"});
  EXPECT_EQ(h.ok("stash_pop", git_args({{"index", 0}})), json({{"conflict", nullptr}}));
  EXPECT_EQ(h.ok("stash_list", git_args()).size(), 0u) << "pop removes it";
  auto missing = h.error("stash_drop", git_args({{"index", 0}}));
  EXPECT_NE(missing.find("stash@{0}"), std::string::npos) << missing;
  auto beyond = h.error("stash_drop", git_args({{"index", 99999999}}));
  EXPECT_NE(beyond.find("stash@{99999999}"), std::string::npos) << "git decides on a position it counts: " << beyond;
}

// Dropping the newest of two stashes moves the older one up to index 0. The
// drop is offered without a cancel (nothing stops its git run) and publishes
// the history, changes and tree once it is done.
TEST_F(VcsCommandTest, StashDropMovesTheOlderStashUp) {
  write_file(clones.mine / "README.md", "older\n");
  git_ok(clones.mine, {"stash", "push", "-m", "older"});
  write_file(clones.mine / "README.md", "newer\n");
  git_ok(clones.mine, {"stash", "push", "-m", "newer"});
  EXPECT_EQ(h.ok("stash_drop", git_args({{"index", 0}})), json(nullptr));
  auto left = h.ok("stash_list", git_args());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["index"], 0);
  EXPECT_EQ(left[0]["message"], "older");

  std::vector<std::string> after_start;
  for (const auto& e : h.events()) {
    if (e.name == "op:started") {
      EXPECT_EQ(e.payload["title"], "Drop Stash");
      EXPECT_EQ(e.payload["icon"], json({{"name", "trash"}, {"type", "builtin"}}));
      EXPECT_EQ(e.payload["cancelable"], false);
    }
    // The background statistics of the new tree may announce it once more.
    const bool tree_again = e.name == "vcs://state/tree" &&
                            std::find(after_start.begin(), after_start.end(), e.name) != after_start.end();
    if ((!after_start.empty() || e.name == "op:started") && !tree_again) after_start.push_back(e.name);
  }
  EXPECT_EQ(after_start, (std::vector<std::string>{"op:started", "vcs://state/history", "vcs://state/changes",
                                                   "vcs://state/tree", "op:finished"}));
}

TEST_F(VcsCommandTest, StashSaveOutcomesWithoutAStash) {
  EXPECT_EQ(h.ok("stash_save", git_args()), json({{"type", "nothing"}, {"reason", "nothing_saved"}, {"untrackedLeft", false}}));
  write_file(clones.mine / "new.txt", "n\n");
  EXPECT_EQ(h.ok("stash_save", git_args()), json({{"type", "nothing"}, {"reason", "nothing_saved"}, {"untrackedLeft", true}}));
  const auto started = count_events("op:started");
  EXPECT_EQ(h.ok("stash_save", git_args({{"selection", {{"mode", "paths"}, {"paths", {"unchanged.txt"}}}}})),
            json({{"type", "nothing"}, {"reason", "empty_selection"}, {"untrackedLeft", false}}));
  EXPECT_EQ(count_events("op:started"), started) << "a selection that covers nothing starts no operation";
  auto saved = h.ok("stash_save", git_args({{"includeUntracked", true}}));
  EXPECT_EQ(saved["type"], "saved");
  EXPECT_TRUE(saved["message"].get<std::string>().starts_with("Stash on main/")) << saved.dump();
  EXPECT_FALSE(fs::exists(clones.mine / "new.txt"));
}

// git keeps a stash message as the bytes it was given; an older stash whose
// message is no UTF-8 must not turn a stash that was made into a failure.
TEST_F(VcsCommandTest, StashSaveReportsItsStashBesideOneWithAMessageInOtherBytes) {
  write_file(clones.mine / "README.md", "older\n");
  git_ok(clones.mine, {"stash", "push", "-q", "-m", "old \xff"});
  write_file(clones.mine / "README.md", "newer\n");
  EXPECT_EQ(h.ok("stash_save", git_args({{"message", "mine"}})),
            json({{"type", "saved"}, {"index", 0}, {"message", "mine"}}));
  EXPECT_EQ(git_line(clones.mine, {"status", "--porcelain"}), "");
  EXPECT_FALSE(git_line(clones.mine, {"rev-parse", "--verify", "stash@{1}"}).empty()) << "the older stash stays";
  // The list shows both, the older message replaced where its bytes are no UTF-8.
  const json listed = h.ok("stash_list", git_args({}));
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_NE(listed.dump().find("old \xEF\xBF\xBD"), std::string::npos) << listed.dump();
}

TEST_F(VcsCommandTest, StashSelectionStashesOnlyTheChosenFile) {
  write_file(clones.mine / "a.txt", "a\n");
  write_file(clones.mine / "README.md", "changed\n");
  commit_all(clones.mine, "two files");
  write_file(clones.mine / "a.txt", "a2\n");
  write_file(clones.mine / "README.md", "changed again\n");
  auto saved = h.ok("stash_save", git_args({{"message", "only a"}, {"selection", {{"mode", "paths"}, {"paths", {"a.txt"}}}}}));
  EXPECT_EQ(saved["type"], "saved") << saved.dump();
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "a\n");
  EXPECT_EQ(read_file(clones.mine / "README.md"), "changed again\n");
}

TEST_F(VcsCommandTest, AStaleStashListNeverHitsAnotherStash) {
  write_file(clones.mine / "README.md", "older\n");
  h.ok("stash_save", git_args({{"message", "older"}}));
  auto listed = h.ok("stash_list", git_args());
  ASSERT_EQ(listed.size(), 1u);
  const std::string older_id = listed[0]["stashId"];
  // Somebody stashes again: the listed position 0 now names the newer stash.
  write_file(clones.mine / "README.md", "newer\n");
  git_ok(clones.mine, {"stash", "push", "-m", "newer"});

  EXPECT_EQ(h.ok("stash_apply", git_args({{"index", 0}, {"stashId", older_id}})), json({{"conflict", nullptr}}));
  EXPECT_EQ(read_file(clones.mine / "README.md"), "older\n") << "the stash of the listed id was applied";
  git_ok(clones.mine, {"checkout", "--", "README.md"});

  EXPECT_EQ(h.ok("stash_drop", git_args({{"index", 0}, {"stashId", older_id}})), json(nullptr));
  auto left = h.ok("stash_list", git_args());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["message"], "newer") << "the newer stash stays";
  // A retry of the same drop finds its stash gone and drops nothing else.
  EXPECT_NE(h.error("stash_drop", git_args({{"index", 0}, {"stashId", older_id}})).find("no longer in the stash list"),
            std::string::npos);
  EXPECT_EQ(h.ok("stash_list", git_args()).size(), 1u);
}

TEST_F(VcsCommandTest, CheckoutStashFilesTakesChosenFilesAndRefusesUnsafeOnes) {
  write_file(clones.mine / "README.md", "stashed\n");
  h.ok("stash_save", git_args({{"message", "s"}}));
  EXPECT_EQ(h.error("checkout_stash_files", git_args({{"index", 0}, {"paths", json::array()}})),
            "Choose the files to take out of the stash.");
  write_file(clones.mine / "README.md", "local\n");
  EXPECT_NE(h.error("checkout_stash_files", git_args({{"index", 0}, {"paths", {"README.md"}}})).find("has local changes"),
            std::string::npos);
  EXPECT_EQ(read_file(clones.mine / "README.md"), "local\n");
  git_ok(clones.mine, {"checkout", "--", "README.md"});
  EXPECT_EQ(h.ok("checkout_stash_files", git_args({{"index", 0}, {"paths", {"README.md"}}})), json(nullptr));
  EXPECT_EQ(read_file(clones.mine / "README.md"), "stashed\n");
  EXPECT_EQ(git_line(clones.mine, {"symbolic-ref", "--short", "HEAD"}), "main") << "HEAD stays on its branch";
}

// git takes a nine-digit "stash@{N}" for a date and answers with a stash of
// that time: such a position is refused, and never shows, checks out or
// applies another stash.
TEST_F(VcsCommandTest, StashPositionsGitWouldReadAsADateAreRefused) {
  write_file(clones.mine / "README.md", "stashed\n");
  git_ok(clones.mine, {"stash", "push", "-m", "only"});
  const std::string committed = read_file(clones.mine / "README.md");
  for (const std::uint64_t index : {100000000ULL, 2147483647ULL, 4294967296ULL}) {
    SCOPED_TRACE(index);
    const std::pair<const char*, json> calls[] = {
        {"get_stash_files", git_args({{"index", index}})},
        {"checkout_stash_files", git_args({{"index", index}, {"paths", {"README.md"}}})},
        {"stash_apply", git_args({{"index", index}})},
        {"stash_drop", git_args({{"index", index}})},
    };
    for (const auto& [command, args] : calls) {
      const std::string text = h.error(command, args);
      EXPECT_NE(text.find("expected a stash position"), std::string::npos) << command << ": " << text;
    }
  }
  EXPECT_EQ(count_events("op:started"), 0u);
  EXPECT_EQ(read_file(clones.mine / "README.md"), committed);
  EXPECT_EQ(h.ok("stash_list", git_args()).size(), 1u) << "no drop took the stash";
  // The largest position git still counts reaches git, which has no such stash.
  const std::string beyond = h.error("get_stash_files", git_args({{"index", 99999999}}));
  EXPECT_TRUE(beyond.starts_with("command failed")) << beyond;
}

// While the repository's state still comes from its cache, every stash
// change is refused with the state's message in its operation, before git
// touches the stash list or the working copy (or looks for a stash by id).
TEST_F(VcsCommandTest, StashChangesWaitForTheStateToLoad) {
  write_file(clones.mine / "README.md", "stashed\n");
  git_ok(clones.mine, {"stash", "push", "-m", "kept"});
  const std::string kept = git_line(clones.mine, {"rev-parse", "stash@{0}"});
  write_file(clones.mine / "README.md", "changed\n");
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  handle->git->state().loading = true;
  const std::string gone(40, 'e');
  const std::pair<const char*, json> calls[] = {
      {"stash_save", git_args({{"message", "new"}})},
      {"stash_apply", git_args({{"index", 0}})},
      {"stash_apply", git_args({{"index", 0}, {"stashId", gone}})},
      {"stash_pop", git_args({{"index", 0}, {"stashId", kept}})},
      {"stash_drop", git_args({{"index", 0}})},
      {"stash_drop", git_args({{"index", 0}, {"stashId", gone}})},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(std::string(command) + " " + args.dump());
    expect_loading_refusal(command, args);
  }
  EXPECT_EQ(count_events("op:failed"), std::size(calls));
  EXPECT_EQ(git_line(clones.mine, {"stash", "list", "--format=%H"}), kept);
  EXPECT_EQ(read_file(clones.mine / "README.md"), "changed\n");
}

TEST_F(VcsCommandTest, StashCommandsRefuseBadArgumentsAndVosselProjects) {
  struct Case {
    const char* command;
    json args;
    std::string contains;
  };
  const Case cases[] = {
      {"stash_apply", {{"projectId", kGitProject}, {"index", -1}}, "index"},
      {"stash_pop", {{"projectId", kGitProject}, {"index", 1.5}}, "index"},
      {"stash_drop", {{"projectId", kGitProject}}, "index"},
      {"stash_list", {{"projectId", kVosselProject}}, std::string(kGitOnlyText)},
      {"stash_save", {{"projectId", kVosselProject}}, std::string(kGitOnlyText)},
      {"stash_apply", {{"projectId", kClosedProject}, {"index", 0}}, "is not open"},
      {"get_stash_files", {{"projectId", kGitProject}, {"index", 0}, {"stashId", "-x"}}, "no longer in the stash list"},
  };
  for (const auto& c : cases) {
    auto text = h.error(c.command, c.args);
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.command << ": " << text;
  }
}


// The stash position is read as every unsigned argument is: a negative one
// is a wrong value, anything but an integer a wrong type.
TEST_F(VcsCommandTest, StashPositionArgumentErrorsNameTheFault) {
  const std::string prefix = "invalid args `index` for command `get_stash_files`: ";
  const std::pair<json, std::string> cases[] = {
      {-1, "invalid value: integer `-1`, expected u64"},
      {1.5, "invalid type: floating point `1.5`, expected u64"},
      {"0", "invalid type: string \"0\", expected u64"},
      {nullptr, "invalid type: null, expected u64"},
  };
  for (const auto& [index, reason] : cases)
    EXPECT_EQ(h.error("get_stash_files", git_args({{"index", index}})), prefix + reason) << index.dump();
}

}  // namespace
}  // namespace tw2::commands::vcs::test
