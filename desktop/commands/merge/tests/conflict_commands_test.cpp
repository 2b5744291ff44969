// Taking sides and marking paths unresolved on a real conflicted merge.
#include <gtest/gtest.h>

#include "tw2/commands/merge/conflict_commands.hpp"
#include "tw2/commands/merge/working_copy_status.hpp"
#include "tw2/merge_store/store_file.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// Runs the conflict commands against a real clone whose merge has stopped, and checks git's index,
// the files and the merge store separately.
class ConflictCommands : public VcsCommandTest {
 protected:
  ConflictCommands() {
    merge::install_conflict_commands(h.dispatcher(), env);
    merge::install_working_copy_status_command(h.dispatcher(), env);
  }
  // a.txt and b.txt conflict; only-theirs.txt was added by the incoming side
  // while ours deleted nothing: it arrives as a plain addition.
  void conflicted_merge() {
    // The base commit reaches both clones before they part, so the merge has all three files in
    // its common ancestor.
    clones.commit(clones.mine, {{"a.txt", "base\n"}, {"b.txt", "base\n"}, {"gone.txt", "base\n"}}, "base");
    git_ok(clones.mine, {"push", "-q", "origin", "main"});
    git_ok(clones.theirs, {"pull", "-q"});
    // This edit goes out with the commit `incoming` makes. Against the removal of gone.txt on our
    // side it gives a modify/delete conflict, beside the two content conflicts in a.txt and b.txt.
    write_file(clones.theirs / "gone.txt", "theirs changed\n");
    clones.incoming({{"a.txt", "theirs\n"}, {"b.txt", "theirs\n"}}, "theirs");
    git_ok(clones.mine, {"rm", "-q", "gone.txt"});
    clones.commit(clones.mine, {{"a.txt", "mine\n"}, {"b.txt", "mine\n"}}, "mine");
    // The merge has to stop; if it succeeded, the tests would have no conflict to work on.
    EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  }
  // Read from disk rather than through a command, so the tests see what was really saved.
  std::optional<merge_store::StoreFile> stored() {
    return merge_store::read_store_file(clones.mine / ".git" / "tarnwick" / "merge-store.json");
  }
  // The filter U lists unmerged paths only, so an empty string means that git sees no conflict
  // left.
  std::string conflicts() { return git_line(clones.mine, {"diff", "--name-only", "--diff-filter=U"}); }
};

// Follows a.txt through a whole circle: taken as ours, marked unresolved from the recorded blobs,
// then taken as theirs.
TEST_F(ConflictCommands, TakeSideResolvesRecordsAndMarkUnresolvedBringsTheConflictBack) {
  conflicted_merge();
  // The front end's refresh made the store when it showed the conflicts.
  merge_store::StoreFile open_merge;
  open_merge.in_progress = git::in_progress_ops::Merge{"origin/main", "main", {"a.txt", "b.txt", "gone.txt"}};
  ASSERT_TRUE(merge_store::write_store_file(clones.mine / ".git" / "tarnwick" / "merge-store.json", open_merge));
  // `side` is sent as a plain string here and as an object with one null member for gone.txt
  // below; both forms are accepted.
  auto report = h.ok("take_side", git_args({{"paths", {"a.txt"}}, {"side", "Current"}}));
  EXPECT_EQ(report["failed"], json::array()) << report.dump();
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "mine\n");
  EXPECT_EQ(conflicts().find("a.txt"), std::string::npos);

  // Ours deleted gone.txt: "Current" removes it from the index and the disk.
  h.ok("take_side", git_args({{"paths", {"gone.txt"}}, {"side", {{"Current", nullptr}}}}));
  EXPECT_FALSE(fs::exists(clones.mine / "gone.txt"));

  auto s = stored();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->conflict_set.contains("a.txt"));
  EXPECT_TRUE(s->conflict_set.at("a.txt").ours_oid && s->conflict_set.at("a.txt").theirs_oid);

  // All three ids are there because a.txt exists in the base and on both sides. They are copied
  // before the next command empties the stored entry.
  const auto recorded = s->conflict_set.at("a.txt");
  json blobs = {{"a.txt", {{"base_oid", *recorded.base_oid}, {"ours_oid", *recorded.ours_oid},
                           {"theirs_oid", *recorded.theirs_oid}}}};
  EXPECT_TRUE(h.ok("mark_unresolved", git_args({{"paths", {"a.txt"}}, {"blobsByPath", blobs}})).is_null());
  EXPECT_NE(conflicts().find("a.txt"), std::string::npos);
  // The entry stays in the set with empty blobs instead of being removed: the path is still part
  // of the merge but has no resolution.
  EXPECT_EQ(stored()->conflict_set.at("a.txt"), git::ResolvedBlobs{});

  // The earlier choice of "Current" for a.txt does not stick; the second resolution replaces the
  // file with the incoming text.
  h.ok("take_side", git_args({{"paths", {"a.txt", "b.txt"}}, {"side", "Incoming"}}));
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "theirs\n");
  EXPECT_EQ(read_file(clones.mine / "b.txt"), "theirs\n");
  EXPECT_EQ(conflicts(), "");
  // Three runs of take_side and one of mark_unresolved make four.
  std::size_t finished = 0;
  for (const auto& e : h.events()) finished += e.name == "op:finished";
  EXPECT_EQ(finished, 4u) << "each command runs as an operation of the project";
}

// A store that cannot be written costs one warning under the store's target;
// every side is still taken.
TEST_F(ConflictCommands, AnUnwritableStoreWarnsOnceAndTheSidesAreStillTaken) {
  conflicted_merge();
  // With a plain file where the store's folder belongs, the store file cannot be created below it.
  write_file(clones.mine / ".git" / "tarnwick", "not a folder\n");
  log_capture().clear();
  h.ok("take_side", git_args({{"paths", {"a.txt", "b.txt"}}, {"side", "Current"}}));
  // gone.txt was not among the paths, so it is the one conflict that remains.
  EXPECT_EQ(conflicts(), "gone.txt");
  EXPECT_EQ(read_file(clones.mine / "b.txt"), "mine\n");
  std::vector<CapturedEvent> store_warnings;
  // The prefix matches both "merge store not found" and "merge store not written", so the count of
  // one also rules out a second warning of the other kind.
  for (auto& e : log_capture().snapshot())
    if (e.field("message").starts_with("merge store not")) store_warnings.push_back(e);
  ASSERT_EQ(store_warnings.size(), 1u);
  EXPECT_TRUE(store_warnings[0].field("message").starts_with("merge store not written: "));
  EXPECT_EQ(store_warnings[0].target, "tw2_desktop::commands::merge_store");
  EXPECT_EQ(store_warnings[0].level, logging::Level::Warn);
}

// The resolution is counted before anything changes: a command that fails
// part-way still sends it, one refused before it runs does not.
TEST_F(ConflictCommands, TakeSideCountsTheResolutionAlsoWhenItFails) {
  conflicted_merge();
  std::vector<vcs_analytics::VcsAnalyticsEvent> sent;
  // The sink keeps a reference to the local `sent`, so it must not be called after this test's
  // body ends.
  env->operations->analytics = [&](const vcs_analytics::VcsAnalyticsEvent& e) { sent.push_back(e); };
  // A closed project is refused while the repository is being resolved, before the count.
  h.error("take_side", {{"projectId", kClosedProject}, {"paths", {"a.txt"}}, {"side", "Current"}});
  EXPECT_TRUE(sent.empty());

  // Paths are taken in the order given: a.txt is settled, then absent.txt fails, and the first is
  // not rolled back.
  h.error("take_side", git_args({{"paths", {"a.txt", "absent.txt"}}, {"side", "Incoming"}}));
  EXPECT_EQ(read_file(clones.mine / "a.txt"), "theirs\n") << "the path before the failure stays resolved";
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "git_conflict_resolved");
  EXPECT_EQ(sent[0].properties.value("resolution", ""), "theirs");
  // The bucket is for the number of paths: two were sent, which falls in 1-10.
  EXPECT_EQ(sent[0].properties.value("file_count_bucket", ""), "1-10");

  // Refusals of the running operation come after the count.
  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  // A loading state makes the operation refuse once it is already running, which is after the
  // event was sent. The flag is cleared again before the next call.
  handle->git->state().loading = true;
  h.error("take_side", git_args({{"paths", {"b.txt"}}, {"side", "Current"}}));
  handle->git->state().loading = false;
  h.error("take_side", {{"projectId", kVosselProject}, {"paths", {"a"}}, {"side", "Incoming"}});
  // One event from the failing path, one from the loading state and one from Vossel. The event's
  // name begins with the back end it was meant for.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].name, "git_conflict_resolved");
  EXPECT_EQ(sent[2].name, "vossel_conflict_resolved");
  EXPECT_EQ(sent[2].properties.value("resolution", ""), "theirs");
}

// A Git failure is replied as the error's short text, not as the converted
// error object that the operation's failure event carries.
TEST_F(ConflictCommands, GitFailuresReplyTheErrorsShortText) {
  conflicted_merge();
  const std::string failed_path = h.error("take_side", git_args({{"paths", {"absent.txt"}}, {"side", "Current"}}));
  // Parsing with exceptions turned off gives a discarded value for plain text, and that is not an
  // object.
  EXPECT_FALSE(json::parse(failed_path, nullptr, false).is_object()) << failed_path;
  EXPECT_NE(failed_path.find("absent.txt"), std::string::npos) << failed_path;

  auto handle = env->projects->resolve_project_repo(kGitProject, std::nullopt);
  ASSERT_TRUE(handle);
  handle->git->state().loading = true;
  const std::pair<const char*, json> calls[] = {
      {"take_side", git_args({{"paths", {"a.txt"}}, {"side", "Current"}})},
      {"mark_unresolved", git_args({{"paths", {"a.txt"}}})},
  };
  for (const auto& [command, args] : calls)
    EXPECT_EQ(h.error(command, args), "state not ready: still loading from cache") << command;
  // Neither refused call touched the index, so a.txt is still in conflict.
  EXPECT_NE(conflicts().find("a.txt"), std::string::npos);
}

// Each case looks for a fragment of the error, so the rest of the wording may change. The path "a"
// need not exist, because each refusal comes before any file is looked at.
TEST_F(ConflictCommands, Refusals) {
  struct Case {
    std::string command;
    json args;
    std::string contains;
  } const cases[] = {
      {"take_side", {{"projectId", kGitProject}, {"paths", {"a"}}}, "missing required key side"},
      {"take_side", {{"projectId", kGitProject}, {"paths", {"a"}}, {"side", "Mine"}}, "side"},
      {"take_side", {{"projectId", kGitProject}, {"side", "Current"}}, "missing required key paths"},
      {"take_side", {{"projectId", kClosedProject}, {"paths", {"a"}}, {"side", "Current"}}, "is not open"},
      {"mark_unresolved", {{"projectId", kGitProject}, {"paths", {"a"}}, {"blobsByPath", {{"a", {{"ours_oid", 1}}}}}},
       "blobsByPath"},
      {"take_side", {{"projectId", kVosselProject}, {"paths", {"a"}}, {"side", "Current"}},
       std::string(vossel_unavailable_text)},
      // "side" is read before "blobsByPath" and "repo".
      {"take_side", {{"projectId", kGitProject}, {"paths", {"a"}}, {"side", "Mine"}, {"blobsByPath", 3}}, "`side`"},
      {"take_side", {{"projectId", kGitProject}, {"paths", {"a"}}, {"side", {{"Incoming", 1}}}, {"repo", 4}}, "`side`"},
  };
  for (const auto& c : cases) {
    // Both the arguments and the reply are printed on a mismatch, since many cases share one
    // command.
    auto text = h.error(c.command, c.args);
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.command << " " << c.args.dump() << ": " << text;
  }
}

// The front end's blob ids are read as records of three optional ids; a bad
// one is the argument's error, word for word.
TEST_F(ConflictCommands, BlobsByPathFaultsAreTheArgumentErrors) {
  // A record may also come as an array of exactly three elements. One element and four elements
  // fail with different texts, so both lengths are listed.
  const std::string prefix = "invalid args `blobsByPath` for command `mark_unresolved`: ";
  struct Case {
    json blobs;
    std::string error;
  } const cases[] = {
      {3, "invalid type: integer `3`, expected a map"},
      {json::array(), "invalid type: sequence, expected a map"},
      {{{"a.txt", json::array({nullptr})}}, "invalid length 1, expected struct FrontendBlobs with 3 elements"},
      {{{"a.txt", json::array({nullptr, nullptr, nullptr, nullptr})}},
       "invalid length 4, expected fewer elements in array"},
      {{{"a.txt", {{"ours_oid", 1}}}}, "invalid type: integer `1`, expected a string"},
      {{{"a.txt", "x"}}, "invalid type: string \"x\", expected struct FrontendBlobs"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.error("mark_unresolved", git_args({{"paths", {"a.txt"}}, {"blobsByPath", c.blobs}})), prefix + c.error)
        << c.blobs.dump();
}

}  // namespace
}  // namespace tw2::commands::vcs::test
