// A working copy whose remote is a "vossel-unix" address: its services are
// the ones the loopback host's environment advertises, its storage the
// machine server's storage socket that VOSSEL_UDS_SOCKET names (the host's
// socket over its own stores). What it pushes there is cloned back from the
// same address, byte for byte, also after the machine server restarted.

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "test_exit.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/clone/clone_tree.hpp"

namespace vossel::client::test {
namespace {

// The engine reads VOSSEL_UDS_SOCKET once per process, so every test names
// this one path, a link to its own host's socket: to the engine, each new
// host is the machine server come back at the same path.
const fs::path& process_socket_link() {
  static const fs::path link = [] {
    auto* folder = new vossel::testing::TempDir();  // for the process, as the path read is
    vossel::testing::at_test_exit([folder] { delete folder; });
    return *folder / "storage.sock";
  }();
  return link;
}

void link_process_socket_to(const std::string& socket) {
  std::error_code ignored;
  fs::remove(process_socket_link(), ignored);
  fs::create_symlink(socket, process_socket_link());
}

struct UnixRemote : ClientFixture {
  grpc::testing::HostFixture host;
  fs::path a = dir / "a";
  std::string unix_url;

  UnixRemote() {
    if (!host.host.uds_socket().empty()) link_process_socket_to(host.host.uds_socket());
    env.set("VOSSEL_UDS_SOCKET", process_socket_link().string());
    unix_url = "vossel-unix://127.0.0.1:" + std::to_string(host.host.grpc_port());
  }
  ~UnixRemote() override { clone::clear_storage_session_cache(); }

  VosselGlobals online(const fs::path& work) const { return globals_for(work.string(), "tester"); }

  // Creates the working copy `a` on the host and points its remote at the
  // "vossel-unix" address of the same host.
  void create_with_unix_remote() {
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
  }

  Ran push() {
    return run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); });
  }

  Ran clone_into(const fs::path& c) {
    return run([&](VosselEventCallback cb) {
      return repository::clone(online(c), repository::VosselRepositoryCloneArgs{.repository_url = unix_url + "/project"},
                               cb);
    });
  }
};

std::size_t calls_of_service(vossel::host::HostProcess& host, const std::string& service) {
  std::size_t count = 0;
  for (const auto& r : host.record())
    if (r.value("service", "") == service) ++count;
  return count;
}

TEST_F(UnixRemote, PushAndCloneGoThroughTheMachineServersStorageSocket) {
  ASSERT_NO_FATAL_FAILURE(create_with_unix_remote());
  std::string big(300'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  vossel::testing::write_file(a / "a.txt", "over the storage socket");
  vossel::testing::write_file(a / "big.txt", big);
  commit_everything(a, "first");
  host.host.clear_record();
  const Ran pushed = push();
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_GT(grpc::testing::calls_of(host.host, "put").size(), 0u) << "the fragments went over the socket";
  EXPECT_EQ(calls_of_service(host.host, "vossel.storage.v1.StorageService"), 0u);
  EXPECT_EQ(calls_of_service(host.host, "quic"), 0u);
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 1u);

  const fs::path c = dir / "c";
  const Ran cloned = clone_into(c);
  ASSERT_EQ(cloned.status, 0) << cloned.message();
  EXPECT_EQ(vossel::testing::read_file(c / "a.txt"), "over the storage socket");
  EXPECT_EQ(vossel::testing::read_file(c / "big.txt"), big);
  EXPECT_EQ(calls_of_service(host.host, "vossel.storage.v1.StorageService"), 0u);
}

// The machine server going away leaves the engine a connection to a socket
// nobody serves any more: the next push and clone connect again to the
// server that came back at the same path and addresses.
TEST_F(UnixRemote, AMachineServerRestartedAtTheSamePathIsReachedAgain) {
  ASSERT_NO_FATAL_FAILURE(create_with_unix_remote());
  vossel::testing::write_file(a / "a.txt", "before the restart");
  commit_everything(a, "first");
  const Ran first = push();
  ASSERT_EQ(first.status, 0) << first.message();

  const auto ports = host.host.ports();
  host.host.stop();
  vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, host.folder.path(), ports);
  ASSERT_EQ(again.uds_socket(), host.host.uds_socket());

  vossel::testing::write_file(a / "a.txt", "after the restart");
  commit_everything(a, "second");
  const Ran second = push();
  ASSERT_EQ(second.status, 0) << second.message();
  EXPECT_GT(grpc::testing::calls_of(again, "put").size(), 0u) << "the fragments went over the new server's socket";
  EXPECT_EQ(calls_of_service(again, "vossel.storage.v1.StorageService"), 0u);

  const fs::path c = dir / "c";
  const Ran cloned = clone_into(c);
  ASSERT_EQ(cloned.status, 0) << cloned.message();
  EXPECT_EQ(vossel::testing::read_file(c / "a.txt"), "after the restart");
}

}  // namespace
}  // namespace vossel::client::test
