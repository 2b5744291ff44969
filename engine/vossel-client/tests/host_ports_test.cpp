// The loopback host never hands a port of an ended host to a later one in
// the same process: the client keeps what it learnt of a server by its
// address (its environment, gRPC channels trusting that host's CA), and a
// later host with another CA of the same name behind the same address failed
// the handshake of a test that had nothing to do with the earlier one.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vossel/host/host_process.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::client::test {
namespace {

// errno of binding 127.0.0.1:`port` as a program asking for it would (0: the
// port was free).
int bind_error(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(HostPorts, AnEndedHostsPortsStayTakenForTheProcess) {
  vossel::testing::TempDir folder;
  int https = 0, grpc = 0, grpcs = 0;
  {
    vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
    https = host.port();
    grpc = host.grpc_port();
    grpcs = host.grpcs_port();
  }
  for (const int port : {https, grpc, grpcs}) {
    ASSERT_GT(port, 0);
    EXPECT_EQ(bind_error(port), EADDRINUSE) << "port " << port;
  }
}

}  // namespace
}  // namespace vossel::client::test
