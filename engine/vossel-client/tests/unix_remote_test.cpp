// A working copy whose remote is a "vossel-unix" address: its services are
// the ones the loopback host's environment advertises, its storage the
// machine server's storage socket that VOSSEL_UDS_SOCKET names (the host's
// socket over its own stores). What it pushes there is cloned back from the
// same address, byte for byte.

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/clone/clone_tree.hpp"

namespace vossel::client::test {
namespace {

struct UnixRemote : ClientFixture {
  grpc::testing::HostFixture host;
  fs::path a = dir / "a";
  std::string unix_url;

  // The socket path is read once per process: this is the binary's only
  // test of such a remote.
  UnixRemote() {
    env.set("VOSSEL_UDS_SOCKET", host.host.uds_socket());
    unix_url = "vossel-unix://127.0.0.1:" + std::to_string(host.host.grpc_port());
  }
  ~UnixRemote() override { clone::clear_storage_session_cache(); }

  VosselGlobals online(const fs::path& work) const { return globals_for(work.string(), "tester"); }

  std::size_t calls_of_service(const std::string& service) {
    std::size_t count = 0;
    for (const auto& r : host.host.record())
      if (r.value("service", "") == service) ++count;
    return count;
  }
};

TEST_F(UnixRemote, PushAndCloneGoThroughTheMachineServersStorageSocket) {
  ASSERT_FALSE(host.host.uds_socket().empty()) << "the host serves no storage socket";
  fs::create_directories(a);
  repository::VosselRepositoryCreateArgs args;
  args.repository_url = host.host.grpcs_url() + "/project";
  const Ran created = run([&](VosselEventCallback cb) { return repository::create(online(a), args, cb); });
  ASSERT_EQ(created.status, 0) << created.message();
  const fs::path config = a / ".vossel" / "config.toml";
  std::string text = vossel::testing::read_file(config);
  const std::string grpcs = host.host.grpcs_url();
  const auto at = text.find(grpcs);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, grpcs.size(), unix_url);
  vossel::testing::write_file(config, text);

  std::string big(300'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  vossel::testing::write_file(a / "a.txt", "over the storage socket");
  vossel::testing::write_file(a / "big.txt", big);
  commit_everything(a, "first");
  host.host.clear_record();
  const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); });
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_GT(grpc::testing::calls_of(host.host, "put").size(), 0u) << "the fragments went over the socket";
  EXPECT_EQ(calls_of_service("vossel.storage.v1.StorageService"), 0u);
  EXPECT_EQ(calls_of_service("quic"), 0u);
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 1u);

  const fs::path c = dir / "c";
  const Ran cloned = run([&](VosselEventCallback cb) {
    return repository::clone(online(c), repository::VosselRepositoryCloneArgs{.repository_url = unix_url + "/project"}, cb);
  });
  ASSERT_EQ(cloned.status, 0) << cloned.message();
  EXPECT_EQ(vossel::testing::read_file(c / "a.txt"), "over the storage socket");
  EXPECT_EQ(vossel::testing::read_file(c / "big.txt"), big);
  EXPECT_EQ(calls_of_service("vossel.storage.v1.StorageService"), 0u);
}

}  // namespace
}  // namespace vossel::client::test
