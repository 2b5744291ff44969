/*
 * Runs clone_repository from start to end against a server simulated in the same process, then
 * inspects the outcome, the folders on disk, the emitted events and the log. The fixture commits a
 * small tree in a server folder, points a fake revision service at that commit and installs a
 * process-wide opener whose sessions serve fragments from the server's own store. Tests change one
 * part of that setup, such as the branch head, the lookup or the opener, before they clone.
 * Switches on the call's context, such as the dry run, last until they are set back, so tests
 * reset them after the clone.
 */
#include "vossel/clone/clone_entry.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "repository_fixture.hpp"
#include "stage_and_commit.hpp"
#include "tree_builder.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/config/global_paths.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/cache_fill.hpp"
#include "vossel/state/fragment_collection.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/testing/fragment_server.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;
using repository::test::RepositoryCall;
using service_client::testing::FakeRevisionService;

// A server: the repository "team/game" (a committed tree in `server`), its
// revision service with the default branch at that revision, and its
// storage side serving the fragments.
struct CloneEntries : ::testing::Test {
  // Declared first because the paths below are initialised from its folder, and members are
  // initialised in the order of their declaration.
  RepositoryCall call;
  fs::path server = call.dir / "server";
  fs::path target = call.dir / "clone";
  state::Hash32 signature{};
  RemoteRepositoryRecord record;
  std::shared_ptr<FakeRevisionService> revisions = std::make_shared<FakeRevisionService>();
  // When set, the lookup that remote() hands out returns this error. It is read at the time of the
  // call, so a test can change it between clones.
  std::optional<error_set::TransportError> lookup_failure;

  void SetUp() override {
    fs::create_directories(server / "art" / "maps");
    ASSERT_TRUE(call.create(server).ok());
    vossel::testing::write_file(server / "art" / "maps" / "level1.map", std::string(90'000, 'm'));
    vossel::testing::write_file(server / "art" / "logo.svg", "<svg/>");
    vossel::testing::write_file(server / "build.sh", "#!/bin/sh\n");
    const auto committed = repository::test::stage_and_commit_all(call, server);
    ASSERT_TRUE(committed);
    signature = committed->revision;
    record.id = committed->id;
    record.name = "team/game";
    // The branch the server's revision records, as on a real server.
    record.default_branch = call.with_repository<repository::BranchId>(
        server, [](SharedRepository repo) -> asio::awaitable<repository::BranchId> {
          auto loaded = co_await repository::load_current_anchor_record(*repo);
          co_return loaded ? loaded->branch : repository::BranchId{};
        });
    // The lambda returns an all-zero id when the record cannot be loaded, which is caught here and
    // not in some later comparison.
    ASSERT_NE(record.default_branch, repository::BranchId{});
    record.default_branch_name = "main";
    revisions->set_branch(record.default_branch, signature);
    // Sessions are cached for the whole process; dropping them makes the clone ask the opener
    // installed below and not reuse a session of an earlier test.
    clear_storage_session_cache();
    set_storage_session_opener(
        [this](const std::string&, const state::RepositoryId&)
            -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
          // The server folder is opened anew for each session, so a revision that a test commits
          // later can be served as well.
          auto opened = co_await repository::open_repository_for_reading(server);
          if (!opened) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
          co_return std::static_pointer_cast<session::StorageSession>(
              std::make_shared<state::testing::FragmentServer>((*opened)->record->stores.immutable, record.id));
        });
    (void)call.events();
  }
  void TearDown() override {
    // The opener captures the fixture, so it must be gone before the fixture is destroyed. The
    // cached sessions are dropped with it.
    set_storage_session_opener({});
    clear_storage_session_cache();
  }

  // The returned lookup captures the fixture and is valid only as long as the test runs.
  CloneRemote remote() {
    CloneRemote out;
    out.connection = revisions;
    out.get_repository = [this](const std::string&, const RemoteRepositorySelector& selector)
        -> asio::awaitable<std::expected<RemoteRepositoryRecord, error_set::TransportError>> {
      if (lookup_failure) co_return std::unexpected(*lookup_failure);
      // Names and ids are matched separately: a selector by name never matches an id. That is what
      // makes the second lookup in the test with a hexadecimal name observable.
      if ((selector.by_id && selector.id == record.id) || (!selector.by_id && selector.name == record.name))
        co_return record;
      co_return std::unexpected(error_set::TransportError::make(error_set::NotFound{}));
    };
    return out;
  }

  // Clones with default arguments except the given ones, then drains the background tasks so that
  // the assertions see the folder in its final state. The empty third argument to clone_repository
  // stands where other tests pass the call's working folder.
  repository::CallOutcome clone(std::string url, fs::path into,
                                repository::VosselVfsChoice vfs = repository::VosselVfsChoice::None,
                                bool no_tracking = false) {
    VosselRepositoryCloneArgs args;
    args.repository_url = std::move(url);
    args.vfs = vfs;
    args.no_tracking = no_tracking ? 1 : 0;
    auto outcome = call.run(clone_repository(args, into, {}, remote()));
    (void)call.run(base::drain_background_tasks());
    return outcome;
  }
};

TEST_F(CloneEntries, AnEmptyFolderBecomesAWorkingCopyOfTheServersTree) {
  auto outcome = clone("vossel://server.example/team/game", target);
  ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
  auto anchor = call.with_repository<repository::CurrentAnchorRecord>(
      target, [](SharedRepository repo) -> asio::awaitable<repository::CurrentAnchorRecord> {
        auto loaded = co_await repository::load_current_anchor_record(*repo);
        co_return loaded ? *loaded : repository::CurrentAnchorRecord{};
      });
  EXPECT_EQ(anchor.revision, signature);
  EXPECT_EQ(anchor.branch, record.default_branch);
  // Kept in a local vector because the two pointers below point into its payloads.
  std::vector<storage::EngineEvent> events = call.events();
  const CloneStartedEvent* started = nullptr;
  const CloneFinishedEvent* finished = nullptr;
  for (auto& e : events) {
    if (e.kind == kCloneStartedEvent) started = std::any_cast<CloneStartedEvent>(&e.payload);
    if (e.kind == kCloneFinishedEvent) finished = std::any_cast<CloneFinishedEvent>(&e.payload);
  }
  // Stops the test before a null pointer is dereferenced when one of the events was not sent.
  ASSERT_TRUE(started && finished);
  EXPECT_EQ(started->repository, record.id);
  EXPECT_EQ(started->revision, signature);
  EXPECT_EQ(finished->revision, signature);
  // The three files are level1.map, logo.svg and build.sh; folders are not part of this number.
  EXPECT_EQ(finished->counters.files_done, 3u);
  EXPECT_EQ(finished->counters.done, 1u);
}

TEST_F(CloneEntries, ALinkToAnotherRepositoryOfTheServerIsClonedIntoItsFolder) {
  // A second repository on the server, linked at "vendor" by a new revision
  // of "team/game"; each repository's content comes through its own session.
  const fs::path lib = call.dir / "lib";
  fs::create_directories(lib);
  ASSERT_TRUE(call.create(lib).ok());
  vossel::testing::write_file(lib / "engine.h", "#pragma once\n");
  const auto linked = repository::test::stage_and_commit_all(call, lib);
  ASSERT_TRUE(linked);
  // Opens the committed revision, adds a link node under the root and stores the result as a new
  // revision. Each failing step returns a zero hash, which the assertion after the block turns
  // into a test failure.
  const state::Hash32 with_link =
      call.with_repository<state::Hash32>(server, [&](SharedRepository repo) -> asio::awaitable<state::Hash32> {
        const state::StoreAccess& access = *repo->access;
        auto opened = co_await state::open_state_header(access, signature);
        if (!opened) co_return state::Hash32{};
        state::NodeAddress address{};
        // The link's address holds the linked revision in its first 32 bytes and the repository id
        // from byte 32 on.
        std::copy(linked->revision.begin(), linked->revision.end(), address.begin());
        std::copy(linked->id.begin(), linked->id.end(), address.begin() + 32);
        auto added = co_await state::test::add_node(**opened, access, "vendor", state::ROOT_NODE, false,
                                                    state::node_flags::Link, address);
        if (!added) co_return state::Hash32{};
        (*opened)->mark_dirty();
        auto stored = co_await state::store_state(**opened, access);
        co_return stored ? *stored : state::Hash32{};
      });
  ASSERT_NE(with_link, state::Hash32{});
  // The clone follows the head of the branch, so without this step it would still fetch the
  // revision that has no link.
  revisions->set_branch(record.default_branch, with_link);
  std::vector<state::RepositoryId> sessions;
  set_storage_session_opener(
      [&](const std::string&, const state::RepositoryId& id)
          -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
        // Records which repositories a session was asked for. The check further down uses it to
        // prove that the linked content came through a session of its own.
        sessions.push_back(id);
        const bool of_lib = id == linked->id;
        // Picks the store by repository id; serving both from one folder would not show whether
        // the clone asks for the right repository.
        auto opened = co_await repository::open_repository_for_reading(of_lib ? lib : server);
        if (!opened) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
        co_return std::static_pointer_cast<session::StorageSession>(
            std::make_shared<state::testing::FragmentServer>((*opened)->record->stores.immutable, id));
      });
  auto outcome = clone("vossel://server.example/team/game", target);
  ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
  EXPECT_EQ(vossel::testing::read_file(target / "vendor" / "engine.h"), "#pragma once\n");
  EXPECT_EQ(vossel::testing::read_file(target / "build.sh"), "#!/bin/sh\n");
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), linked->id), sessions.end());

  // A root file below the link is found through it, and passed over.
  const fs::path by_roots = call.dir / "by-roots";
  fs::create_directories(by_roots);
  VosselRepositoryCloneArgs args;
  args.repository_url = "vossel://server.example/team/game";
  // One path lies behind the link and one in the main tree. The clone has to succeed with both,
  // and only the file of the main tree is checked on disk.
  args.root_files = {"vendor/engine.h", "build.sh"};
  auto rooted = call.run(clone_repository(args, by_roots, {}, remote()));
  (void)call.run(base::drain_background_tasks());
  ASSERT_EQ(rooted.code, 0) << rooted.message.value_or("");
  EXPECT_EQ(vossel::testing::read_file(by_roots / "build.sh"), "#!/bin/sh\n");
}

TEST_F(CloneEntries, ANameOf32HexDigitsIsLookedUpAgainAsAnId) {
  std::string hex;
  // Two hexadecimal digits and the terminating zero that snprintf writes.
  char buf[3];
  for (auto b : record.id) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  // No repository carries these digits as its name, so the lookup by name answers NotFound, and
  // only a second lookup by id can make the clone succeed.
  auto outcome = clone("vossel://server.example/" + hex, target);
  ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
  EXPECT_EQ(vossel::testing::read_file(target / "build.sh"), "#!/bin/sh\n");
}

TEST_F(CloneEntries, RefusalsAsATable) {
  // An empty repository folder is enough to make the path count as taken. It is checked again
  // after the table to show that no refusal wrote into it.
  fs::create_directories(call.dir / "taken" / ".vossel");
  struct Case {
    const char* name;
    std::string url;
    fs::path into;
    bool dry_run;
    // Copied into `lookup_failure` for each row; an empty value lets the normal lookup answer.
    std::optional<error_set::TransportError> lookup;
    std::string message_part;
    repository::VosselVfsChoice vfs = repository::VosselVfsChoice::None;
    const char* context = nullptr;  // a frame the failure carries
  };
  using Vfs = repository::VosselVfsChoice;
  const std::vector<Case> cases = {
      {"repository folder present", "vossel://s.example/team/game", call.dir / "taken", false, {},
       "Repository already exist in path"},
      {"unknown repository", "vossel://s.example/team/other", call.dir / "c1", false, {}, "Not found"},
      {"server unreachable", "vossel://s.example/team/game", call.dir / "c2", false,
       error_set::TransportError::make(error_set::Disconnected{}), "Disconnected"},
      {"an SWFS instance outside the service", "vossel://s.example/team/game", call.dir / "c3", false, {},
       "Attempting to create a virtual-filesystem instance outside the service", Vfs::Swfs,
       "Failed to initialize repository on disk"},
      {"a FUSE instance", "vossel://s.example/team/game", call.dir / "c4", false, {},
       "FUSE instances are only supported on Linux", Vfs::Fuse, "Failed to initialize repository on disk"},
      {"an SWFS dry run", "vossel://s.example/team/game", call.dir / "c5", true, {},
       "--dry-run is not supported for an SWFS clone", Vfs::Swfs},
      {"an SWFS instance inside a repository", "vossel://s.example/team/game", call.dir / "taken" / "inner", false, {},
       "unable to put an instance at " + (call.dir / "taken" / "inner").string() + " inside the repository at " +
           (call.dir / "taken").string() + ": an instance cannot be nested in another repository",
       Vfs::Swfs},
  };
  // Taken from a sample error rather than written as a number, so the test follows the mapping of
  // errors to codes.
  const int internal_code = repository::outcome_of_error(error_set::RepositoryError::internal("x")).code;
  // Looks for a frame whose context equals the text exactly. Frames without a context are skipped,
  // since the pointer-like value must not be read when empty.
  const auto has_frame = [](const repository::CallOutcome& outcome, std::string_view text) {
    return std::any_of(outcome.trace.begin(), outcome.trace.end(),
                       [&](const error_set::Location& frame) { return frame.context && *frame.context == text; });
  };
  for (const Case& c : cases) {
    lookup_failure = c.lookup;
    call.call.context->dry_run = c.dry_run;
    auto outcome = clone(c.url, c.into, c.vfs);
    // Set back before the checks, because the context is shared by all rows and by the tests'
    // other calls.
    call.call.context->dry_run = false;
    EXPECT_NE(outcome.code, 0) << c.name;
    EXPECT_NE(outcome.message.value_or("").find(c.message_part), std::string::npos) << c.name << ": " << outcome.message.value_or("");
    // Only rows that name a frame also fix the outcome code; the others just need some failure
    // with the right message.
    if (c.context) {
      EXPECT_EQ(outcome.code, internal_code) << c.name;
      EXPECT_TRUE(has_frame(outcome, c.context)) << c.name;
    }
  }
  lookup_failure.reset();
  EXPECT_TRUE(fs::is_empty(call.dir / "taken" / ".vossel"));
  EXPECT_FALSE(fs::exists(call.dir / "taken" / "inner")) << "refused before the target is made";
}

TEST_F(CloneEntries, AnUntrackedCloneWorksWithoutDiskAccess) {
  for (const bool no_tracking : {false, true}) {
    SCOPED_TRACE(no_tracking);
    const fs::path into = call.dir / (no_tracking ? "untracked" : "tracked");
    auto outcome = clone("vossel://server.example/team/game", into, repository::VosselVfsChoice::None, no_tracking);
    ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
    EXPECT_EQ(vossel::testing::working_tree_listing(into), vossel::testing::working_tree_listing(server));
    // Only an access guard takes the folder's lock file.
    EXPECT_EQ(fs::exists(into / ".vossel" / "lock"), !no_tracking);
    EXPECT_EQ(fs::exists(into / ".vossel" / "records" / "no-store"), !no_tracking);
  }
}

// Whatever the result, and also for the parents of a target that did not
// exist either.
TEST_F(CloneEntries, ADryRunLeavesNoFolderBehind) {
  struct Case {
    fs::path into;
    // Checking the outermost new folder covers the whole chain: for "outer/inner/preview" the
    // clone would have to make "outer" first, so its absence shows that the parents were removed
    // as well.
    fs::path made;  // the outermost folder the clone had to make
    bool fails;     // the server's branch names a state it lacks, or no folder can be made
    bool kept = false;  // `into` was there before, a link to a folder that is gone
  };
  const Case cases[] = {
      {call.dir / "preview", call.dir / "preview", false},
      {call.dir / "outer" / "inner" / "preview", call.dir / "outer", false},
      {call.dir / "lost" / "preview", call.dir / "lost", true},
      {call.dir / "unmounted", call.dir / "volume", true, true},
  };
  // The link points to "volume/game", and "volume" does not exist, so the target is a name that is
  // present but leads nowhere. The clone must fail, must not create "volume", and must leave the
  // link itself alone.
  fs::create_directory_symlink(call.dir / "volume" / "game", call.dir / "unmounted");
  for (const Case& c : cases) {
    state::Hash32 missing{};
    // A revision id that was never stored on the server, so loading its state fails.
    missing.fill(0x5a);
    revisions->set_branch(record.default_branch, c.fails ? missing : signature);
    call.call.context->dry_run = true;
    auto outcome = clone("vossel://server.example/team/game", c.into);
    call.call.context->dry_run = false;
    // Compares failure with the expected failure, so a clone that succeeds where it should fail is
    // caught as well.
    EXPECT_EQ(outcome.code != 0, c.fails) << c.into << ": " << outcome.message.value_or("");
    EXPECT_FALSE(fs::exists(c.made)) << c.into;
    // is_symlink looks at the link itself and not at where it leads, so it stays true for a
    // dangling link.
    EXPECT_EQ(fs::is_symlink(c.into), c.kept) << c.into;
  }
}

// The outcome's message and every context of its trace, one a line.
std::string clone_entry_texts(const repository::CallOutcome& outcome) {
  std::string out = outcome.message.value_or("");
  for (const auto& frame : outcome.trace)
    if (frame.context) out += "\n" + *frame.context;
  return out;
}

TEST_F(CloneEntries, ForceReplacesAPlainRepositoryFolderButNotInADryRun) {
  fs::create_directories(target / ".vossel");
  vossel::testing::write_file(target / ".vossel" / "stale", "old");
  // This switch acts as the force option in the clones below and stays on until the last one has
  // run.
  call.call.context->filter_bypass = true;
  // Refusals that keep the old folder: a preview, an address no server can
  // be found by, and a folder whose path is not UTF-8 (it can never hold the
  // new instance).
  const fs::path not_utf8 = call.dir / "caf\xe9";
  fs::create_directories(not_utf8 / ".vossel");
  vossel::testing::write_file(not_utf8 / ".vossel" / "stale", "old");
  const struct {
    const char* url;
    bool dry_run;
    std::string text;
    fs::path into;
  } kept[] = {
      {"vossel://server.example/team/game", true,
       "--dry-run with --force would replace the repository in " + target.string() +
           ", clone to another path to preview it",
       target},
      {"vossel://", false, "Invalid repository URL", target},
      {"vossel://server.example/team/game", false, "invalid path: " + (call.dir / "caf\xef\xbf\xbd").string(),
       not_utf8},
  };
  for (const auto& c : kept) {
    call.call.context->dry_run = c.dry_run;
    auto refused = clone(c.url, c.into);
    call.call.context->dry_run = false;
    EXPECT_NE(clone_entry_texts(refused).find(c.text), std::string::npos) << clone_entry_texts(refused);
    // The stale file is the witness: it survives only if the old repository folder was not removed
    // before the refusal.
    EXPECT_TRUE(fs::exists(c.into / ".vossel" / "stale")) << c.url;
  }
  // A plain file holding the folder's name is no repository to replace.
  const fs::path file_held = call.dir / "file-held";
  fs::create_directories(file_held);
  // The name is held by a regular file. Force applies to a repository folder, so the clone has to
  // fail and leave the file as it is.
  vossel::testing::write_file(file_held / ".vossel", "mine");
  auto refused = clone("vossel://server.example/team/game", file_held);
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(clone_entry_texts(refused).find("removing previous repository in path " + file_held.string()),
            std::string::npos)
      << clone_entry_texts(refused);
  EXPECT_TRUE(fs::is_regular_file(file_held / ".vossel"));
  // Uses the same target as the first two refusals, so the folder that is replaced here is one
  // that was kept until now.
  auto forced = clone("vossel://server.example/team/game", target);
  call.call.context->filter_bypass = false;
  ASSERT_EQ(forced.code, 0) << forced.message.value_or("");
  EXPECT_FALSE(fs::exists(target / ".vossel" / "stale"));
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
}

// A handle still open in this process keeps the old folder's stores and lock:
// removed under it, the clone would meet those instead of its own folder.
TEST_F(CloneEntries, ForceRefusesARepositoryOpenInThisProcessAndKeepsIt) {
  fs::create_directories(target);
  ASSERT_TRUE(call.create(target).ok());
  // The id file identifies the repository that was there first; comparing it after the refusal
  // shows that the folder was not replaced by a new one.
  const std::string first_id = vossel::testing::read_file(target / ".vossel" / "id");
  // The lambda is called on the spot, and call.run finishes the coroutine within the same
  // statement, so the captured references stay valid. A failed open gives a null pointer, which
  // the assertion below catches.
  SharedRepository held = call.run([&]() -> asio::awaitable<SharedRepository> {
    auto opened = co_await repository::open_repository_for_reading(target);
    if (!opened) co_return nullptr;
    co_return *opened;
  }());
  ASSERT_TRUE(held);
  call.call.context->filter_bypass = true;
  auto refused = clone("vossel://server.example/team/game", target);
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.message.value_or(""),
            "the repository in " + target.string() + " is open in this program; close it before replacing it");
  EXPECT_EQ(vossel::testing::read_file(target / ".vossel" / "id"), first_id);

  // The last reference held by the test goes first and the background tasks are drained next, so
  // that the repository is closed when the same clone is tried again.
  held.reset();
  (void)call.run(base::drain_background_tasks());
  auto forced = clone("vossel://server.example/team/game", target);
  call.call.context->filter_bypass = false;
  ASSERT_EQ(forced.code, 0) << forced.message.value_or("");
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
}

// A second clone into the same folder runs to its end while the first waits
// for the server, after the first found no repository there: the first then
// refuses, and leaves the second's working copy as it was, also in a dry run.
TEST_F(CloneEntries, ARepositoryMadeWhileTheCloneWaitedIsNeitherOverwrittenNorRemoved) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    const fs::path into = call.dir / (dry_run ? "raced-preview" : "raced");
    repository::CallOutcome other{};
    std::string instance_before;
    CloneRemote racing = remote();
    // The original lookup is copied into the capture before the member is replaced, so the wrapper
    // can call it without calling itself.
    racing.get_repository = [&, plain = racing.get_repository](const std::string& url,
                                                               const RemoteRepositorySelector& selector)
        -> asio::awaitable<std::expected<RemoteRepositoryRecord, error_set::TransportError>> {
      // The inner clone runs only on the first lookup: afterwards the instance text is no longer
      // empty. A further lookup by the outer clone goes straight to the original.
      if (instance_before.empty()) {
        // The inner clone must really write its files, also when the outer one is a dry run. The
        // flag lives on the shared context, so it is switched off around the inner clone and set
        // again before the outer one continues.
        call.call.context->dry_run = false;
        VosselRepositoryCloneArgs args;
        args.repository_url = "vossel://server.example/team/game";
        // Takes a fresh remote with the plain lookup; with the racing one it would start yet
        // another clone from inside itself.
        other = co_await clone_repository(args, into, {}, remote());
        instance_before = vossel::testing::read_file(into / ".vossel" / "instance");
        call.call.context->dry_run = dry_run;
      }
      co_return co_await plain(url, selector);
    };
    VosselRepositoryCloneArgs args;
    args.repository_url = "vossel://server.example/team/game";
    call.call.context->dry_run = dry_run;
    auto outcome = call.run(clone_repository(args, into, {}, racing));
    call.call.context->dry_run = false;
    (void)call.run(base::drain_background_tasks());
    ASSERT_EQ(other.code, 0) << other.message.value_or("");
    ASSERT_FALSE(instance_before.empty());
    EXPECT_NE(outcome.message.value_or("").find("Repository already exist in path " + into.string()), std::string::npos)
        << outcome.message.value_or("");
    // The instance file is compared as well as the tree: the outer clone would bring the same
    // files, so only this text shows whose working copy is in the folder.
    EXPECT_EQ(vossel::testing::read_file(into / ".vossel" / "instance"), instance_before);
    EXPECT_EQ(vossel::testing::working_tree_listing(into), vossel::testing::working_tree_listing(server));
  }
}

// The note is an error line: sent unless logging is off.
TEST_F(CloneEntries, AnEmptyDefaultBranchClonesNothingAndSaysSo) {
  // A zero hash as the latest revision means that the branch has no revision yet.
  revisions->set_branch(record.default_branch, state::Hash32{});
  const struct {
    std::uint32_t max_level;
    std::size_t lines;
  } cases[] = {{base::kLogError, 1}, {base::kLogOff, 0}};
  for (const auto& c : cases) {
    // The first round leaves a repository in the target, and the second would be refused because
    // of it.
    fs::remove_all(target);
    vossel::testing::LogCapture log(c.max_level);
    auto outcome = clone("vossel://server.example/team/game", target);
    ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
    // The clone succeeds at both levels; only the number of lines differs. With errors allowed the
    // note appears once, with logging off not at all.
    EXPECT_EQ(log.count("Cloned an empty repository without revisions - did you forget to push?"), c.lines)
        << "max level " << c.max_level;
    EXPECT_EQ(vossel::testing::working_tree_listing(target).size(), 0u);
  }
}

// A branch whose latest revision the server cannot give: the clone fails
// before it claims the branch or starts, also when it writes no files.
TEST_F(CloneEntries, ARevisionWhoseStateTheServerLacksFailsBeforeTheCloneStarts) {
  state::Hash32 missing{};
  // Filled with one repeated byte to get an id that no stored revision has; a zero hash would
  // instead mean an empty branch.
  missing.fill(0x5a);
  revisions->set_branch(record.default_branch, missing);
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare);
    VosselRepositoryCloneArgs args;
    args.repository_url = "vossel://server.example/team/game";
    args.bare = bare;
    const fs::path into = call.dir / (bare ? "bare" : "full");
    auto outcome = call.run(clone_repository(args, into, {}, remote()));
    (void)call.run(base::drain_background_tasks());
    EXPECT_NE(outcome.code, 0);
    EXPECT_TRUE(std::any_of(outcome.trace.begin(), outcome.trace.end(),
                            [](const error_set::Location& frame) {
                              return frame.context && *frame.context == "Failed to load revision state";
                            }))
        << outcome.message.value_or("");
    // The missing start event shows that the failure came before the clone announced itself, not
    // halfway through it.
    for (const auto& e : call.events()) EXPECT_NE(e.kind, kCloneStartedEvent);
  }
}

// The server's storage refuses its sessions: the clone reports why, not a
// revision it could not find, and starts nothing.
TEST_F(CloneEntries, AStorageSessionTheServerRefusesFailsTheCloneWithItsReason) {
  const struct {
    error_set::TransportError refusal;
    const char* text;
  } refusals[] = {
      {error_set::TransportError::make(error_set::Maintenance{}), "Server is in maintenance mode"},
      {error_set::TransportError::make(error_set::NotAuthenticated{}), "Not authenticated"},
  };
  for (const auto& r : refusals) {
    // Replaces the opener of the fixture, so each session request is answered with this refusal
    // while the lookup and the revision service keep working.
    set_storage_session_opener(
        [&r](const std::string&, const state::RepositoryId&)
            -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
          co_return std::unexpected(r.refusal);
        });
    for (const bool bare : {false, true}) {
      SCOPED_TRACE(std::string(r.text) + (bare ? ", bare" : ""));
      VosselRepositoryCloneArgs args;
      args.repository_url = "vossel://server.example/team/game";
      args.bare = bare;
      // Each combination gets a folder of its own, so a leftover of one round cannot be the reason
      // the next one fails.
      const fs::path into = call.dir / (std::string(r.text) + (bare ? " bare" : " full"));
      auto outcome = call.run(clone_repository(args, into, {}, remote()));
      (void)call.run(base::drain_background_tasks());
      EXPECT_NE(outcome.code, 0);
      // The message has to name the transport's reason. A general failure to find the revision
      // would also give a code other than 0, so the code alone would not be enough.
      EXPECT_NE(outcome.message.value_or("").find(r.text), std::string::npos) << outcome.message.value_or("");
      for (const auto& e : call.events()) EXPECT_NE(e.kind, kCloneStartedEvent);
    }
  }
}

// Returns a default record when none can be loaded, so the caller's comparison with a real
// revision fails instead of reading a missing value.
repository::CurrentAnchorRecord clone_entry_anchor(RepositoryCall& call, const fs::path& target) {
  return call.with_repository<repository::CurrentAnchorRecord>(
      target, [](SharedRepository repo) -> asio::awaitable<repository::CurrentAnchorRecord> {
        auto loaded = co_await repository::load_current_anchor_record(*repo);
        co_return loaded ? *loaded : repository::CurrentAnchorRecord{};
      });
}

// Lower-case digits, two for each byte with a leading zero: the bytes 0x0a and 0xff give "0aff".
std::string clone_entry_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST_F(CloneEntries, AViewKeepsOnlyItsPathsAndIsInstalled) {
  // The first line of the view leaves everything out and the second takes /art back in, so the two
  // files under art arrive and build.sh does not.
  vossel::testing::write_file(call.dir / "art.view", "*\n!/art\n");
  VosselRepositoryCloneArgs args;
  args.repository_url = "vossel://server.example/team/game";
  args.view = (call.dir / "art.view").string();
  auto outcome = call.run(clone_repository(args, target, {}, remote()));
  ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
  EXPECT_EQ(vossel::testing::read_file(target / "art" / "logo.svg"), "<svg/>");
  EXPECT_EQ(vossel::testing::read_file(target / "art" / "maps" / "level1.map"), std::string(90'000, 'm'));
  EXPECT_FALSE(fs::exists(target / "build.sh"));
  // The view is installed byte for byte in the repository folder of the clone.
  EXPECT_EQ(vossel::testing::read_file(target / ".vossel" / "view"), "*\n!/art\n");

  // The same arguments with a view that does not exist: the clone fails and the error names the
  // source path.
  args.view = (call.dir / "missing.view").string();
  auto missing = call.run(clone_repository(args, call.dir / "other", {}, remote()));
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(clone_entry_texts(missing).find("Failed to copy file from " + args.view), std::string::npos)
      << clone_entry_texts(missing);
}

// The view's name is shown as text: a byte that is not UTF-8 becomes U+FFFD.
TEST_F(CloneEntries, AViewThatDoesNotParseIsNamedAsText) {
  // The hexadecimal escape ends at the dot, which is no hexadecimal digit. The byte 0xFF does not
  // occur in valid UTF-8.
  const fs::path view = call.dir / "art\xFF.view";
  vossel::testing::write_file(view, "!**/x/y\n");
  VosselRepositoryCloneArgs args;
  args.repository_url = "vossel://server.example/team/game";
  args.view = view.string();
  auto failed = call.run(clone_repository(args, target, {}, remote()));
  ASSERT_NE(failed.code, 0);
  std::string shown = args.view;
  // One byte is replaced by the three bytes of U+FFFD, so the expected name is two bytes longer
  // than the real one.
  shown.replace(shown.find('\xFF'), 1, "\xEF\xBF\xBD");
  std::vector<std::string> contexts;
  for (const auto& frame : failed.trace)
    if (frame.context) contexts.push_back(*frame.context);
  // Searches for a frame that equals the whole text, so a name with the raw byte in it would not
  // match.
  EXPECT_NE(std::find(contexts.begin(), contexts.end(), "Failed to load view " + shown), contexts.end())
      << clone_entry_texts(failed);
}

// The view is the clone's only filter: an ignore file already in the target
// folder holds nothing of the server's tree back, neither in the walk of the
// whole tree nor in that of root files.
TEST_F(CloneEntries, AViewCloneIgnoresTheTargetFoldersIgnoreFile) {
  vossel::testing::write_file(call.dir / "art.view", "*\n!/art\n!/build.sh\n");
  for (const bool by_root_file : {false, true}) {
    SCOPED_TRACE(by_root_file);
    const fs::path into = call.dir / (by_root_file ? "by-root-file" : "whole");
    fs::create_directories(into);
    // The pattern would hold back all files if the clone applied it.
    vossel::testing::write_file(into / ".vosselignore", "*\n");
    VosselRepositoryCloneArgs args;
    args.repository_url = "vossel://server.example/team/game";
    args.view = (call.dir / "art.view").string();
    if (by_root_file) args.root_files = {"build.sh"};
    auto outcome = call.run(clone_repository(args, into, {}, remote()));
    ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
    EXPECT_EQ(vossel::testing::read_file(into / "build.sh"), "#!/bin/sh\n");
    // A clone by root files was asked for build.sh alone, so the logo is required only from the
    // walk of the whole tree.
    if (!by_root_file) {
      EXPECT_EQ(vossel::testing::read_file(into / "art" / "logo.svg"), "<svg/>");
    }
  }
}

TEST_F(CloneEntries, RevisionSpecifiersPickTheRevisionAndItsBranch) {
  // Points at the same revision as the default branch. The files are therefore equal in all
  // successful rows, and only the branch shows which specifier was understood.
  const service_client::RemoteBranchRecord dev{{0x44, 0x55}, signature, {}};
  revisions->set_branch_record(dev, "dev");
  // A branch that exists but has a zero latest revision. It separates "no such branch" from "a
  // branch without revisions", which give different messages below.
  revisions->set_branch_record(service_client::RemoteBranchRecord{{0x66}, {}, {}}, "empty");
  struct Case {
    const char* name;
    std::string revision;
    bool succeeds;
    repository::BranchId branch;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"a signature", clone_entry_hex(signature), true, record.default_branch, ""},
      {"a branch's latest", "dev@LATEST", true, dev.id, ""},
      {"the default branch's latest", "HEAD", true, record.default_branch, ""},
      {"an unknown branch", "nosuch@LATEST", false, {}, "Invalid revision signature"},
      {"a malformed specifier", "not a revision", false, {}, "Invalid revision signature"},
      {"an empty branch", "empty@LATEST", false, {},
       "Cloned an empty repository without revisions - did you try to clone a non-existing branch?"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path into = call.dir / ("rev" + std::to_string(n++));
    VosselRepositoryCloneArgs args;
    args.repository_url = "vossel://server.example/team/game";
    args.revision = c.revision;
    auto outcome = call.run(clone_repository(args, into, {}, remote()));
    (void)call.run(base::drain_background_tasks());
    // Stays empty when no start event was sent, so a clone that fails to announce its branch does
    // not pass the comparison at the end.
    std::string started_branch;
    for (const auto& e : call.events())
      if (e.kind == kCloneStartedEvent)
        if (const auto* p = std::any_cast<CloneStartedEvent>(&e.payload)) started_branch = std::string(p->branch_name.view());
    if (!c.succeeds) {
      EXPECT_NE(outcome.code, 0) << c.name;
      EXPECT_NE(clone_entry_texts(outcome).find(c.message_part), std::string::npos)
          << c.name << ": " << clone_entry_texts(outcome);
      continue;
    }
    ASSERT_EQ(outcome.code, 0) << c.name << ": " << outcome.message.value_or("");
    EXPECT_EQ(vossel::testing::working_tree_listing(into), vossel::testing::working_tree_listing(server)) << c.name;
    const auto anchor = clone_entry_anchor(call, into);
    EXPECT_EQ(anchor.revision, signature) << c.name;
    EXPECT_EQ(anchor.branch, c.branch) << c.name;
    // Of the three rows that succeed, only the one for "dev@LATEST" starts on that branch; the
    // signature and HEAD both start on "main".
    EXPECT_EQ(started_branch, c.branch == dev.id ? "dev" : "main") << c.name;
  }
}

// A bare signature names no branch: the clone takes the branch its revision
// records, not the server's default, whose head it must leave alone; only a
// recorded branch the server no longer has leaves it on the default.
TEST_F(CloneEntries, ASignatureClonesOntoTheBranchItsRevisionRecords) {
  // Saved before the next line overwrites the default, since the commit was made on this branch.
  const repository::BranchId recorded = record.default_branch;
  // Makes the server's default differ from the branch recorded in the revision, and the next line
  // leaves it without revisions. A clone that took the default by mistake would then show the
  // wrong branch.
  record.default_branch = {0x11, 0x22};
  revisions->set_branch(record.default_branch, state::Hash32{});
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known);
    // In the first round the service knows the recorded branch under the name "trunk"; in the
    // second it answers NotFound for it, which is the one case where the default is expected.
    if (known) revisions->set_branch_record(service_client::RemoteBranchRecord{recorded, signature, {}}, "trunk");
    else revisions->fail_branch_get_for(recorded, error_set::TransportError::make(error_set::NotFound{}));
    VosselRepositoryCloneArgs args;
    args.repository_url = "vossel://server.example/team/game";
    args.revision = clone_entry_hex(signature);
    const fs::path into = call.dir / (known ? "known" : "gone");
    auto outcome = call.run(clone_repository(args, into, {}, remote()));
    (void)call.run(base::drain_background_tasks());
    ASSERT_EQ(outcome.code, 0) << clone_entry_texts(outcome);
    const auto anchor = clone_entry_anchor(call, into);
    EXPECT_EQ(anchor.revision, signature);
    EXPECT_EQ(anchor.branch, known ? recorded : record.default_branch);
  }
}

// Gives build.sh of the server's revision a file metadata record and stores
// the revision again; the new revision and its file-metadata blocks.
std::pair<state::Hash32, std::vector<state::FragmentAddress>> clone_entry_add_file_metadata(
    RepositoryCall& call, const fs::path& server, const state::Hash32& signature) {
  using Out = std::pair<state::Hash32, std::vector<state::FragmentAddress>>;
  return call.with_repository<Out>(server, [&](SharedRepository repo) -> asio::awaitable<Out> {
    const state::StoreAccess& access = *repo->access;
    auto opened = co_await state::open_state_header(access, signature);
    if (!opened) co_return Out{};
    state::State& tree = **opened;
    auto found = co_await state::find_node_by_path(tree, access, "build.sh", {});
    if (!found) co_return Out{};
    // A metadata blob: its header, then one text entry "note" = "run me".
    std::vector<std::uint8_t> blob;
    // Appends a number with its lowest byte first: 4 becomes the bytes 04 00 00 00.
    auto put32 = [&blob](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(0x6D657461);
    put32(1);
    put32(4);
    put32(6);
    put32(6);
    // Key and value follow each other without a separator: the four bytes of "note", then the six
    // of "run me".
    for (char c : std::string("noterun me")) blob.push_back(static_cast<std::uint8_t>(c));
    auto stored_blob = co_await state::store_state_record(access, blob);
    if (!stored_blob) co_return Out{};
    auto block = co_await state::get_file_metadata_block(tree, access, state::block_index_of(found->node));
    if (!block) co_return Out{};
    {
      // The block is shared, so reading the record, changing it and writing it back happen under
      // its lock, together with the dirty flag and the change counter.
      std::unique_lock guard((*block)->lock);
      auto record = (*block)->image.record(state::slot_of(found->node));
      record.metadata = *stored_blob;
      (*block)->image.set_record(state::slot_of(found->node), record);
      (*block)->dirty = true;
      ++(*block)->change_counter;
    }
    // exchange returns the old value, so only the caller that turns the flag from false to true
    // enters the block in the dirty list, and the block is listed once.
    if (!(*block)->queued.exchange(true)) {
      std::unique_lock table(tree.table_lock);
      tree.table.dirty_metadata.push_back({*block, state::block_index_of(found->node)});
    }
    // Set before store_state, like the dirty list above it, so that the stored revision includes
    // the changed block.
    tree.mark_dirty();
    auto stored = co_await state::store_state(tree, access);
    if (!stored) co_return Out{};
    // The new revision is opened again, so the addresses come from what was stored and not from
    // the tree in memory.
    auto fresh = co_await state::open_state_header(access, *stored);
    if (!fresh) co_return Out{};
    auto blocks = co_await state::list_file_metadata_block_addresses(**fresh, access);
    if (!blocks) co_return Out{};
    std::vector<state::FragmentAddress> held = *blocks;
    // Entries with a zero hash name no stored block and could not be found in any store, so they
    // are removed from the list.
    std::erase_if(held, [](const state::FragmentAddress& a) { return a.hash == state::Hash32{}; });
    // The blob is a fragment of its own that the block refers to, and an offline clone has to hold
    // both.
    held.push_back(state::address_of_hash(*stored_blob));
    co_return Out{*stored, held};
  });
}

TEST_F(CloneEntries, TheOfflineCacheKeepsTheFileMetadataAndItsFailureFailsTheClone) {
  auto [with_metadata, blocks] = clone_entry_add_file_metadata(call, server, signature);
  ASSERT_NE(with_metadata, state::Hash32{});
  // At least one metadata block and the blob. With fewer, the checks below could pass without
  // testing what they are meant to.
  ASSERT_GE(blocks.size(), 2u);
  revisions->set_branch(record.default_branch, with_metadata);

  VosselRepositoryCloneArgs args;
  args.repository_url = "vossel://server.example/team/game";
  // The last argument asks for the offline cache explicitly; the empty one before it is left at no
  // value.
  auto cached = call.run(clone_repository(args, target, {}, remote(), std::nullopt, true));
  ASSERT_EQ(cached.code, 0) << cached.message.value_or("");
  const bool all_held = call.with_repository<bool>(target, [&](SharedRepository repo) -> asio::awaitable<bool> {
    for (const auto& block : blocks)
      {
        // Asks the clone's own store and not the server, so the result is true only for fragments
        // that the clone has kept.
        const bool held = co_await state::poll_immutable_lookup(*repo->record->stores.immutable, repo->id(), block);
        if (!held) co_return false;
      }
    co_return true;
  });
  EXPECT_TRUE(all_held);

  // A server that withholds the blocks: only a clone that caches them fails.
  clear_storage_session_cache();
  set_storage_session_opener(
      [&](const std::string&, const state::RepositoryId&)
          -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
        auto opened = co_await repository::open_repository_for_reading(server);
        if (!opened) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
        auto side = std::make_shared<state::testing::FragmentServer>((*opened)->record->stores.immutable, record.id);
        // Only the metadata fragments are held back. The tree and the file contents are still
        // served, so a clone that does not cache metadata completes.
        for (const auto& block : blocks) side->withhold(block.hash);
        co_return std::static_pointer_cast<session::StorageSession>(side);
      });
  auto plain = call.run(clone_repository(args, call.dir / "plain", {}, remote(), std::nullopt, false));
  EXPECT_EQ(plain.code, 0) << plain.message.value_or("");
  auto refused = call.run(clone_repository(args, call.dir / "offline", {}, remote(), std::nullopt, true));
  EXPECT_NE(refused.code, 0);
  const std::string message = clone_entry_texts(refused);
  EXPECT_NE(message.find("Caching the cloned state"), std::string::npos) << message;
  EXPECT_NE(message.find("Failed to cache file metadata for working offline"), std::string::npos) << message;
  // The setting of the call decides when the caller does not.
  call.call.context->offline_cache = true;
  auto by_setting = call.run(clone_repository(args, call.dir / "setting", {}, remote()));
  call.call.context->offline_cache = false;
  EXPECT_NE(by_setting.code, 0);
  (void)call.run(base::drain_background_tasks());
}

TEST_F(CloneEntries, ASharedStoreCloneRetiresTheStoresStaleInstances) {
  VosselRepositoryCloneArgs args;
  args.repository_url = "vossel://server.example/team/game";
  args.use_shared_store = repository::VosselSharedStoreChoice::Enabled;
  args.shared_store_path = (call.dir / "shared").string();
  auto first = call.run(clone_repository(args, call.dir / "first", {}, remote()));
  ASSERT_EQ(first.code, 0) << clone_entry_texts(first);
  (void)call.run(base::drain_background_tasks());
  // Deletes the working copy but not the shared store, which is left with an instance whose folder
  // is gone.
  fs::remove_all(call.dir / "first");
  (void)call.events();

  // Reading the events also takes them away, so each call reports only what happened since the
  // previous one.
  auto statuses = [this] {
    std::vector<repository::InstanceStatusEvent> out;
    for (const auto& e : call.events())
      if (e.kind == repository::kInstanceStatusEvent)
        if (auto p = e.payload_as<repository::InstanceStatusEvent>()) out.push_back(*p);
    return out;
  };
  auto second = call.run(clone_repository(args, call.dir / "second", {}, remote()));
  ASSERT_EQ(second.code, 0) << clone_entry_texts(second);
  // One stale instance, the deleted "first", gives one status event during the second clone.
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_EQ(vossel::testing::working_tree_listing(call.dir / "second"), vossel::testing::working_tree_listing(server));

  // Without a shared store nothing is retired.
  auto own = clone("vossel://server.example/team/game", call.dir / "own");
  ASSERT_EQ(own.code, 0) << clone_entry_texts(own);
  // The call above has emptied the queue, so an event seen here could only come from the clone
  // without a shared store.
  EXPECT_TRUE(statuses().empty());
}

// A relative shared store folder, given or the remote's configured default,
// is taken from the call's working folder, not from the process's.
TEST_F(CloneEntries, ARelativeSharedStoreFolderIsTakenFromTheCallsWorkingFolder) {
  const std::string url = "vossel://server.example/team/game";
  auto global = call.run(config::resolve_global_path());
  ASSERT_TRUE(global) << global.error().display();
  // The section is keyed by the server's host name, the same host as in the URL above. Its path is
  // relative on purpose, to be resolved like a given one.
  vossel::testing::write_file(*global, "[default_shared_stores.\"server.example\"]\npath_to_store = \"defaults\"\n");
  const fs::path work = call.dir / "work";
  const fs::path elsewhere = call.dir / "elsewhere";
  fs::create_directories(work);
  fs::create_directories(elsewhere);
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process. Until it is restored at the end of the test
  // the checks use EXPECT, because a failed ASSERT would return early and leave later tests in
  // this folder.
  fs::current_path(elsewhere);
  struct Case {
    const char* name;
    std::string given;  // "": the configured default
    const char* folder;
  };
  // With "stores" given, the store is expected in work/stores; with an empty path the configured
  // default leads to work/defaults.
  const Case cases[] = {{"given", "stores", "stores"}, {"configured", "", "defaults"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VosselRepositoryCloneArgs args;
    args.repository_url = url;
    args.use_shared_store = repository::VosselSharedStoreChoice::Enabled;
    args.shared_store_path = c.given;
    auto outcome = call.run(clone_repository(args, call.dir / c.name, work, remote()));
    (void)call.run(base::drain_background_tasks());
    EXPECT_EQ(outcome.code, 0) << clone_entry_texts(outcome);
    bool store = false;
    std::error_code ec;
    // The search uses the overloads with an error code, so a folder that does not exist ends the
    // loop and leaves `store` false instead of throwing.
    for (fs::recursive_directory_iterator it(work / c.folder, ec), end; !ec && it != end; it.increment(ec))
      store = store || it->path().filename() == "shared_store";
    EXPECT_TRUE(store);
    // A path resolved against the process's folder would show up here.
    EXPECT_FALSE(fs::exists(elsewhere / c.folder));
  }
  fs::current_path(previous);
}

// A relative view or prefetch file is taken from the call's working folder,
// like the target, not from the process's.
TEST_F(CloneEntries, RelativeViewAndPrefetchFilesAreTakenFromTheCallsWorkingFolder) {
  const fs::path work = call.dir / "work";
  const fs::path elsewhere = call.dir / "elsewhere";
  fs::create_directories(work);
  vossel::testing::write_file(work / "art.view", "*\n!/art\n");
  vossel::testing::write_file(work / "list.prefetch", "art/logo.svg\n");
  fs::create_directories(elsewhere);
  const fs::path previous = fs::current_path();
  // The process now stands in a folder that has neither the view nor the list, so a lookup
  // relative to it cannot find them.
  fs::current_path(elsewhere);
  vossel::testing::LogCapture log(base::kLogError);
  VosselRepositoryCloneArgs args;
  args.repository_url = "vossel://server.example/team/game";
  args.view = "art.view";
  args.prefetch = "list.prefetch";
  auto outcome = call.run(clone_repository(args, "clone", work, remote()));
  // Restored before the first ASSERT, so a failure below cannot leave the process in the wrong
  // folder.
  fs::current_path(previous);
  ASSERT_EQ(outcome.code, 0) << clone_entry_texts(outcome);
  // The target "clone" is relative too, so finding the result under `work` checks all three paths
  // together.
  EXPECT_EQ(vossel::testing::read_file(work / "clone" / ".vossel" / "view"), "*\n!/art\n");
  EXPECT_EQ(vossel::testing::read_file(work / "clone" / "art" / "logo.svg"), "<svg/>");
  EXPECT_FALSE(fs::exists(work / "clone" / "build.sh"));
  // The clone succeeds and no line mentions the prefetch file, which is how a failed lookup of it
  // would show in this log.
  EXPECT_FALSE(log.contains("Prefetch file")) << "the prefetch file was looked for elsewhere";
}

// Routes the revision service of the layer's repository to its own fake.
struct CloneEntryLayerConnection final : service_client::RemoteConnection {
  state::RepositoryId layer_id{};
  std::shared_ptr<FakeRevisionService> main;
  std::shared_ptr<FakeRevisionService> layer;
  asio::awaitable<service_client::TransportResult<std::shared_ptr<service_client::RevisionServiceClient>>>
  connect_revision_service(const state::RepositoryId& id) override {
    // The id of the layer goes to its own fake and all other ids to the main one, so the two
    // repositories can have different heads for the same branch id.
    if (id == layer_id) co_return co_await layer->connect_revision_service(id);
    co_return co_await main->connect_revision_service(id);
  }
};

TEST_F(CloneEntries, ALayerIsResolvedForTheClonedRevisionAndItsFailureWritesNoFiles) {
  // Has an id of its own but shares the default branch id of the main repository, because the
  // layer is looked up on the branch that is being cloned.
  const RemoteRepositoryRecord art{{0xa1, 0xb2}, "team/art", record.default_branch, "main"};
  auto art_revisions = std::make_shared<FakeRevisionService>();
  auto routed = std::make_shared<CloneEntryLayerConnection>();
  routed->layer_id = art.id;
  routed->main = revisions;
  routed->layer = art_revisions;
  // Wraps the plain remote: the layer's name is answered here and the rest falls through. Both
  // captures are copies, so the lookup does not depend on locals of this lambda after it returns.
  auto with_layer = [&]() {
    CloneRemote out = remote();
    out.connection = routed;
    auto plain = out.get_repository;
    out.get_repository = [plain, art](const std::string& url, const RemoteRepositorySelector& selector)
        -> asio::awaitable<std::expected<RemoteRepositoryRecord, error_set::TransportError>> {
      if (!selector.by_id && selector.name == art.name) co_return art;
      co_return co_await plain(url, selector);
    };
    return out;
  };
  VosselRepositoryCloneArgs args;
  args.repository_url = "vossel://server.example/team/game";

  struct Case {
    const char* name;
    std::string layer;
    std::string metadata;
    std::string context;
  };
  const std::vector<Case> failures = {
      {"unknown layer repository", "team/sky", "", "Failed to resolve given layer repository"},
      {"no branch in the layer", "team/art", "", "Failed to get layer latest revision"},
  };
  int n = 0;
  for (const Case& c : failures) {
    args.layer = c.layer;
    args.layer_metadata = c.metadata;
    const fs::path into = call.dir / ("failed" + std::to_string(n++));
    auto outcome = call.run(clone_repository(args, into, {}, with_layer()));
    (void)call.run(base::drain_background_tasks());
    EXPECT_NE(outcome.code, 0) << c.name;
    EXPECT_NE(clone_entry_texts(outcome).find(c.context), std::string::npos) << c.name << ": " << clone_entry_texts(outcome);
    // The folder did not exist before, so a failed layer has to remove it as well and not just
    // stop writing.
    EXPECT_FALSE(fs::exists(into)) << c.name << ": a failed layer left the clone's folders";
  }

  // The layer's branch is the cloned branch; without metadata its latest is
  // taken for the cloned revision.
  art_revisions->set_branch(record.default_branch, signature);
  args.layer = "team/art";
  // Neither revision carries a "build" value to match by.
  args.layer_metadata = "build";
  auto unmatched = call.run(clone_repository(args, call.dir / "unmatched", {}, with_layer()));
  (void)call.run(base::drain_background_tasks());
  EXPECT_NE(clone_entry_texts(unmatched).find("Unable to find a matching revision for layer"), std::string::npos)
      << clone_entry_texts(unmatched);
  EXPECT_FALSE(fs::exists(call.dir / "unmatched"));
  // A target that was there before stays, without the repository folder.
  fs::create_directories(call.dir / "kept");
  auto kept = call.run(clone_repository(args, call.dir / "kept", {}, with_layer()));
  (void)call.run(base::drain_background_tasks());
  EXPECT_NE(kept.code, 0);
  EXPECT_TRUE(fs::is_empty(call.dir / "kept"));

  // Without a metadata key there is nothing to match by, so the layer's latest revision is
  // accepted and the clone goes through.
  args.layer_metadata.clear();
  vossel::testing::LogCapture logs(base::kLogInfo);
  auto outcome = call.run(clone_repository(args, target, {}, with_layer()));
  (void)call.run(base::drain_background_tasks());
  ASSERT_EQ(outcome.code, 0) << clone_entry_texts(outcome);
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
  const auto lines = logs.lines();
  // Compares whole messages, so the names and ids in the expected lines have to be exact.
  const auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message == text; });
  };
  EXPECT_TRUE(logged("Resolved layer repository: team/art -> " + clone_entry_hex(art.id)));
  EXPECT_TRUE(logged("Resolving layer revisions"));
  EXPECT_TRUE(logged("Layer team/art found revision " + clone_entry_hex(signature) + " matching main revision " +
                     clone_entry_hex(signature)));
}

TEST(CloneArguments, LongArraysShowTheirCount) {
  VosselRepositoryCloneArgs args;
  // Sixteen entries are still written out and seventeen are replaced by their count, so the two
  // arrays sit on either side of the limit.
  args.root_files.assign(16, "f");
  args.dependency_tags.assign(17, "t");
  const std::string text = args.debug();
  EXPECT_NE(text.find("root_files: [\"f\", \"f\""), std::string::npos) << text;
  EXPECT_NE(text.find("dependency_tags: [17 items...]"), std::string::npos) << text;
}

// The arguments go into the call's log: texts with a quote, a backslash or a
// line break stay inside their fields and on their line.
TEST(CloneArgs, DebugFormEscapesItsTexts) {
  VosselRepositoryCloneArgs args;
  args.repository_url = "https://host/a\"b";
  args.revision = "main\nINFO forged";
  args.view = "v\\w";
  args.root_files = {"x\"\r", "y"};
  const std::string form = args.debug();
  // The raw strings hold a backslash followed by a letter, not a line break. Each one includes the
  // closing quote and the comma, so a text that ended its field early would not match.
  for (const char* field : {R"(repository_url: "https://host/a\"b", )", R"(revision: "main\nINFO forged", )",
                            R"(view: "v\\w", )", R"(root_files: ["x\"\r", "y"], )"})
    EXPECT_NE(form.find(field), std::string::npos) << field << " in " << form;
  // Looks for real line breaks in the whole form, which would split the log entry even if the
  // fields above were all present.
  EXPECT_EQ(form.find_first_of("\r\n"), std::string::npos) << form;
}

}  // namespace
}  // namespace vossel::clone
