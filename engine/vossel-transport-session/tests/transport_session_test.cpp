// The content store's session interface over the gRPC storage client, against
// the loopback host.

#include "vossel/transport_session/transport_session.hpp"

#include <gtest/gtest.h>

#include "vossel/grpc/channel.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::transport_session {
namespace {

using vossel::testing::run_await;

struct HostAndClient {
  vossel::testing::TempDir folder;
  vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, folder.path()};
  std::shared_ptr<transport::StorageTransport> client;
  HostAndClient() {
    grpc::set_grpc_extra_ca_file(host.ca_file());
    auto made = run_await(grpc::connect_grpc_storage_client(
        grpc::StorageClientOptions{host.grpcs_url(), "server", "storage", false, {}, true}));
    EXPECT_TRUE(made) << made.error().display();
    client = *made;
  }
  ~HostAndClient() { grpc::set_grpc_extra_ca_file({}); }
};

transport::RepositoryId repository_number(std::uint8_t n) {
  transport::RepositoryId id{};
  id[1] = n;
  return id;
}

storage::Address at(std::uint8_t n, std::uint8_t tail) {
  storage::Address a;
  a.hash.fill(n);
  a.tail[0] = tail;
  return a;
}

TEST(TransportSession, PutsGetsCopiesAndQueriesGoThroughTheTransport) {
  HostAndClient s;
  auto source = *run_await(open_transport_session(s.client, repository_number(1), "one"));
  auto target = *run_await(open_transport_session(s.client, repository_number(2), "two"));
  const std::vector<std::uint8_t> bytes(300, 0x33);
  const storage::Fragment header{0, 300, 300};
  ASSERT_TRUE(run_await(source->poll_put(session::PutRequest{at(1, 1), header, bytes})));
  auto acquired = run_await(source->acquire_session_transport());
  ASSERT_TRUE(acquired);
  auto got = run_await(acquired->transport->get(acquired->session_value, at(1, 1)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->payload, bytes);
  auto second = run_await(acquired->transport->get_second(acquired->session_value, at(1, 1)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.size_payload, 300u);

  // A server-side copy from the first repository into the second.
  session::CopyRequest copy;
  copy.hash = at(1, 1).hash;
  copy.source_partition = repository_number(1);
  copy.source_tail = at(1, 1).tail;
  copy.target_tail = at(1, 9).tail;
  ASSERT_TRUE(run_await(target->poll_copy(copy)));
  auto target_transport = run_await(target->acquire_session_transport());
  ASSERT_TRUE(target_transport);
  const std::vector<storage::Address> asked{at(1, 9), at(5, 1)};
  auto known = run_await(target_transport->transport->query(target_transport->session_value, asked));
  ASSERT_TRUE(known) << known.error().display();
  EXPECT_EQ(*known, (std::vector<std::uint8_t>{0, 2}));
  auto copied = run_await(target_transport->transport->get(target_transport->session_value, at(1, 9)));
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->payload, bytes);

  storage::Hash32 resolved{};
  resolved[0] = 7;
  ASSERT_TRUE(run_await(acquired->transport->put_resolved(acquired->session_value, at(2, 1), header, bytes, resolved)));
  auto healed = run_await(acquired->transport->verify(at(1, 1), false));
  ASSERT_TRUE(healed) << healed.error().display();
  EXPECT_FALSE(*healed);
  auto absent = run_await(acquired->transport->get(acquired->session_value, at(3, 1)));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<error_set::NotFound>()) << absent.error().display();
}

}  // namespace
}  // namespace vossel::transport_session
