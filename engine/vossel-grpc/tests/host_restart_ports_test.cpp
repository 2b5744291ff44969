// A test that restarts the loopback server on its old ports must get them
// back to itself: while it is down nothing else may take them (a server of a
// test running beside it would then share them with the restarted one and
// answer its clients in its place).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "vossel/host/host_process.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::grpc {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The errno of binding `port` as an ordinary server does (0 when it could).
int bind_errno(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  const sockaddr_in address = loopback(port);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

int connect_errno(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(HostRestartPorts, HeldPortsStayTakenWhileTheHostIsDownAndServeItsRestart) {
  vossel::testing::TempDir folder;
  std::optional<host::HostProcess> server{std::in_place, VOSSEL_HOST_PROGRAM, folder.path()};
  std::optional<host::HostProcess::Ports> ports = server->ports();
  const int taken[] = {ports->https, ports->grpc, ports->grpcs};
  server.reset();
  for (const int port : taken) {
    EXPECT_EQ(bind_errno(port), EADDRINUSE) << "port " << port << " was free while the host was down";
    EXPECT_EQ(connect_errno(port), ECONNREFUSED) << "port " << port << " answered while the host was down";
  }

  server.emplace(VOSSEL_HOST_PROGRAM, folder.path(), ports);
  EXPECT_EQ(server->grpc_port(), ports->grpc);
  for (const int port : taken) EXPECT_EQ(connect_errno(port), 0) << "the restarted host does not listen on " << port;
  EXPECT_NO_THROW(server->record());

  server.reset();
  ports.reset();
  // An ended host's ports stay taken for the rest of the process, so no
  // later host answers at an address a client already knows; nothing
  // listens there any more.
  for (const int port : taken) {
    EXPECT_EQ(bind_errno(port), EADDRINUSE) << "port " << port << " was handed back";
    EXPECT_EQ(connect_errno(port), ECONNREFUSED) << "port " << port << " still answers";
  }
}

}  // namespace
}  // namespace vossel::grpc
