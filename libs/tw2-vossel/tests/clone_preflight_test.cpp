/*
 * Checks which existing files in a target folder are reported before a clone into it. The fixture
 * plays the remote through two installed entries: a clone entry, used for both the bare tree clone
 * and the dry run, and a branch listing. A preflight that finds files first clones the tree, then
 * takes the current branch's head, compares paths, and asks for a dry run only when some path
 * collides. The listing names a commit made by the tree clone, so that clone has to come first.
 * The last tests cover the command layer, which turns failures into warnings.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "read_fixture.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/clone_preflight.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel::test {
namespace {

// Turns hex digits into 32 bytes, two digits for each. The loop stops at the last full pair and
// leaves the rest zero: "aa01f" gives 0xaa, 0x01 and then zeros, as 2 * 2 + 1 is not below 5. An
// empty text gives all zeros; a pair that does not start with a hex number makes `std::stoi`
// throw.
std::array<std::uint8_t, 32> bytes_of(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32 && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The remote as the preflight sees it: the bare clone makes a repository
// holding `files` (committed with the engine), the listing names its head
// as the current branch's latest, and the dry run answers `dry_run_status`.
struct FakeRemote : EngineRepoFixture {
  std::vector<std::string> files = {"a.txt", "dir/b.txt"};
  // When set, the tree clone commits nothing and the listing leaves the current branch's head at
  // its default value.
  bool empty_branch = false;
  std::int32_t dry_run_status = 0;
  std::mutex mutex;
  // Written by the tree clone and read by the branch listing, which is how the two answers come to
  // name the same commit.
  std::string head;
  int tree_clones = 0, dry_runs = 0, listings = 0;
  // Filled in step with `clone_args`, so the same index in both describes one call, dry runs
  // included.
  std::vector<client::VosselGlobals> clone_globals;
  std::vector<VosselRepositoryCloneArgs> clone_args;

  void SetUp() override {
    install_repository_clone_entry([this](client::VosselGlobals globals, VosselRepositoryCloneArgs args,
                                          client::VosselEventCallback callback) {
      {
        std::lock_guard lock(mutex);
        clone_globals.push_back(globals);
        clone_args.push_back(args);
      }
      // The dry run arrives through the same entry as the tree clone and is told apart by this
      // flag alone. It leaves the disk untouched and only answers the chosen status.
      if (globals.dry_run) {
        ++dry_runs;
        return resolved_engine_call(dry_run_status, "files in the way", callback);
      }
      ++tree_clones;
      const fs::path tree(globals.path);
      create_repository(tree);
      // The files are committed and not just written, because the preflight reads them from the
      // revision that the listing names.
      if (!empty_branch) {
        for (const auto& f : files) write_file(tree / f, "content of " + f);
        head = commit_all(tree, "remote");
      }
      return resolved_engine_call(0, {}, callback);
    });
    install_branch_list_entry([this](client::VosselGlobals, VosselBranchListArgs, client::VosselEventCallback callback) {
      // A branch that is not current comes first, with a head that no commit here has. Code that
      // took the first entry instead of the current one would look for a missing revision.
      ++listings;
      ::vossel::client::BranchListEntry other;
      other.name = "other";
      other.head.fill(0x77);
      callback(client::VosselEvent{kBranchEntryKind, other});
      ::vossel::client::BranchListEntry current;
      current.name = "main";
      current.is_current = true;
      if (!empty_branch) current.head = bytes_of(head);
      callback(client::VosselEvent{kBranchEntryKind, current});
      // Both entries have gone through the callback by now, so whoever waits for the call finds
      // the listing complete.
      return resolved_engine_call(0, {}, callback);
    });
  }
  void TearDown() override {
    install_repository_clone_entry({});
    install_branch_list_entry({});
  }
};

using ClonePreflight = FakeRemote;

TEST(SlashPathTexts, BackslashesBecomeSlashesAndBadBytesBecomeReplacementCharacters) {
  // 0xff can't occur in UTF-8 and becomes U+FFFD, while 0xc3 0xa9 is a valid pair and stays as one
  // letter.
  EXPECT_EQ(slash_path_texts({"a\\b", "\xff.png", "d/\xc3\xa9"}),
            (std::vector<std::string>{"a/b", "\uFFFD.png", "d/\u00e9"}));
  EXPECT_TRUE(slash_path_texts({}).empty());
}

TEST_F(ClonePreflight, NothingToCheckWithoutAVosselUrlOrFiles) {
  const fs::path folder = dir / "target";
  write_file(folder / "a.txt", "mine");
  // Comparing the result with a vector also checks for success, since a result that holds an error
  // equals no vector. Here the url rules the check out; in the next two it is the missing and the
  // empty folder.
  EXPECT_EQ(clone_preflight("https://h/r.git", folder), std::vector<std::string>{});
  EXPECT_EQ(clone_preflight("vossel://h/r", dir / "missing"), std::vector<std::string>{});
  fs::create_directories(dir / "empty");
  EXPECT_EQ(clone_preflight("vossel://h/r", dir / "empty"), std::vector<std::string>{});
  // All three counters are 0 only if no engine call was made. That is why this test needs no
  // network and has no skip.
  EXPECT_EQ(tree_clones + dry_runs + listings, 0);
  EXPECT_FALSE(clone_preflight_needed("  grpc://h", dir / "empty"));
  // Leading blanks and upper case in the scheme don't matter. The line above is false because its
  // folder is empty.
  EXPECT_TRUE(clone_preflight_needed("  GRPCS://h", folder));
}

TEST_F(ClonePreflight, ExistingFilesThatStopTheDryRunAreListed) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path folder = dir / "target";
  // The one path that the remote has too. The remote's `a.txt` is not in the folder, and
  // `unrelated.txt` is not in the remote, so neither may be listed.
  write_file(folder / "dir" / "b.txt", "mine");
  write_file(folder / "unrelated.txt", "mine");
  fs::create_directories(folder / "dir2");
  dry_run_status = 58;
  auto listed = clone_preflight("vossel://h/r", folder);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<std::string>{"dir/b.txt"}));
  EXPECT_EQ(tree_clones, 1);
  EXPECT_EQ(dry_runs, 1);
  // The order matters for the indexes below: 0 is the tree clone and 1 is the dry run.
  ASSERT_EQ(clone_globals.size(), 2u);
  // The bare clone into a ".tmp" folder's "tree", the dry run into the folder.
  EXPECT_EQ(fs::path(clone_globals[0].path).filename(), "tree");
  EXPECT_TRUE(fs::path(clone_globals[0].path).parent_path().filename().string().starts_with(".tmp"));
  EXPECT_FALSE(fs::exists(fs::path(clone_globals[0].path).parent_path()));  // removed
  EXPECT_EQ(clone_args[0].bare, 1);
  EXPECT_EQ(clone_globals[0].dry_run, 0);
  EXPECT_EQ(clone_globals[1].path, folder.string());
  EXPECT_EQ(clone_globals[1].dry_run, 1);
  EXPECT_EQ(clone_globals[1].local + clone_globals[1].remote, 0);
  EXPECT_EQ(clone_args[1].bare, 0);
  for (const auto& g : clone_globals) EXPECT_EQ(g.identity, "tw2");
  for (const auto& a : clone_args) {
    EXPECT_EQ(a.use_shared_store, VosselUseSharedStore::Disabled);
    EXPECT_FALSE(a.view);
  }

  // The same files where the engine's dry run still succeeds: nothing in the way.
  dry_run_status = 0;
  // `dir/b.txt` still collides by path, but a dry run that succeeds overrules the comparison and
  // the list comes back empty.
  auto fine = clone_preflight("vossel://h/r", folder);
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->empty());
}

TEST_F(ClonePreflight, NoCollisionMeansNoDryRun) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path folder = dir / "target";
  write_file(folder / "other.txt", "mine");
  fs::create_directories(folder / "dir");  // a remote folder of the same name is not listed
  dry_run_status = 58;
  auto listed = clone_preflight("vossel://h/r", folder);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The failing status set above is never asked for: without a colliding file the dry run is left
  // out.
  EXPECT_EQ(dry_runs, 0);
}

TEST_F(ClonePreflight, ACurrentBranchWithoutRevisionListsNothing) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  empty_branch = true;
  const fs::path folder = dir / "target";
  // The same name as one of the remote's usual files, but the empty branch has no tree to compare
  // it with.
  write_file(folder / "a.txt", "mine");
  dry_run_status = 58;
  auto listed = clone_preflight("vossel://h/r", folder);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(dry_runs, 0);
}

TEST_F(ClonePreflight, ATreeCloneFailureIsReturnedAndTheCommandWarns) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  // Replaces the entry from `SetUp` with one that fails before it makes a tree. `TearDown` takes
  // this one out as well.
  install_repository_clone_entry([this](client::VosselGlobals globals, VosselRepositoryCloneArgs,
                                        client::VosselEventCallback callback) {
    clone_globals.push_back(globals);
    return resolved_engine_call(17, "no access", callback);
  });
  const fs::path folder = dir / "target";
  write_file(folder / "a.txt", "mine");
  auto failed = clone_preflight("vossel://h/r", folder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().get_if<vcs::vcs_errors::CommandFailed>()->exit_code, 17);
  ASSERT_EQ(clone_globals.size(), 1u);
  // The temporary folder goes after a failed tree clone too, not just after a good one.
  EXPECT_FALSE(fs::exists(fs::path(clone_globals[0].path).parent_path()));

  // The command layer never fails: a warning and an empty list; a failed
  // sign-in freshness check is only a warning.
  InstalledLogRecords logs;
  int checks = 0;
  auto answered = preflight_vossel_clone("vossel://h/r", folder, [&](const std::string& url) -> std::expected<void, std::string> {
    ++checks;
    EXPECT_EQ(url, "vossel://h/r");
    return std::unexpected(std::string("token store locked"));
  });
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(checks, 1);
  const auto warned = logs.records->app();
  // Two warnings show that the failed sign-in check did not end the preflight: it went on and then
  // failed at the tree clone.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0], (std::pair<lg::Level, std::string>{
                           lg::Level::Warn, "vossel ensure_fresh before clone preflight failed (continuing): token store locked"}));
  EXPECT_EQ(warned[1].first, lg::Level::Warn);
  EXPECT_TRUE(warned[1].second.starts_with("vossel clone preflight could not run (continuing): ")) << warned[1].second;
  // The engine's own text is carried into the warning, so the log tells why the check could not
  // run.
  EXPECT_NE(warned[1].second.find("no access"), std::string::npos) << warned[1].second;
}

TEST_F(ClonePreflight, OfflineTheCommandWarnsWithoutAnyEngineCall) {
  const fs::path folder = dir / "target";
  write_file(folder / "a.txt", "mine");
  set_machine_offline_for_testing(true);
  InstalledLogRecords logs;
  auto answered = preflight_vossel_clone("  VOSSEL://h/r", folder, {});
  // Lifted right after the call and before any check, so that a failing ASSERT can't leave later
  // tests offline.
  set_machine_offline_for_testing(std::nullopt);
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(tree_clones + dry_runs + listings, 0);
  const auto warned = logs.records->app();
  // Just one warning, as no sign-in check was passed in. The preflight's own refusal is the only
  // thing to report.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].first, lg::Level::Warn);
  EXPECT_TRUE(warned[0].second.starts_with("vossel clone preflight could not run (continuing): ")) << warned[0].second;
  EXPECT_TRUE(warned[0].second.ends_with("No network connection")) << warned[0].second;
}

}  // namespace
}  // namespace tw2::vossel::test
