// A push of a project on the loopback server hands every hook of the project
// its after-push step with the project folder and the pushed revisions; a
// failing hook is a warning, the next hook still runs and the push succeeds.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support_log_records.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/project_opener.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tw2::vossel_service::test {
namespace {

namespace fs = std::filesystem;
using vossel::support_test::SupportLogScope;

// Keeps whole contexts, so that the test can compare the folder and the revisions. The commit
// steps succeed without a record, which leaves only pushes in the calls.
class PushRecordingHook final : public vossel::CommitHook {
 public:
  explicit PushRecordingHook(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  std::expected<void, vcs::VcsError> before_commit(const vossel::CommitHookContext&) override { return {}; }
  std::expected<void, std::string> after_commit(const vossel::CommitHookContext&, const std::string&,
                                                const std::vector<std::string>&) override {
    return {};
  }
  std::expected<void, std::string> after_push(const vossel::PushHookContext& context) override {
    // The call is recorded before the failure is returned, so a failing hook also shows that it
    // ran.
    std::lock_guard lock(mutex);
    calls.push_back(context);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::mutex mutex;
  std::vector<vossel::PushHookContext> calls;  // guarded by mutex

 private:
  std::optional<std::string> failure_;
};

// Members are destroyed in reverse order, so the host process is gone before the folder it was
// given is removed. The same rule keeps the project's folder until after the destructor body has
// run.
struct AfterPushHooks : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, host_folder.path()};
  SupportLogScope logs;

  AfterPushHooks() {
    // Points the global folder into the test's own directory, away from that of the user running
    // the test.
    env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string());
    ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
  }
  // Storage handles are closed while the temporary folders still exist. The extra certificate file
  // was set through a free function and not on an object of the test, so it is reset here lest the
  // next test inherit it.
  ~AfterPushHooks() override {
    ::vossel::client::storage::close_all_storage_handles();
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }

  static OpenedVosselService open_project(const fs::path& root) {
    VosselServiceOpening opening;
    opening.root = root;
    opening.environment = new_engine_globals_with_product();
    asio::io_context io;
    // Spawning only queues the coroutine; io.run() does the work on this thread and returns when
    // it is finished. Calling get() first would wait for ever, as no other thread runs the
    // context.
    auto f = asio::co_spawn(io, open_vossel_service(std::move(opening)), asio::use_future);
    io.run();
    auto opened = f.get();
    // Throws because gtest's ASSERT macros need a function returning void; the test framework
    // reports the exception as a failure.
    if (!opened) throw std::runtime_error("the project did not open: " + opened.error());
    return std::move(*opened);
  }
};

TEST_F(AfterPushHooks, EachHookGetsTheProjectAndThePushedRevisionsAndAFailureIsAWarning) {
  ASSERT_TRUE(logs.installed());
  if (vossel::is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path root = dir / "project";
  std::array<std::uint8_t, 16> id{};
  // Fills the id with 0x40, 0x41 and so on up to 0x4f: the same in every run, and not all zero.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x40 + i);
  auto made = vossel::backend_create_on_server(std::string(vossel::kProductIdentity), root, host.grpcs_url() + "/hooks",
                                               id, {});
  ASSERT_TRUE(made) << made.error().display();
  auto project = open_project(root);
  VosselService& service = *project.service;
  auto failing = std::make_shared<PushRecordingHook>("thumbnails unavailable");
  auto next = std::make_shared<PushRecordingHook>(std::nullopt);
  // The failing hook comes first, so a call seen by the next one proves that the failure did not
  // end the chain. This differs from the after-commit step, where a failing hook stops those
  // behind it.
  service.add_commit_hook(failing);
  service.add_commit_hook(next);

  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the commit reads it.
  std::ofstream(root / "a.txt", std::ios::binary) << "one";
  vossel::CommitChangesRequest request;
  request.message = "first";
  request.paths = {"a.txt"};
  auto committed = vossel::run_vossel_backend_op([&] { return vossel::vossel_backend_commit_changes(service, request); });
  ASSERT_TRUE(committed) << committed.error().display();
  auto pushed = vossel::push_and_refresh(service, vossel::PushRequest{});
  ASSERT_TRUE(pushed) << pushed.error().display();
  // Stops the test here when nothing was pushed, since back() on an empty list is undefined.
  ASSERT_FALSE(pushed->pushed.empty());
  EXPECT_EQ(pushed->pushed.back().id, *committed);

  // Both hooks must have seen the same single call, and the revisions they got are compared with
  // the complete list that the push returned, not just with its last entry.
  for (auto* hook : {failing.get(), next.get()}) {
    std::lock_guard lock(hook->mutex);
    ASSERT_EQ(hook->calls.size(), 1u) << "every hook runs once, also after a failing one";
    EXPECT_EQ(hook->calls[0].repository_root, root);
    EXPECT_EQ(hook->calls[0].pushed, pushed->pushed);
  }
  // Filtered by target and level, so that warnings from elsewhere do not disturb the count. The
  // exact list also shows that the hook that succeeded logged no warning.
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.target == "tw2_vossel_service::hooks" && r.level == logging::Level::Warn)
      warnings.push_back(r.text("message") + ": " + r.text("error"));
  EXPECT_EQ(warnings, std::vector<std::string>{"vossel after_push hook failed: thumbnails unavailable"});
}

}  // namespace
}  // namespace tw2::vossel_service::test
