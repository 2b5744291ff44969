// A repository driven as a user would, without a remote: a branch created
// from the latest revision, commits on it and on "main", the listing, the
// common ancestor, archive and restore under a new name, a reset of "main"
// and a sync back to its first revision, with staged changes surviving.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "local_commit.hpp"
#include "stored_metadata_services.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/branch/branch_archive.hpp"
#include "vossel/branch/branch_list.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/switch/branch_switch.hpp"
#include "vossel/sync/branch_reset.hpp"
#include "vossel/merge_base/common_ancestor.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::branch::test {
namespace {

namespace fs = std::filesystem;
using sync::test::create_local_repository;
using sync::test::LocalInstance;

// Opened in binary mode so that no line ending is translated and the tests can compare exact
// bytes.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file of the working copy (the engine folder left out), by path.
std::map<std::string, std::string> working_files(const fs::path& work) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vossel") {
      // Skipping the entry alone would not be enough: the iterator would still step into the
      // folder on its next increment and list the engine's own files.
      it.disable_recursion_pending();
      continue;
    }
    // Keys are relative and use forward slashes on every platform, so the expected maps can be
    // written as plain literals.
    if (it->is_regular_file()) out[fs::relative(it->path(), work).generic_string()] = read_text(it->path());
  }
  return out;
}

// The first variable picks the role a child process plays, the second passes it the working copy's
// path.
constexpr const char* kRoleVariable = "VOSSEL_BRANCH_END_TO_END_ROLE";
constexpr const char* kWorkVariable = "VOSSEL_BRANCH_END_TO_END_WORK";

// Another process on the same working copy: creates the branch "feature"
// from the latest revision and commits a file of its own on it.
int branch_and_commit() {
  // The variable must be set, because a path can't be built from a null pointer; the starting test
  // sets it through `options.env`.
  const fs::path work = std::getenv(kWorkVariable);
  LocalInstance other(work);
  // Each step has its own exit code (3 create, 4 stage, 5 commit), so the parent's check on the
  // exit status shows which one failed.
  if (!other.call().run(create(VosselBranchCreateArgs{"feature", "", std::nullopt}, work)).ok()) return 3;
  vossel::testing::write_file(work / "theirs.txt", "from the other process\n");
  if (!other.stage({(work / "theirs.txt").string()}).empty()) return 4;
  return other.commit("theirs") ? 0 : 5;
}

// Evaluated while the test program initialises its globals, which is what gives a child process
// the chance to play its role. The value itself is not read. The role text must match
// `options.role` in the test that starts the child.
[[maybe_unused]] const bool kBranchRole =
    vossel::testing::run_child_role(kRoleVariable, "branch-and-commit", branch_and_commit);

// Gives each test its own local repository in a temporary folder, with one instance that stays
// open for the whole test. The helpers turn errors into zero values, so a failed lookup shows up
// as a mismatch in the test that compares it.
class BranchEndToEnd : public ::testing::Test {
 protected:
  // Declared first, so it is initialised before `work`, which is built from it, and destroyed
  // last, after the instance working inside it is gone.
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  // Held by pointer because it is opened in SetUp, once the repository exists.
  std::unique_ptr<LocalInstance> instance;
  sync::SyncServices services;

  void SetUp() override {
    const auto failed = create_local_repository(work);
    ASSERT_FALSE(failed) << *failed;
    instance = std::make_unique<LocalInstance>(work);
    services = stored_metadata_services();
  }

  // Writes, stages and commits one file on whatever branch is current. It uses EXPECT because
  // gtest's ASSERT macros need a function returning void; a failed commit therefore comes back as
  // a zero hash, which callers can assert on.
  Hash32 commit_file(const char* name, const std::string& text, const char* message) {
    vossel::testing::write_file(work / name, text);
    EXPECT_EQ(instance->stage({(work / name).string()}), "");
    auto committed = instance->commit(message);
    // gtest evaluates the streamed text only when the check fails, so `error()` is not reached on
    // success. The other checks that print an error rely on this too.
    EXPECT_TRUE(committed) << committed.error().display();
    return committed.value_or(Hash32{});
  }

  // Runs the coroutine and hands back its plain result. The bodies below capture locals and
  // parameters by reference, which works because the call returns only with that result, while
  // those variables are still alive.
  template <class T>
  T with_repo(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    return instance->with_repository<T>(std::move(body));
  }

  RepositoryHandle handle(const repository::Repository& repo) { return branch_create_handle(repo, {}); }

  repository::CurrentAnchorRecord anchor() {
    return with_repo<repository::CurrentAnchorRecord>(
        [](repository::SharedRepository repo) -> asio::awaitable<repository::CurrentAnchorRecord> {
          auto a = co_await repository::load_current_anchor_record(*repo);
          co_return a.value_or(repository::CurrentAnchorRecord{});
        });
  }

  // A name that doesn't resolve gives the zero id, so comparing with `BranchId{}` is how the tests
  // state that no branch has this name.
  BranchId resolve(std::string name) {
    return with_repo<BranchId>([&](repository::SharedRepository repo) -> asio::awaitable<BranchId> {
      auto id = co_await lookup_branch_name(handle(*repo), name);
      co_return id.value_or(BranchId{});
    });
  }

  // The latest revision recorded for a branch, looked up by id, so it can still be asked for when
  // the branch's name has changed.
  Hash32 head(const BranchId& id) {
    return with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      auto value = co_await load_branch_record(handle(*repo), kBranchHeadRecord, id);
      co_return value.value_or(Hash32{});
    });
  }

  bool staged_present() {
    return with_repo<bool>([](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto staged = co_await repository::poll_load_staged_anchor(*repo);
      // A failed load, a missing anchor and an anchor holding the zero hash all count as nothing
      // staged.
      co_return staged && *staged && **staged != Hash32{};
    });
  }
};

// One long scenario in which each part builds on the revisions before it. "main" runs first, base,
// main_latest; "feature" leaves it at base and runs base, "feature one", feature_latest. The later
// parts archive and restore "feature", then move "main" and the working copy back to `first`.
TEST_F(BranchEndToEnd, BranchesCommitsListingAncestorArchiveResetAndSync) {
  const BranchId main = resolve("main");
  ASSERT_NE(main, BranchId{});
  const Hash32 first = commit_file("a.txt", "line 1\nline 2\n", "first");
  const Hash32 base = commit_file("b.txt", "base\n", "second");
  ASSERT_NE(base, Hash32{});

  auto created = instance->call().run(create(VosselBranchCreateArgs{"feature", "team", std::nullopt}, work));
  ASSERT_TRUE(created.ok()) << created.message.value_or("");
  const BranchId feature = resolve("feature");
  ASSERT_NE(feature, BranchId{});
  // Creating the branch also switches to it. No revision is added, so the anchor and the new head
  // are both still at `base`.
  EXPECT_EQ(anchor().branch, feature);
  EXPECT_EQ(anchor().revision, base);
  EXPECT_EQ(head(feature), base);

  // The two commits differ from "main" in two ways: a changed file that "main" also has, and a
  // file it lacks. Switching back must restore the one and remove the other.
  commit_file("a.txt", "line 1 feature\nline 2\n", "feature one");
  const Hash32 feature_latest = commit_file("c.txt", "feature file\n", "feature two");
  EXPECT_EQ(head(feature), feature_latest);

  sync::VosselBranchSwitchArgs to_main;
  to_main.branch = "main";
  auto switched = instance->call().run(branch_switch::switch_branch_call(to_main, work, services));
  ASSERT_TRUE(switched.ok()) << switched.message.value_or("");
  EXPECT_EQ(working_files(work), (std::map<std::string, std::string>{{"a.txt", "line 1\nline 2\n"}, {"b.txt", "base\n"}}));
  // Gives "main" a revision of its own, so the two lines have really parted and the ancestor found
  // later can't be either head.
  const Hash32 main_latest = commit_file("b.txt", "base\nmain\n", "main one");
  EXPECT_EQ(head(main), main_latest);

  // The listing shows both with their latest revisions.
  std::map<std::string, Hash32> listed;
  with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // The listing delivers its entries as events; the return value only tells whether it
    // succeeded.
    auto done = co_await list_local_branches(handle(*repo), main, false);
    // Taken here: the instance drains its events after each call.
    for (const auto& e : instance->call().events())
      if (auto entry = e.payload_as<BranchListEntry>()) listed[entry->name] = entry->head;
    co_return done.has_value();
  });
  EXPECT_EQ(listed["main"], main_latest);
  EXPECT_EQ(listed["feature"], feature_latest);

  // The common ancestor is the revision "feature" was created from.
  const Hash32 ancestor = with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
    auto found = co_await merge_base::resolve_diff_base(handle(*repo), feature, feature_latest, main, main_latest);
    EXPECT_TRUE(found) << found.error().display();
    co_return found.value_or(Hash32{});
  });
  EXPECT_EQ(ancestor, base);

  // Archive "feature", restore it under a new name: its revisions stay.
  ArchiveServices archive;
  // Both callbacks answer "main", so the branch being archived is neither the current nor the
  // default one.
  archive.current_branch = [main]() -> asio::awaitable<BranchResult<BranchId>> { co_return main; };
  archive.default_branch = [main]() -> asio::awaitable<BranchResult<BranchId>> { co_return main; };
  ASSERT_TRUE(with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto done = co_await update_branch_lifecycle(handle(*repo), archive, feature);
    EXPECT_TRUE(done) << done.error().display();
    co_return done.has_value();
  }));
  // Archiving frees the name: it no longer resolves, although the id is still good for the
  // restore.
  EXPECT_EQ(resolve("feature"), BranchId{});
  ASSERT_TRUE(with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // The restore finds the branch by id and is given the new name separately, so the same id must
    // answer to "feature-kept" afterwards.
    BranchRestoreRequest request{feature, "feature-kept", "team", "", current_time_unix_millis()};
    auto restored = co_await restore_archived_branch(handle(*repo), request, false);
    // Two things are checked: that the call succeeded, and that the flag it returned is true.
    EXPECT_TRUE(restored && *restored);
    co_return restored && *restored;
  }));
  EXPECT_EQ(resolve("feature-kept"), feature);
  EXPECT_EQ(head(feature), feature_latest);
  // Its line is unchanged: the same ancestor with "main".
  EXPECT_EQ(with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
              auto found = co_await merge_base::resolve_diff_base(handle(*repo), feature, feature_latest, main, main_latest);
              co_return found.value_or(Hash32{});
            }),
            base);

  // Reset "main" to its first revision: the working copy follows byte for byte.
  auto reset = with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // The reset takes its target as hex text, so the hash has to be written out first.
    sync::VosselBranchResetArgs args{error_set::to_lower_hex(first.data(), first.size()), "main"};
    auto done = co_await sync::reset_branch(*repo, services, args);
    EXPECT_TRUE(done) << done.error().display();
    co_return done.has_value();
  });
  ASSERT_TRUE(reset);
  EXPECT_EQ(head(main), first);
  // Only a.txt existed at `first`; b.txt came with the second commit, so the reset has to delete
  // it.
  const std::map<std::string, std::string> first_files{{"a.txt", "line 1\nline 2\n"}};
  EXPECT_EQ(working_files(work), first_files);

  // A staged change made before a sync is still staged after it.
  vossel::testing::write_file(work / "new.txt", "staged\n");
  ASSERT_EQ(instance->stage({(work / "new.txt").string()}), "");
  ASSERT_TRUE(staged_present());
  // The flag stays on the context until it is cleared, so it is set just for the sync and taken
  // back before the results are checked.
  instance->call().context->filter_bypass = true;
  sync::SyncRequest to_first;
  to_first.revision = error_set::to_lower_hex(first.data(), first.size());
  auto synced = with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto done = co_await sync::sync_to_revision(to_first, *repo, services);
    EXPECT_TRUE(done) << done.error().display();
    co_return done.has_value();
  });
  instance->call().context->filter_bypass = false;
  ASSERT_TRUE(synced);
  EXPECT_TRUE(staged_present());
  // new.txt is in no commit, so finding it here shows that the sync left the staged file on disk
  // as well as in the staged state.
  std::map<std::string, std::string> with_staged = first_files;
  with_staged["new.txt"] = "staged\n";
  EXPECT_EQ(working_files(work), with_staged);

  // A sync forward again carries it along too.
  instance->call().context->filter_bypass = true;
  sync::SyncRequest to_main_latest;
  // "main" was reset to `first` above, so this revision is no longer its head; it is reached by
  // its hash alone. b.txt must come back with both of its lines.
  to_main_latest.revision = error_set::to_lower_hex(main_latest.data(), main_latest.size());
  synced = with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto done = co_await sync::sync_to_revision(to_main_latest, *repo, services);
    EXPECT_TRUE(done) << done.error().display();
    co_return done.has_value();
  });
  instance->call().context->filter_bypass = false;
  ASSERT_TRUE(synced);
  EXPECT_TRUE(staged_present());
  EXPECT_EQ(working_files(work), (std::map<std::string, std::string>{
                                     {"a.txt", "line 1\nline 2\n"}, {"b.txt", "base\nmain\n"}, {"new.txt", "staged\n"}}));
}

// This process's stores stay open across its calls; another process then
// creates a branch and commits on it. The next commit here goes on that
// branch, after that commit, and leaves "main" where it was.
TEST_F(BranchEndToEnd, ACommitAfterAnotherProcessCreatedABranchGoesOnThatBranch) {
  const BranchId main = resolve("main");
  const Hash32 base = commit_file("a.txt", "x\n", "first");
  ASSERT_NE(base, Hash32{});
  vossel::testing::ChildOptions options;
  options.role_variable = kRoleVariable;
  options.role = "branch-and-commit";
  // The child opens the same folder as this process, not a copy of it.
  options.env = {std::string(kWorkVariable) + "=" + work.string()};
  vossel::testing::ChildProcess other(options);
  // Waiting for the child to end keeps the two processes from writing at the same time; what is
  // tested is an instance that was opened before the other's changes, not a race.
  ASSERT_EQ(other.wait(), 0);
  const BranchId feature = resolve("feature");
  ASSERT_NE(feature, BranchId{});
  const Hash32 theirs = head(feature);
  // Shows that the child's commit really moved the branch; with the head still at `base` the
  // checks below would prove much less.
  ASSERT_NE(theirs, base);

  // Goes through the instance opened in SetUp, which has to notice the other process's branch and
  // commit. The line should become base, theirs, mine.
  const Hash32 mine = commit_file("a.txt", "y\n", "mine");
  ASSERT_NE(mine, Hash32{});
  EXPECT_EQ(anchor().branch, feature);
  EXPECT_EQ(anchor().revision, mine);
  EXPECT_EQ(head(feature), mine);
  EXPECT_EQ(head(main), base);
  // Despite its name, `parent` holds the common ancestor of the new commit and "main", which is
  // `base`, two revisions back.
  const Hash32 parent = with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
    auto found = co_await merge_base::resolve_diff_base(handle(*repo), feature, mine, main, base);
    co_return found.value_or(Hash32{});
  });
  EXPECT_EQ(parent, base);
  // theirs.txt was never staged by this process; it has to survive the commit made here.
  EXPECT_EQ(working_files(work), (std::map<std::string, std::string>{{"a.txt", "y\n"},
                                                                     {"theirs.txt", "from the other process\n"}}));
}

TEST_F(BranchEndToEnd, ATakenNameFailsWithoutForceAndADryRunWithForceReports) {
  const Hash32 base = commit_file("a.txt", "x\n", "first");
  auto created = instance->call().run(create(VosselBranchCreateArgs{"dev", "", std::nullopt}, work));
  ASSERT_TRUE(created.ok()) << created.message.value_or("");
  const BranchId dev = resolve("dev");

  // The same call again, with neither flag set, so the taken name is refused.
  auto again = instance->call().run(create(VosselBranchCreateArgs{"dev", "", std::nullopt}, work));
  EXPECT_EQ(again.code, 57);
  EXPECT_EQ(again.message.value_or(""), "Branch dev already exists, use switch instead");
  // The refusal must leave the working copy on the existing branch.
  EXPECT_EQ(anchor().branch, dev);

  (void)instance->call().events();
  // Both flags together: the first gets past the taken name, the second keeps the call from
  // replacing the branch.
  instance->call().context->filter_bypass = true;
  instance->call().context->dry_run = true;
  auto reported = instance->call().run(create(VosselBranchCreateArgs{"dev", "", std::nullopt}, work));
  // Cleared before the checks, so that the lookup at the end runs as an ordinary call.
  instance->call().context->filter_bypass = false;
  instance->call().context->dry_run = false;
  EXPECT_TRUE(reported.ok()) << reported.message.value_or("");
  std::vector<BranchCreatedEvent> events;
  for (const auto& e : instance->call().events())
    if (auto p = e.payload_as<BranchCreatedEvent>()) events.push_back(*p);
  // Events left from the earlier calls were taken out above, so this one can only come from the
  // dry run.
  ASSERT_EQ(events.size(), 1u);
  // The event reports the revision the branch would start from. It is the plain latest revision,
  // as this repository has no links that could move it.
  EXPECT_EQ(events[0].revision, base);
  EXPECT_FALSE(events[0].moved_by_links);
  // The name still leads to the old id, so the dry run replaced nothing.
  EXPECT_EQ(resolve("dev"), dev);
}

TEST_F(BranchEndToEnd, ForceRecreatesATakenName) {
  commit_file("a.txt", "x\n", "first");
  ASSERT_TRUE(instance->call().run(create(VosselBranchCreateArgs{"dev", "", std::nullopt}, work)).ok());
  const BranchId old = resolve("dev");
  // A given id makes the result predictable: after the call the name must resolve to exactly these
  // 32 hex digits and no longer to the old branch.
  const std::string fresh = "0123456789abcdef0123456789abcdef";
  instance->call().context->filter_bypass = true;
  auto recreated = instance->call().run(create(VosselBranchCreateArgs{"dev", "", fresh}, work));
  instance->call().context->filter_bypass = false;
  ASSERT_TRUE(recreated.ok()) << recreated.message.value_or("");
  const BranchId now = resolve("dev");
  EXPECT_NE(now, old);
  EXPECT_EQ(branch_hex(now), fresh);
  EXPECT_EQ(anchor().branch, now);
}

TEST_F(BranchEndToEnd, NothingCommittedYetFailsBeforeAnyWrite) {
  // The fixture creates a repository but commits nothing, so there is no revision to branch from.
  auto refused = instance->call().run(create(VosselBranchCreateArgs{"early", "", std::nullopt}, work));
  EXPECT_EQ(refused.code, -1);
  EXPECT_EQ(refused.message.value_or(""),
            "Unable to create a branch without a previous revision, commit something first");
  // Even the name must still be free, so that the same call can succeed after a first commit.
  EXPECT_EQ(resolve("early"), BranchId{});
}

// The call's arguments go into its log: a name with a quote, a backslash or
// a line break stays inside its field and on its line.
TEST(BranchCreateArgs, DebugFormEscapesItsTexts) {
  // The raw string literals hold a backslash followed by a letter, not a real control character.
  // The second case also covers a given id, shown as Some("..."). In the last one, byte FF is not
  // valid UTF-8 and must come out as the replacement character, the bytes EF BF BD.
  const struct {
    VosselBranchCreateArgs args;
    std::string form;
  } cases[] = {
      {{"a\"b", "c\\d", std::nullopt}, R"(VosselBranchCreateArgs { branch: "a\"b", category: "c\\d", id: None })"},
      {{"dev\nINFO forged", "", std::string("x\ry")},
       R"(VosselBranchCreateArgs { branch: "dev\nINFO forged", category: "", id: Some("x\ry") })"},
      {{"dev\xFF", "", std::nullopt}, "VosselBranchCreateArgs { branch: \"dev\xEF\xBF\xBD\", category: \"\", id: None }"},
  };
  for (const auto& c : cases) {
    const std::string form = debug_form(c.args);
    EXPECT_EQ(form, c.form);
    // Checked apart from the exact text: whatever the form looks like, a raw line break in it
    // would let a branch name start a log line of its own.
    EXPECT_EQ(form.find_first_of("\r\n"), std::string::npos) << form;
  }
}

}  // namespace
}  // namespace vossel::branch::test
