// The change side against the loopback server: a project created on the
// server, a submit (the commit step, then the push with its refresh), a sync
// to the server's latest; a second working copy cloned from the server
// submits a change that the first one syncs, sees in its status and history.

#include <asio/io_context.hpp>
#include <map>
#include <set>
#include <variant>

#include "change_fixture.hpp"
#include "flush_failure.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel/read_file_history_walk.hpp"
#include "tw2/vossel/read_history.hpp"
#include "tw2/vossel/read_status.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::write_file;

struct ChangeServerRoad : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, host_folder.path()};

  ChangeServerRoad() {
    env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string());
    ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
  }
  ~ChangeServerRoad() override {
    client::storage::close_all_storage_handles();
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }

  std::expected<std::string, vcs::VcsError> submit(FakeService& service, std::vector<std::string> paths,
                                                   const std::string& message) {
    CommitChangesRequest request;
    request.message = message;
    request.paths = std::move(paths);
    return run_vossel_backend_op([&] { return vossel_backend_commit_changes(service, request); });
  }
};

TEST_F(ChangeServerRoad, SubmitPushesThenASyncReachesTheServersLatest) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path first = dir / "first";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::string url = host.grpcs_url() + "/project";
  auto made = backend_create_on_server(std::string(kProductIdentity), first, url, id, {});
  ASSERT_TRUE(made) << made.error().display();

  FakeService first_service{first};
  first_service.identity = std::string(kProductIdentity);
  write_file(first / "a.txt", "one");
  auto revision = submit(first_service, {"a.txt"}, "first");
  ASSERT_TRUE(revision) << revision.error().display();
  auto pushed = push_and_refresh(first_service, PushRequest{});
  ASSERT_TRUE(pushed) << pushed.error().display();
  ASSERT_FALSE(pushed->pushed.empty());
  EXPECT_EQ(pushed->pushed.back().id, *revision);
  EXPECT_EQ(first_service.live_guards.load(), 0);
  for (const char* step : {"after_push", "refresh_heads", "load_changes", "reload_history", "update_branches"}) {
    EXPECT_NE(std::find(first_service.journal.begin(), first_service.journal.end(), step),
              first_service.journal.end())
        << step;
  }

  // A sync without a target passes the reachability gate and asks the
  // server for the branch's latest, which the push made the local one.
  auto synced = backend_sync(ChangeOpContext{first, std::string(kProductIdentity), LogScope{}}, SyncInput{});
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(read_file(first / "a.txt"), "one");
  EXPECT_EQ(synced->second_number, pushed->pushed.back().number);

  // A second working copy from the server: its files, a change, a submit.
  const fs::path second = dir / "second";
  auto cloned = backend_clone(second, url, std::nullopt, std::string(kProductIdentity), LogScope{});
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(read_file(second / "a.txt"), "one");
  auto settled = backend_status(BackendReadContext{second, std::string(kProductIdentity), LogScope{}}, true);
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_EQ(settled->revision, *revision);
  EXPECT_TRUE(settled->entries.empty());
  EXPECT_EQ(settled->sync_relation, SyncRelation::Synchronized);

  // The clone works on: a change, a submit, a push.
  FakeService second_service{second};
  second_service.identity = std::string(kProductIdentity);
  write_file(second / "a.txt", "two");
  fs::create_directories(second / "art");
  write_file(second / "art" / "b.txt", "new");
  auto changed = submit(second_service, {"a.txt", "art/b.txt"}, "second");
  ASSERT_TRUE(changed) << changed.error().display();
  auto pushed_back = push_and_refresh(second_service, PushRequest{});
  ASSERT_TRUE(pushed_back) << pushed_back.error().display();
  ASSERT_FALSE(pushed_back->pushed.empty());
  EXPECT_EQ(pushed_back->pushed.back().id, *changed);

  // The first copy: a sync brings the change, and its status and history
  // show it.
  const BackendReadContext reading{first, std::string(kProductIdentity), LogScope{}};
  auto caught_up = backend_sync(ChangeOpContext{first, std::string(kProductIdentity), LogScope{}}, SyncInput{});
  ASSERT_TRUE(caught_up) << caught_up.error().display();
  EXPECT_EQ(read_file(first / "a.txt"), "two");
  EXPECT_EQ(read_file(first / "art" / "b.txt"), "new");
  auto after = backend_status(reading, true);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->sync_relation, SyncRelation::Synchronized);
  EXPECT_EQ(after->revision, *changed);
  EXPECT_TRUE(after->entries.empty());
  HistoryRequest history;
  history.context = reading;
  auto listed = backend_history(history);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_GE(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].identifier, *changed);
  EXPECT_EQ((*listed)[0].message, "second");
  EXPECT_EQ((*listed)[1].identifier, *revision);
  EXPECT_EQ((*listed)[1].message, "first");
}


// The revision is on the server before the flush fails: the push fails, but
// its hooks and refreshes still run, or the project would go on showing the
// server's old head and the pushed revisions as the local copy's alone.
TEST_F(ChangeServerRoad, AFlushFailingAfterThePushFailsItButStillRefreshes) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path root = dir / "undurable";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x70 + i);
  const std::string url = host.grpcs_url() + "/undurable";
  auto made = backend_create_on_server(std::string(kProductIdentity), root, url, id, {});
  ASSERT_TRUE(made) << made.error().display();
  FakeService service{root};
  service.identity = std::string(kProductIdentity);
  write_file(root / "a.txt", "pushed");
  auto revision = submit(service, {"a.txt"}, "to push");
  ASSERT_TRUE(revision) << revision.error().display();
  service.journal.clear();

  std::expected<PushOutcome, vcs::VcsError> pushed;
  {
    flush_test::FailedFlushAfter failing(root, "push");
    pushed = push_and_refresh(service, PushRequest{});
    ASSERT_TRUE(failing.failed_a_flush());
  }
  ASSERT_FALSE(pushed);
  EXPECT_EQ(service.live_guards.load(), 0);
  for (const char* step : {"after_push", "refresh_heads", "load_changes", "reload_history", "update_branches"})
    EXPECT_NE(std::find(service.journal.begin(), service.journal.end(), step), service.journal.end()) << step;

  auto cloned = backend_clone(dir / "reader", url, std::nullopt, std::string(kProductIdentity), LogScope{});
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(read_file(dir / "reader" / "a.txt"), "pushed") << "the revision reached the server";
}

// The push's upload progress reaches the operation's progress as the
// desktop's text, counting every fragment of the revision at its end.
TEST_F(ChangeServerRoad, APushShowsItsUploadProgress) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path root = dir / "uploading";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x60 + i);
  auto made = backend_create_on_server(std::string(kProductIdentity), root, host.grpcs_url() + "/uploading", id, {});
  ASSERT_TRUE(made) << made.error().display();
  FakeService service{root};
  service.identity = std::string(kProductIdentity);
  write_file(root / "a.txt", std::string(4096, 'u'));
  auto revision = submit(service, {"a.txt"}, "upload");
  ASSERT_TRUE(revision) << revision.error().display();

  asio::io_context io;
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  PushRequest request;
  request.log_scope.progress = channel.sender;
  auto pushed = push_and_refresh(service, request);
  ASSERT_TRUE(pushed) << pushed.error().display();
  std::vector<std::string> uploading;
  while (auto update = channel.receiver.try_receive())
    if (const auto* m = std::get_if<vcs::progress_updates::Message>(&*update))
      if (m->text.starts_with("Uploading ")) uploading.push_back(m->text);
  ASSERT_FALSE(uploading.empty()) << "no upload progress reached the operation";
  const std::string& last = uploading.back();
  const auto of = last.find(" of ");
  ASSERT_NE(of, std::string::npos) << last;
  const std::string done = last.substr(10, of - 10);
  EXPECT_NE(done, "0") << last;
  EXPECT_EQ(last.substr(of + 4, done.size() + 10), done + " fragments") << last;
}

// A push cancelled at each event of its engine call in turn, from the first
// until one run meets no cancel: either the revision did not reach the
// server and the push answers `Cancelled`, or it did and the push answers
// with it, as the next push (which finds nothing more to send) shows.
TEST_F(ChangeServerRoad, APushCancelledAtEachOfItsEventsTellsWhetherTheRevisionWentUp) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  int cancelled_runs = 0, carried_runs = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 400) << "the push never ran without meeting the cancel";
    const fs::path root = dir / ("cancel-" + std::to_string(k));
    std::array<std::uint8_t, 16> id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x20 + i);
    id[0] = static_cast<std::uint8_t>(k);
    id[1] = static_cast<std::uint8_t>(k >> 8);
    auto made = backend_create_on_server(std::string(kProductIdentity), root,
                                         host.grpcs_url() + "/cancel-" + std::to_string(k), id, {});
    ASSERT_TRUE(made) << made.error().display();
    FakeService service{root};
    service.identity = std::string(kProductIdentity);
    write_file(root / "a.txt", std::string(4096, 'c'));
    auto revision = submit(service, {"a.txt"}, "to push");
    ASSERT_TRUE(revision) << revision.error().display();

    PushRequest request;
    int seen = 0;
    bool met = false;
    install_engine_call_event_hook([&](std::string_view name, const client::VosselEvent&) {
      if (name != "push" || ++seen != k) return;
      request.log_scope.cancel.cancel();
      met = true;
    });
    auto pushed = push_and_refresh(service, request);
    install_engine_call_event_hook({});
    EXPECT_EQ(service.live_guards.load(), 0);
    const std::vector<std::string> journal = service.journal;
    auto again = push_and_refresh(service, PushRequest{});
    ASSERT_TRUE(again) << again.error().display();
    if (!met) {
      ASSERT_TRUE(pushed) << pushed.error().display();
      EXPECT_TRUE(again->pushed.empty());
      break;
    }
    if (pushed) {
      ++carried_runs;
      ASSERT_FALSE(pushed->pushed.empty());
      EXPECT_EQ(pushed->pushed.back().id, *revision);
      EXPECT_TRUE(again->pushed.empty()) << "answered pushed, but the revision was not on the server";
      EXPECT_NE(std::find(journal.begin(), journal.end(), "update_branches"), journal.end())
          << "the branch list was not reloaded after the push";
    } else {
      ++cancelled_runs;
      EXPECT_TRUE(pushed.error().is<vcs::vcs_errors::Cancelled>()) << pushed.error().display();
      ASSERT_FALSE(again->pushed.empty()) << "answered Cancelled after the revision went up";
      EXPECT_EQ(again->pushed.back().id, *revision);
    }
  }
  EXPECT_GT(cancelled_runs, 0) << "no cancel reached the push before its upload";
  EXPECT_GT(carried_runs, 0) << "no cancel came after the push had begun its upload";
}

// Every path below `folder`, "<none>" when it is gone.
std::string listing(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return "<none>";
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.insert(it->path().lexically_relative(folder).string());
  std::string out = "[";
  for (const auto& path : paths) out += " " + path;
  return out + " ]";
}

// Every file of a working copy outside its repository folder, with its bytes.
std::map<std::string, std::string> working_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".vossel") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[it->path().lexically_relative(root).generic_string()] = read_file(it->path());
  }
  return files;
}

// A clone cancelled at each event of its engine call in turn, from the first
// until one run meets no cancel, into a folder that is missing (with its
// parent), empty, or holding a file of its own: either the clone answers
// `Cancelled`, the folder is as it was and the same clone into it can be
// started again, or the engine completed the clone and it answers with its
// success and a whole copy that takes a change and pushes it.
TEST_F(ChangeServerRoad, ACloneCancelledAtEachOfItsEventsLeavesTheTargetAsFoundOrWhole) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const std::string identity(kProductIdentity);
  const fs::path origin = dir / "origin";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x70 + i);
  const std::string url = host.grpcs_url() + "/cloned";
  auto made = backend_create_on_server(identity, origin, url, id, {});
  ASSERT_TRUE(made) << made.error().display();
  FakeService origin_service{origin};
  origin_service.identity = identity;
  write_file(origin / "a.txt", "one");
  fs::create_directories(origin / "art");
  write_file(origin / "art" / "b.txt", "two");
  auto first = submit(origin_service, {"a.txt", "art/b.txt"}, "first");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(push_and_refresh(origin_service, PushRequest{}));
  // The server's latest and its a.txt; a carried clone's push moves both.
  std::string latest = *first, a_text = "one";

  // The server's files byte for byte and its latest revision, readable
  // through a whole store; of the folder's own files only `own` stand beside
  // them, untouched, and nothing else.
  const auto expect_whole_copy = [&](const fs::path& target, const std::set<std::string>& own, const char* how) {
    SCOPED_TRACE(how);
    std::map<std::string, std::string> expected{{"a.txt", a_text}, {"art/b.txt", "two"}};
    for (const auto& path : own) expected[path] = "mine";
    EXPECT_EQ(working_files(target), expected);
    auto status = backend_status(BackendReadContext{target, identity, LogScope{}}, true);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->revision, latest);
    EXPECT_EQ(status->sync_relation, SyncRelation::Synchronized);
    std::set<std::string> changed;
    for (const auto& entry : status->entries) changed.insert(entry.path);
    EXPECT_EQ(changed, own);
  };

  struct Target {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // makes the folder below `at`, gives the target
    std::set<std::string> own;                       // files of the folder's own, not the clone's
  };
  const Target targets[] = {
      {"missing, with its parent", [](const fs::path& at) { return at / "parent" / "target"; }, {}},
      {"empty",
       [](const fs::path& at) {
         fs::create_directories(at / "target");
         return at / "target";
       },
       {}},
      {"holding a file of its own",
       [](const fs::path& at) {
         fs::create_directories(at / "target");
         write_file(at / "target" / "notes.txt", "mine");
         return at / "target";
       },
       {"notes.txt"}},
  };
  int number = 0;
  for (const Target& kind : targets) {
    SCOPED_TRACE(kind.name);
    int cancelled_runs = 0, carried_runs = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(k);
      ASSERT_LT(k, 60) << "the clone never ran without meeting the cancel";
      const fs::path at = dir / ("case-" + std::to_string(++number));
      fs::create_directories(at);
      const fs::path target = kind.prepare(at);
      const std::string before = listing(at);

      const LogScope scope{vcs::CancellationToken(), std::nullopt};
      int seen = 0;
      bool met = false;
      install_engine_call_event_hook([&](std::string_view name, const client::VosselEvent&) {
        if (name != "clone" || ++seen != k) return;
        scope.cancel.cancel();
        met = true;
      });
      auto cloned = backend_clone(target, url, std::nullopt, identity, scope);
      install_engine_call_event_hook({});
      if (!met) {
        ASSERT_TRUE(cloned) << cloned.error().display();
        expect_whole_copy(target, kind.own, "met no cancel");
        break;
      }
      if (cloned) {
        ++carried_runs;
        expect_whole_copy(target, kind.own, "completed in spite of the cancel");
        if (carried_runs > 1) continue;
        FakeService service{target};
        service.identity = identity;
        a_text = "changed in " + std::to_string(number);
        write_file(target / "a.txt", a_text);
        auto changed = submit(service, {"a.txt"}, "from a clone that was cancelled late");
        ASSERT_TRUE(changed) << changed.error().display();
        auto pushed = push_and_refresh(service, PushRequest{});
        ASSERT_TRUE(pushed) << pushed.error().display();
        ASSERT_FALSE(pushed->pushed.empty());
        EXPECT_EQ(pushed->pushed.back().id, *changed);
        latest = *changed;
        continue;
      }
      ++cancelled_runs;
      EXPECT_TRUE(cloned.error().is<vcs::vcs_errors::Cancelled>()) << cloned.error().display();
      EXPECT_EQ(listing(at), before) << "a cancelled clone left what it made";
      auto again = backend_clone(target, url, std::nullopt, identity, LogScope{});
      ASSERT_TRUE(again) << again.error().display();
      expect_whole_copy(target, kind.own, "started again");
    }
    EXPECT_GT(cancelled_runs, 0) << "no cancel came before the clone was complete";
    EXPECT_GT(carried_runs, 0) << "no cancel came after the engine had completed the clone";
  }
}

// A clone that fails part way, on a file of the folder's own that differs
// from the server's, takes away what it made and keeps that file: once the
// person has moved the file aside, the same clone goes through.
TEST_F(ChangeServerRoad, AFailedCloneLeavesTheTargetAsFoundSoTheCloneCanRunAgain) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const std::string identity(kProductIdentity);
  const fs::path origin = dir / "origin";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x90 + i);
  const std::string url = host.grpcs_url() + "/refused";
  auto made = backend_create_on_server(identity, origin, url, id, {});
  ASSERT_TRUE(made) << made.error().display();
  FakeService origin_service{origin};
  origin_service.identity = identity;
  write_file(origin / "a.txt", "theirs");
  fs::create_directories(origin / "art");
  write_file(origin / "art" / "b.txt", "two");
  ASSERT_TRUE(submit(origin_service, {"a.txt", "art/b.txt"}, "first"));
  ASSERT_TRUE(push_and_refresh(origin_service, PushRequest{}));

  const fs::path target = dir / "target";
  fs::create_directories(target);
  write_file(target / "a.txt", "mine, and longer than theirs");
  const std::string before = listing(target);
  auto refused = backend_clone(target, url, std::nullopt, identity, LogScope{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::CommandFailed>()) << refused.error().display();
  EXPECT_EQ(listing(target), before);
  EXPECT_EQ(read_file(target / "a.txt"), "mine, and longer than theirs");

  fs::rename(target / "a.txt", dir / "a.txt");
  auto cloned = backend_clone(target, url, std::nullopt, identity, LogScope{});
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(read_file(target / "a.txt"), "theirs");
  EXPECT_EQ(read_file(target / "art" / "b.txt"), "two");
}

// Another program writes files into the folder while a clone into it runs,
// one of them into a folder of the cloned tree; the clone then fails on a
// file of the folder's own, or is cancelled. What the clone made goes, and
// the other program's files stay beside the folder's own files, all byte for
// byte; the folders they are in stay for them.
TEST_F(ChangeServerRoad, AFailedCloneKeepsWhatAnotherProgramWroteIntoTheFolderMeanwhile) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const std::string identity(kProductIdentity);
  const fs::path origin = dir / "origin";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xb0 + i);
  const std::string url = host.grpcs_url() + "/meanwhile";
  auto made = backend_create_on_server(identity, origin, url, id, {});
  ASSERT_TRUE(made) << made.error().display();
  FakeService origin_service{origin};
  origin_service.identity = identity;
  write_file(origin / "a.txt", "theirs");
  fs::create_directories(origin / "art");
  write_file(origin / "art" / "b.txt", "two");
  ASSERT_TRUE(submit(origin_service, {"a.txt", "art/b.txt"}, "first"));
  ASSERT_TRUE(push_and_refresh(origin_service, PushRequest{}));

  struct Row {
    const char* name;
    bool missing;                             // the clone makes the folder (with its parent)
    std::map<std::string, std::string> own;  // the folder's files before the clone
    bool cancel;                              // at the clone's first event
  };
  const Row rows[] = {
      {"failing on a file of its own", false,
       {{"a.txt", "mine, and longer than theirs"}, {"notes.txt", "mine"}}, false},
      {"cancelled", false, {{"notes.txt", "mine"}}, true},
      {"missing, cancelled", true, {}, true},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = dir / ("meanwhile-" + std::to_string(++number)) / "target";
    if (!row.missing) fs::create_directories(target);
    for (const auto& [name, text] : row.own) write_file(target / name, text);
    const std::string before = listing(target);
    const LogScope scope{vcs::CancellationToken(), std::nullopt};
    bool written = false;
    install_engine_call_event_hook([&](std::string_view name, const client::VosselEvent&) {
      if (name != "clone" || written) return;
      written = true;
      write_file(target / "synced.txt", "written meanwhile");
      fs::create_directories(target / "art");
      write_file(target / "art" / "synced.txt", "written meanwhile");
      if (row.cancel) scope.cancel.cancel();
    });
    auto cloned = backend_clone(target, url, std::nullopt, identity, scope);
    install_engine_call_event_hook({});
    ASSERT_TRUE(written) << "the clone sent no event";
    std::map<std::string, std::string> expected = row.own;
    expected["synced.txt"] = "written meanwhile";
    expected["art/synced.txt"] = "written meanwhile";
    if (cloned) {
      // The engine completed the clone in spite of the cancel.
      expected["a.txt"] = "theirs";
      expected["art/b.txt"] = "two";
      EXPECT_EQ(working_files(target), expected);
      continue;
    }
    EXPECT_EQ(working_files(target), expected);
    fs::remove(target / "synced.txt");
    fs::remove(target / "art" / "synced.txt");
    EXPECT_TRUE(fs::remove(target / "art")) << "the clone's files were left beside the other program's";
    EXPECT_EQ(listing(target), row.missing ? "[ ]" : before) << "the failed clone left what it made";
  }
}

// Many revisions made in one working copy reach the other by a sync: the
// project's history and the file's history list each once, newest first,
// and an old version whose content the second copy never held is fetched
// whole for a restore.
TEST_F(ChangeServerRoad, RevisionsSyncedFromTheOtherCopyAreListedOnceAndTheirOldContentIsFetched) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path first = dir / "first";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x60 + i);
  const std::string url = host.grpcs_url() + "/project";
  auto made = backend_create_on_server(std::string(kProductIdentity), first, url, id, {});
  ASSERT_TRUE(made) << made.error().display();
  FakeService first_service{first};
  first_service.identity = std::string(kProductIdentity);
  write_file(first / "a.txt", "version 0");
  auto base = submit(first_service, {"a.txt"}, "m0");
  ASSERT_TRUE(base) << base.error().display();
  ASSERT_TRUE(push_and_refresh(first_service, PushRequest{}));

  const fs::path second = dir / "second";
  auto cloned = backend_clone(second, url, std::nullopt, std::string(kProductIdentity), LogScope{});
  ASSERT_TRUE(cloned) << cloned.error().display();

  // Each version is bigger than one chunk, so a partial fetch shows.
  auto body = [](int n) { return "version " + std::to_string(n) + "\n" + std::string(300000 + n * 7919, 'a' + n); };
  std::vector<std::string> made_revisions{*base};
  for (int n = 1; n <= 6; ++n) {
    write_file(first / "a.txt", body(n));
    auto revision = submit(first_service, {"a.txt"}, "m" + std::to_string(n));
    ASSERT_TRUE(revision) << revision.error().display();
    made_revisions.push_back(*revision);
    if (n % 2 == 0) {
      ASSERT_TRUE(push_and_refresh(first_service, PushRequest{}));
    }
  }

  const BackendReadContext reading{second, std::string(kProductIdentity), LogScope{}};
  auto synced = backend_sync(ChangeOpContext{second, std::string(kProductIdentity), LogScope{}}, SyncInput{});
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(read_file(second / "a.txt"), body(6));

  HistoryRequest history;
  history.context = reading;
  auto listed = backend_history(history);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> ids, messages;
  for (const HistoryEntry& e : *listed) {
    ids.push_back(e.identifier);
    messages.push_back(e.message);
  }
  std::vector<std::string> newest_first(made_revisions.rbegin(), made_revisions.rend());
  ASSERT_GE(ids.size(), newest_first.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(newest_first.size())),
            newest_first);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a revision listed twice";
  EXPECT_EQ(messages.front(), "m6");

  auto walked = walk_file_history(reading, "a.txt", std::nullopt);
  ASSERT_TRUE(walked) << walked.error().display();
  std::vector<std::string> file_ids;
  for (const FileHistoryEntry& e : walked->entries) file_ids.push_back(e.identifier);
  EXPECT_EQ(file_ids, newest_first);

  BackendQueries queries;
  queries.local_head = [](const fs::path&, const std::string&, const std::string& r, const LogScope&)
      -> std::expected<std::string, vcs::VcsError> { return r; };
  struct Row {
    std::size_t index;
    std::string text;
  };
  for (const Row& row : {Row{1, body(1)}, Row{3, body(3)}, Row{0, "version 0"}}) {
    const fs::path out = dir / ("restored-" + std::to_string(row.index));
    auto written = backend_file_write(queries, second, std::string(kProductIdentity), made_revisions[row.index],
                                      "a.txt", out.string(), LogScope{});
    ASSERT_TRUE(written) << row.index << ": " << written.error().display();
    EXPECT_EQ(read_file(out), row.text) << row.index;
  }
  EXPECT_EQ(read_file(second / "a.txt"), body(6)) << "writing a version elsewhere changed the working file";

  // Marked local-only, the call keeps off the server and says the content is missing.
  {
    LocalOnlyOverrideScope local(true);
    auto offline = backend_file_write(queries, second, std::string(kProductIdentity), made_revisions[5], "a.txt",
                                      (dir / "restored-local").string(), LogScope{});
    ASSERT_FALSE(offline);
    EXPECT_NE(offline.error().display().find("Address not found"), std::string::npos) << offline.error().display();
  }

  // Putting the working file back to an older version reads the same content.
  auto reset = backend_file_reset(second, std::string(kProductIdentity), {"a.txt"}, made_revisions[2], LogScope{});
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_EQ(read_file(second / "a.txt"), body(2));
}

}  // namespace
}  // namespace tw2::vossel::change_test
