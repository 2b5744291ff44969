/*
 * Drives the clone and create operations against a real temporary folder, with the server side of
 * a clone played by an installed entry. The record tests check the globals and arguments built for
 * each operation without running anything. The fixture tests run whole operations and then look at
 * three places: the answer, the folder left on disk and the names of the engine calls that
 * started. The clone entry, the call-started hook and the offline override are process-wide state,
 * so each test that sets one puts it back before the next test can see it.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "read_fixture.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel::test {
namespace {

// A clone entry that records its records and, like a clone, leaves a
// repository in the target folder (made with the engine's create) unless
// told to fail with `status`.
struct FakeClone {
  // Held only while a call is appended. The tests read `calls` after the operation has returned,
  // when the entry is no longer running.
  std::mutex mutex;
  std::vector<std::pair<client::VosselGlobals, VosselRepositoryCloneArgs>> calls;
  // Nonzero refuses the clone before the entry touches the disk, unlike `status_after_making`,
  // which leaves a finished repository behind for the caller to clear away.
  std::int32_t status = 0;
  std::int32_t status_after_making = 0;       // leaves the repository, then fails with it
  std::function<void(const fs::path&)> fill;  // run after the repository exists

  // The installed entry captures `this`, so the fake has to outlive each clone started while it is
  // installed. A local in the test body does that, as the operations used here return only when
  // their call has ended.
  FakeClone() {
    install_repository_clone_entry([this](client::VosselGlobals globals, VosselRepositoryCloneArgs args,
                                          client::VosselEventCallback callback) {
      {
        std::lock_guard lock(mutex);
        calls.emplace_back(globals, args);
      }
      // Decided before the folder is made, so a refused clone leaves nothing on disk.
      if (status != 0) return resolved_engine_call(status, "clone refused", callback);
      fs::create_directories(globals.path);
      // A real engine repository is needed because the operation goes on to open and flush the
      // target's store. `local` keeps the create from needing a server.
      client::VosselGlobals create = client::globals_for(globals.path, "tester");
      create.local = 1;
      client::EventLog log;
      // Waits for the create to end, so `fill` and the answer below both find a complete
      // repository.
      const std::int32_t made = client::repository::create(create, {}, log.callback()).wait();
      // Runs before the part-way failure is answered, so what it writes is already there when the
      // caller starts to clean up.
      if (made == 0 && fill) fill(globals.path);
      if (made == 0 && status_after_making != 0)
        return resolved_engine_call(status_after_making, "clone failed part way", callback);
      // `made` is 0 when the create worked, so this one line answers both the success and a failed
      // create.
      return resolved_engine_call(made, "create failed", callback);
    });
  }
  // An empty function takes the entry out again. Without it a later clone would call into a
  // destroyed fake.
  ~FakeClone() { install_repository_clone_entry({}); }
};

TEST(CloneRecords, CloneCreateAndCreateOnServer) {
  const auto globals = clone_globals("/tmp/target", "me");
  EXPECT_EQ(globals.path, "/tmp/target");
  EXPECT_EQ(globals.identity, "me");
  EXPECT_EQ(globals.offline, 1);
  // The flags are summed so that one check covers all four: the sum is 0 only if none of them is
  // set to 1.
  EXPECT_EQ(globals.local + globals.remote + globals.dry_run + globals.force, 0);

  const auto args = clone_arguments("vossel://host/repo", std::nullopt);
  EXPECT_EQ(args.repository_url, "vossel://host/repo");
  EXPECT_FALSE(args.view);  // a null buffer, not an empty text
  EXPECT_FALSE(args.revision || args.layer || args.layer_metadata || args.prefetch || args.shared_store_path);
  EXPECT_EQ(args.bare + args.direct_file_write + args.no_tracking + args.dependency_recursive, 0);
  EXPECT_EQ(args.vfs, VosselVfs::None);
  EXPECT_EQ(args.use_shared_store, VosselUseSharedStore::Disabled);
  // A view that is given passes through unchanged, while the missing one above stays null.
  EXPECT_EQ(clone_arguments("u", std::string("view text")).view, std::optional<std::string>("view text"));

  const auto local = create_local_globals("/tmp/t", "tw2");
  EXPECT_EQ(local.local, 1);
  EXPECT_EQ(local.offline, 0);
  EXPECT_EQ(create_local_arguments().repository_url, "vossel://localhost/tw2");
  // No id is chosen for a local create, whereas the create on a server below sends one made from
  // the caller's bytes.
  EXPECT_TRUE(create_local_arguments().id.empty());

  const auto server = create_on_server_globals("/tmp/t", "tw2");
  EXPECT_EQ(server.local + server.remote + server.offline, 0);
  std::array<std::uint8_t, 16> id{};
  // Gives each byte two equal hex digits: 1 * 17 = 0x11, 2 * 17 = 0x22, up to 15 * 17 = 255 =
  // 0xff, which still fits a byte. A swapped or dropped byte would therefore show in the text
  // below.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  const auto on_server = create_on_server_arguments("grpcs://h:1", id);
  EXPECT_EQ(on_server.repository_url, "grpcs://h:1");
  EXPECT_EQ(on_server.id, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(on_server.use_shared_store, VosselUseSharedStore::Disabled);
}

using CloneOperations = EngineRepoFixture;

// One fake serves both halves: first it succeeds and leaves a repository, then `status` turns the
// next clone into a refusal.
TEST_F(CloneOperations, CloneRunsTheEntryAndFlushesTheTarget) {
  // Offline, a clone is answered before the entry is reached, so the expectations below could not
  // hold on such a machine.
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  FakeClone fake;
  const fs::path target = dir / "clone";
  const LogScope scope{vcs::CancellationToken(), std::nullopt};
  auto cloned = backend_clone(target, "vossel://host/repo", std::nullopt, "me", scope);
  ASSERT_TRUE(cloned) << cloned.error().display();
  // An assertion and not an expectation, because the lines below index `calls[0]`.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].first.path, target.string());
  EXPECT_EQ(fake.calls[0].first.offline, 1);
  EXPECT_EQ(fake.calls[0].second.repository_url, "vossel://host/repo");
  EXPECT_TRUE(repository_state_folder(target));

  fake.status = 17;
  auto refused = backend_clone(dir / "refused", "vossel://host/repo", std::nullopt, "me", scope);
  ASSERT_FALSE(refused);
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  // The engine status becomes the exit code and the text of its error event becomes the stderr
  // text, as if a command had failed.
  EXPECT_EQ(failed->exit_code, 17);
  EXPECT_EQ(failed->stderr_text, "clone refused");
}

// No fake is installed here, so the call goes to the client's own clone. The exact failure depends
// on the machine's network, so the test only rules out the status for an unsupported operation.
TEST_F(CloneOperations, WithoutAnEntryTheClientClonesAndReportsItsRefusal) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  auto none = backend_clone(dir / "x", "vossel://host/repo", std::nullopt, "me", {});
  ASSERT_FALSE(none);
  const auto* failed = none.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->exit_code, client::kStatusNotSupported) << failed->stderr_text;
}

TEST_F(CloneOperations, CancelledCloneIsCancelled) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  FakeClone fake;
  const LogScope scope{vcs::CancellationToken(), std::nullopt};
  // Cancelled before the clone is asked for, so the answer has to be `Cancelled` even though the
  // fake would have succeeded.
  scope.cancel.cancel();
  auto cancelled = backend_clone(dir / "c", "vossel://host/repo", std::nullopt, "me", scope);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<vcs::vcs_errors::Cancelled>());
}

// Offline, the two operations that need a server stop before their frame
// starts; the local create needs none and runs.
TEST_F(CloneOperations, OfflineOnlyTheLocalCreateRuns) {
  // Installed only to count: the empty `calls` at the end shows that the offline clone never got
  // as far as the entry.
  FakeClone fake;
  const std::array<std::uint8_t, 16> id{};
  struct Row {
    std::string name;
    std::function<std::expected<void, vcs::VcsError>(const fs::path&)> run;
    bool runs;
  };
  const std::vector<Row> rows = {
      {"clone", [](const fs::path& t) { return backend_clone(t, "vossel://host/repo", std::nullopt, "me", {}); },
       false},
      {"create-on-server",
       [&](const fs::path& t) { return backend_create_on_server("tw2", t, "grpcs://host:1/repo", id, {}); }, false},
      {"create", [](const fs::path& t) { return backend_create_local(t, "tw2", {}); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = dir / ("offline-" + row.name);
    fs::create_directories(target);
    // Fresh for each row, so `started()` holds the calls of this row alone.
    InstalledLogRecords logs;
    // The override surrounds just the one call and is lifted before anything is checked. A failing
    // ASSERT returns from the test at once and would otherwise leave later tests offline.
    set_machine_offline_for_testing(true);
    const auto result = row.run(target);
    set_machine_offline_for_testing(std::nullopt);
    if (row.runs) {
      EXPECT_TRUE(result) << result.error().display();
      EXPECT_EQ(logs.records->started(), (std::vector<std::string>{row.name}));
      continue;
    }
    ASSERT_FALSE(result);
    const auto* failed = result.error().get_if<vcs::vcs_errors::CommandFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->exit_code, 28);
    EXPECT_EQ(failed->stderr_text, "No network connection");
    // No frame started, so the refusal above was made up without an engine call.
    EXPECT_TRUE(logs.records->started().empty());
  }
  EXPECT_TRUE(fake.calls.empty());
}

// Cancelled while the engine call runs: a clone that the engine did not
// complete is `Cancelled` and its target goes again, one that it completed
// all the same answers with its success; either way the target's store is
// still flushed.
TEST_F(CloneOperations, CloneCancelledDuringTheCallStillFlushes) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  struct Row {
    const char* name;
    const char* folder;
    std::int32_t status_after_making;
    bool cancelled;
  };
  for (const Row& row : {Row{"failing part way", "cancelled", 2, true}, Row{"completing", "completed", 0, false}}) {
    SCOPED_TRACE(row.name);
    FakeClone fake;
    fake.status_after_making = row.status_after_making;
    const LogScope scope{vcs::CancellationToken(), std::nullopt};
    // Cancels at the moment the clone call starts, so the cancellation is neither before the call
    // nor after it. The name check keeps other calls from triggering it.
    auto previous = install_engine_call_started_hook([&](std::string_view name) {
      if (name == "clone") scope.cancel.cancel();
    });
    InstalledLogRecords logs;
    const fs::path target = dir / row.folder;
    auto cloned = backend_clone(target, "vossel://host/repo", std::nullopt, "me", scope);
    // Restored before the checks, since the hook refers to this row's `scope` and must not survive
    // it.
    install_engine_call_started_hook(std::move(previous));
    // Both rows expect the same four calls in this order. The flush has to run under a scope that
    // is already cancelled, so it cannot simply obey that token.
    EXPECT_EQ(logs.records->started(),
              (std::vector<std::string>{"clone", "storage-open", "storage-flush", "storage-close"}));
    if (row.cancelled) {
      ASSERT_FALSE(cloned);
      EXPECT_TRUE(cloned.error().is<vcs::vcs_errors::Cancelled>()) << cloned.error().display();
      EXPECT_FALSE(fs::exists(target));
    } else {
      ASSERT_TRUE(cloned) << cloned.error().display();
      EXPECT_TRUE(repository_state_folder(target));
    }
  }
}

// A failed clone into a folder it had to make, with its parents: the folder
// goes, and so do the parents it made, unless something else came to stand
// in them while it ran (another download into a folder beside it).
TEST_F(CloneOperations, AFailedCloneTakesAwayTheParentsItMadeOnlyWhenLeftEmpty) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  struct Row {
    const char* name;
    bool sibling;
  };
  for (const Row& row : {Row{"alone", false}, Row{"beside another download", true}}) {
    SCOPED_TRACE(row.name);
    // Neither this folder nor `projects` below it exists yet, so the clone has to make the whole
    // chain down to `film`.
    const fs::path made = dir / (row.sibling ? "beside" : "alone");
    const fs::path target = made / "projects" / "film";
    const fs::path sibling = made / "projects" / "other" / "keep.txt";
    FakeClone fake;
    fake.status_after_making = 2;
    // Plays the other download: it runs inside the clone, after the target exists and before the
    // failure is answered.
    fake.fill = [&](const fs::path&) {
      if (!row.sibling) return;
      fs::create_directories(sibling.parent_path());
      ::vossel::testing::write_file(sibling, "theirs");
    };
    auto cloned = backend_clone(target, "vossel://host/repo", std::nullopt, "me", {});
    ASSERT_FALSE(cloned);
    EXPECT_FALSE(fs::exists(target));
    // With a sibling, `projects` is not empty, so it and `made` must stay and the file in them
    // must be untouched. Alone, removal climbs from `film` through `projects` to `made`.
    if (row.sibling) {
      EXPECT_EQ(::vossel::testing::read_file(sibling), "theirs");
    } else {
      EXPECT_FALSE(fs::exists(made));
    }
  }
}

TEST_F(CloneOperations, CreateLocalMakesARepositoryWithThePlaceholderRemote) {
  const fs::path target = dir / "made";
  fs::create_directories(target);
  auto made = backend_create_local(target, "tw2", {});
  ASSERT_TRUE(made) << made.error().display();
  const auto state = repository_state_folder(target);
  ASSERT_TRUE(state);
  const std::string config = ::vossel::testing::read_file(*state / "config.toml");
  // The engine keeps the placeholder's server part: the repository has no server.
  EXPECT_NE(config.find("remote_url = \"vossel://localhost\""), std::string::npos) << config;
  // The placeholder is written in the config yet is not reported as a remote, so callers see a
  // repository without one.
  EXPECT_FALSE(configured_remote_url(target));
  // A second create in the same folder is the engine's refusal, as a command failure.
  auto again = backend_create_local(target, "tw2", {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<vcs::vcs_errors::CommandFailed>());
}

TEST(RepositoryIdHex, BytesInOrder) {
  std::array<std::uint8_t, 16> id{};
  id[0] = 0xde;
  id[15] = 0x0f;
  // 0xde leads and 0x0f ends the text as "0f": every byte gives two lowercase digits with its
  // leading zero, 32 in all.
  EXPECT_EQ(repository_id_hex(id), "de00000000000000000000000000000f");
}

}  // namespace
}  // namespace tw2::vossel::test
