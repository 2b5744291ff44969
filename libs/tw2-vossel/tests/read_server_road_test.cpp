// The read side against the loopback server: a repository created on the
// server, one revision pushed with the engine's push, then the server's
// branch listing and the branch list reload that merges it.

#include <gtest/gtest.h>

#include "read_fixture.hpp"
#include "support_service_hooks.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_status.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"

namespace tw2::vossel::test {
namespace {

// Keeps each branch list that the reload hands over, so the test can check both how often it was
// stored and what it held. The load number is always 0, and the number passed back is ignored.
class BranchStateService final : public support_test::SupportServiceHooks {
 public:
  std::vector<std::vector<BranchInfo>> stored;
  std::uint64_t begin_branch_load() override { return 0; }
  void update_branch_state(std::uint64_t, const std::vector<BranchInfo>& branches) override {
    stored.push_back(branches);
  }
};

// Member order matters: the host is declared after its folder, so it is destroyed first and the
// folder outlives it. The CA file is set once the host exists and cleared before the host goes
// away.
struct ServerRoad : EngineRepoFixture {
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, host_folder.path()};
  ServerRoad() { ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file()); }
  ~ServerRoad() override { ::vossel::grpc::set_grpc_extra_ca_file({}); }
};

TEST_F(ServerRoad, CreatedOnTheServerPushedAndListedFromIt) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path work = dir / "work";
  std::array<std::uint8_t, 16> id{};
  // Fills the id with the bytes 1 to 16, so a swapped, cut or zeroed id would show in the
  // comparison with read_repository_id_hex below.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  auto made = backend_create_on_server(std::string(kProductIdentity), work, host.grpcs_url() + "/project", id, {});
  ASSERT_TRUE(made) << made.error().display();
  // The later calls are given the working copy and no URL, so the remote has to be recorded there
  // by the creation.
  ASSERT_TRUE(configured_remote_url(work));
  EXPECT_EQ(read_repository_id_hex(work), std::optional<std::string>(repository_id_hex(id)));

  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  auto [pushed, events] = run([&](client::VosselEventCallback cb) {
    return client::branch::push(client::globals_for(work.string(), "tw2"), {}, cb);
  });
  ASSERT_EQ(pushed, 0);

  auto remote = backend_branch_list_remote(context_for(work));
  ASSERT_TRUE(remote) << remote.error().display();
  ASSERT_EQ(remote->size(), 1u);
  // The server's head equals the hash of the local commit, which shows that the push arrived there
  // and not merely that it returned 0.
  EXPECT_EQ(remote->front().latest, first);
  EXPECT_EQ(remote->front().kind, 1);  // the server's row
  auto local = backend_branch_list(context_for(work));
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 1u);
  // Both sides list the branch under one id, so the reload below has to give one merged row and
  // not two.
  EXPECT_EQ(local->front().id, remote->front().id);

  BranchStateService service;
  // load_branches receives no path, so the service must know the working copy before the call.
  service.root = work;
  auto reloaded = load_branches(service, context_for(work).log_scope);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  ASSERT_EQ(service.stored.size(), 1u);
  ASSERT_EQ(service.stored[0].size(), 1u);
  const BranchInfo& main_branch = service.stored[0][0];
  EXPECT_TRUE(main_branch.is_current);
  EXPECT_EQ(main_branch.head, std::optional<std::string>(first));
  // The upstream carries the branch's own name, as the server's row and the local one are the same
  // branch.
  EXPECT_EQ(main_branch.upstream, std::optional<std::string>(main_branch.name));
  EXPECT_EQ(main_branch.out_of_sync, std::optional<bool>(false));
  EXPECT_TRUE(main_branch.last_commit_date.has_value());

  // The status compares with the server's head: in step after the push, one
  // ahead after a local commit.
  auto synced = backend_status(context_for(work), false);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(synced->sync_relation, SyncRelation::Synchronized);
  // The first commit has revision number 1, the base for the distance checked below.
  EXPECT_EQ(synced->remote_revision_number, 1u);
  EXPECT_TRUE(synced->remote_answered);
  EXPECT_EQ(synced->remote_revision, first);
  write_file(work / "a.txt", "two");
  const std::string second = commit_all(work, "second");
  auto ahead = backend_status(context_for(work), false);
  ASSERT_TRUE(ahead) << ahead.error().display();
  EXPECT_EQ(ahead->sync_relation, SyncRelation::LocalAhead);
  // The second commit is not pushed: the server stays at number 1, the local head is one further,
  // and the distance is 1.
  EXPECT_EQ(ahead->distance, 1u);
  EXPECT_EQ(ahead->remote_revision_number, 1u);
  // The revision follows the local head even though the server still has the first commit.
  EXPECT_EQ(ahead->revision, second);
  EXPECT_TRUE(ahead->remote_answered);

  // A server that refuses the branch question (an expired sign-in) leaves
  // the status without the server's line.
  host.grpc_fault({{"method", "BranchGet"}, {"code", 16}, {"message", "token expired"}, {"count", 1}});
  auto refused = backend_status(context_for(work), false);
  // The refusal is no error of the status itself: the result is present, and remote_answered alone
  // tells it from the two calls above.
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_FALSE(refused->remote_answered);
}

}  // namespace
}  // namespace tw2::vossel::test
