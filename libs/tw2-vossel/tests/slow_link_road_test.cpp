// The main road over a slow but working link to the loopback server: every
// service the server names, storage included, is reached through a relay
// that delays each chunk and paces the bytes. A project created there takes
// a push of a tree of a few MiB with moving progress, a clone brings the tree
// back byte for byte, and a sync of the first copy finds the clone's change.
// A push cancelled part way stops sending and leaves the server's branch as
// it was; the next push brings the rest.

#include <asio/io_context.hpp>
#include <random>
#include <set>
#include <variant>

#include "change_fixture.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_status.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/slow_link.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::SlowLink;
using ::vossel::testing::write_file;

// Bytes that no compression shrinks, so the link carries all of them.
std::string noise(std::size_t size, std::uint32_t seed) {
  // The generator is seeded, so the same size and seed give the same bytes on each run. The tests
  // give each file its own seed, so no two files share content and the bytes on the link can be
  // compared with the sum of the file sizes.
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// Member order matters. The host is started on host_folder, and link reads the host's port in its
// initialiser, so both must be declared before their users. Destruction runs backwards, which
// takes the relay down before the host it forwards to.
struct SlowLinkRoad : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, host_folder.path()};
  // Scaled down from a satellite link: the delay and the rate are such that
  // the push below takes some seconds and many round trips.
  SlowLink link{static_cast<std::uint16_t>(host.grpcs_port()),
                SlowLink::Pace{std::chrono::milliseconds(40), 1'500'000}};

  SlowLinkRoad() {
    env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string());
    ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
    // The members are initialised before this body runs, so the relay already has its port here.
    const std::string through = url();
    // Each service address the host hands out names the relay. An address left out could lead a
    // client straight to the host, and its bytes would be missing from the link's counters.
    host.grpc_environment({{"repository_url", through},
                           {"storage_url", through},
                           {"revision_url", through},
                           {"lock_url", through},
                           {"notification_url", through},
                           {"user_url", through}});
  }
  // This body runs before the members are destroyed, so the storage handles are closed while the
  // host and the temporary folders still exist. The extra CA file is set outside the fixture and
  // would otherwise carry over into the next test.
  ~SlowLinkRoad() override {
    client::storage::close_all_storage_handles();
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }

  // The port is the relay's, not the host's, so a project made or cloned under this address
  // crosses the slow link.
  std::string url() const { return "grpcs://127.0.0.1:" + std::to_string(link.port()); }

  // Commits the paths in the service's working copy and returns the new revision's id, which the
  // tests later compare with what was pushed or synced.
  std::expected<std::string, vcs::VcsError> submit(FakeService& service, std::vector<std::string> paths,
                                                   const std::string& message) {
    CommitChangesRequest request;
    request.message = message;
    request.paths = std::move(paths);
    return run_vossel_backend_op([&] { return vossel_backend_commit_changes(service, request); });
  }
};

TEST_F(SlowLinkRoad, APushCloneAndSyncOfAFewMibKeepMovingAndArrive) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path first = dir / "first";
  std::array<std::uint8_t, 16> id{};
  // The id is the sixteen bytes 0x70 to 0x7f. The cancel test counts from 0x90, so the two
  // projects never share an id.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x70 + i);
  const std::string project = url() + "/slow";
  auto made = backend_create_on_server(std::string(kProductIdentity), first, project, id, {});
  ASSERT_TRUE(made) << made.error().display();

  FakeService first_service{first};
  first_service.identity = std::string(kProductIdentity);
  // The sizes add up to 3145728 + 700000 + 300000 + 4 = 4145732 bytes, the total that both
  // directions of the link are measured against.
  const std::map<std::string, std::string> tree = {{"big.bin", noise(3u << 20, 1)},
                                                   {"art/one.bin", noise(700'000, 2)},
                                                   {"art/two.bin", noise(300'000, 3)},
                                                   {"notes.txt", "slow"}};
  std::vector<std::string> paths;
  std::size_t total = 0;
  for (const auto& [path, content] : tree) {
    fs::create_directories((first / path).parent_path());
    write_file(first / path, content);
    paths.push_back(path);
    total += content.size();
  }
  auto revision = submit(first_service, paths, "a tree over a slow link");
  ASSERT_TRUE(revision) << revision.error().display();

  asio::io_context io;
  // The io context is not run in this test. The updates are taken from the channel with
  // try_receive once the push has returned.
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  PushRequest request;
  request.log_scope.progress = channel.sender;
  // Creating the project has already used the link, so the push is measured as a difference
  // between two readings.
  const std::uint64_t up_before = link.bytes_up();
  auto pushed = push_and_refresh(first_service, request);
  ASSERT_TRUE(pushed) << pushed.error().display();
  // Calling back() on an empty vector is undefined, so this check has to end the test before the
  // next line.
  ASSERT_FALSE(pushed->pushed.empty());
  EXPECT_EQ(pushed->pushed.back().id, *revision);
  EXPECT_GE(link.bytes_up() - up_before, total) << "the content did not cross the slow link";
  // A set keeps one copy of each text. An upload that repeated the same message ten times would
  // count as 1 and fail, so two entries mean that the text changed on the way.
  std::set<std::string> uploading;
  while (auto update = channel.receiver.try_receive())
    if (const auto* m = std::get_if<vcs::progress_updates::Message>(&*update))
      if (m->text.starts_with("Uploading ")) uploading.insert(m->text);
  EXPECT_GE(uploading.size(), 2u) << "the upload's progress did not move";

  const fs::path second = dir / "second";
  const std::uint64_t down_before = link.bytes_down();
  auto cloned = backend_clone(second, project, std::nullopt, std::string(kProductIdentity), LogScope{});
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_GE(link.bytes_down() - down_before, total) << "the clone did not come over the slow link";
  // The comparison is made inside EXPECT_TRUE, so a mismatch prints the path and not megabytes of
  // binary content.
  for (const auto& [path, content] : tree) EXPECT_TRUE(read_file(second / path) == content) << path;

  FakeService second_service{second};
  second_service.identity = std::string(kProductIdentity);
  // The new content is 1048576 bytes in place of 300000 and has a seed of its own, so the old file
  // cannot pass for the new one.
  const std::string changed = noise(1u << 20, 4);
  write_file(second / "art" / "two.bin", changed);
  auto next = submit(second_service, {"art/two.bin"}, "changed over a slow link");
  ASSERT_TRUE(next) << next.error().display();
  auto pushed_back = push_and_refresh(second_service, PushRequest{});
  ASSERT_TRUE(pushed_back) << pushed_back.error().display();

  // The first copy still stands at the revision it pushed itself, so the changed file can reach it
  // only through this sync.
  auto synced = backend_sync(ChangeOpContext{first, std::string(kProductIdentity), LogScope{}}, SyncInput{});
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_TRUE(read_file(first / "art" / "two.bin") == changed);
  auto status = backend_status(BackendReadContext{first, std::string(kProductIdentity), LogScope{}}, true);
  ASSERT_TRUE(status) << status.error().display();
  // The id comes from the commit in the second copy, so equality shows that the first copy moved
  // on to it.
  EXPECT_EQ(status->revision, *next);
  EXPECT_EQ(status->sync_relation, SyncRelation::Synchronized);
}

TEST_F(SlowLinkRoad, APushCancelledPartWayStopsSendingAndTheNextOneBringsTheRest) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path first = dir / "first";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x90 + i);
  const std::string project = url() + "/cancelled";
  auto made = backend_create_on_server(std::string(kProductIdentity), first, project, id, {});
  ASSERT_TRUE(made) << made.error().display();
  FakeService service{first};
  service.identity = std::string(kProductIdentity);
  // Here the total is 3145728 + 1048576 = 4194304 bytes, so a quarter is 1048576.
  const std::map<std::string, std::string> tree = {{"big.bin", noise(3u << 20, 11)},
                                                   {"art/one.bin", noise(1u << 20, 12)}};
  std::vector<std::string> paths;
  std::size_t total = 0;
  for (const auto& [path, content] : tree) {
    fs::create_directories((first / path).parent_path());
    write_file(first / path, content);
    paths.push_back(path);
    total += content.size();
  }
  auto revision = submit(service, paths, "a tree to cancel");
  ASSERT_TRUE(revision) << revision.error().display();

  // The cancel comes once a quarter of the content has crossed; the upload's
  // progress ticks wake the hook while the bytes flow.
  asio::io_context io;
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  PushRequest request;
  request.log_scope.progress = channel.sender;
  const std::uint64_t up_before = link.bytes_up();
  // The hook captures this flag, the request and the counters by reference, so they must outlive
  // its installation. The flag is atomic, which keeps the read after the push sound even if the
  // hook runs on another thread.
  std::atomic<bool> met{false};
  install_engine_call_event_hook([&](std::string_view name, const client::VosselEvent&) {
    // Events of other calls are passed over, and met lets the cancel happen once. The hook runs
    // only when an event arrives, so the cancel may come somewhat later than the quarter mark.
    if (name != "push" || met || link.bytes_up() - up_before < total / 4) return;
    met = true;
    request.log_scope.cancel.cancel();
  });
  auto pushed = push_and_refresh(service, request);
  // The hook is removed before the first ASSERT, because a failing ASSERT returns from the test
  // and would leave a hook that refers to dead locals.
  install_engine_call_event_hook({});
  // Checked first, so that a push which finished too early is not mistaken for one that ignored
  // its cancel.
  ASSERT_TRUE(met) << "the push ended before a quarter of it crossed";
  ASSERT_FALSE(pushed) << "a push cancelled a quarter of the way answered pushed";
  EXPECT_TRUE(pushed.error().is<vcs::vcs_errors::Cancelled>()) << pushed.error().display();
  const std::uint64_t first_up = link.bytes_up() - up_before;
  EXPECT_LT(first_up, total) << "the cancelled push sent everything all the same";

  auto status = backend_status(BackendReadContext{first, std::string(kProductIdentity), LogScope{}}, true);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->revision, *revision);
  // The commit is still the local revision, and LocalAhead says that the server's branch does not
  // have it, although part of its content has crossed.
  EXPECT_EQ(status->sync_relation, SyncRelation::LocalAhead) << "the server's branch moved";

  const std::uint64_t second_before = link.bytes_up();
  auto again = push_and_refresh(service, PushRequest{});
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_FALSE(again->pushed.empty());
  EXPECT_EQ(again->pushed.back().id, *revision);
  // At least 1048576 bytes had crossed before the cancel. A push that started over would send the
  // full 4194304 again, while one that continues stays below that.
  EXPECT_LT(link.bytes_up() - second_before, total) << "the second push sent again what had arrived";

  const fs::path second = dir / "second";
  // A fresh clone has only the server to read from, so it shows that the content of both pushes
  // together is complete there.
  auto cloned = backend_clone(second, project, std::nullopt, std::string(kProductIdentity), LogScope{});
  ASSERT_TRUE(cloned) << cloned.error().display();
  for (const auto& [path, content] : tree) EXPECT_TRUE(read_file(second / path) == content) << path;
}

}  // namespace
}  // namespace tw2::vossel::change_test
