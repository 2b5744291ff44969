// The QUIC server endpoint in this process, so that its threads are seen by
// the race checks: a stop with a client connection still open.

#include <gtest/gtest.h>

#include "quic_host_fixture.hpp"
#include "tw2/tools/test_ca.hpp"
#include "vossel/quic/quic_storage_service.hpp"
#include "vossel/quic/server_endpoint.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::quic {
namespace {

using vossel::testing::run_await;

// Every request is answered with an empty body, from the connection's strand.
std::unique_ptr<QuicServerEndpoint> empty_answers(const tw2::tools::TestCertificates& certs) {
  ServerEndpointOptions options;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  options.threads = 4;
  options.on_request = [](ServerStream stream, CommandHeader header, transport::Payload) {
    stream.reply(CommandHeader{0, header.command_id, header.session_id, header.cmd, false, true},
                 std::make_shared<const std::vector<std::uint8_t>>());
  };
  auto started = QuicServerEndpoint::start(std::move(options));
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return started ? std::move(*started) : nullptr;
}

// The stop closes each open connection, whose CONNECTION_CLOSE goes out on
// the endpoint's threads, and closes the socket on one of them: the close
// must not run while another thread sends on the socket.
TEST(QuicServerEndpoint, AStopWithAnOpenConnectionClosesTheSocketApartFromItsSends) {
  vossel::testing::TempDir folder;
  const auto certs = tw2::tools::write_test_certificates(folder.path(), "endpoint test CA");
  for (int round = 0; round < 8; ++round) {
    auto endpoint = empty_answers(certs);
    ASSERT_TRUE(endpoint);
    const std::string address = "vossel://127.0.0.1:" + std::to_string(endpoint->port());
    auto client = run_await(connect_quic_storage_service(testing::short_timeout_options(address)));
    ASSERT_TRUE(client) << "round " << round << ": " << client.error().display();
    endpoint->stop();
    endpoint.reset();
  }
}

}  // namespace
}  // namespace vossel::quic
