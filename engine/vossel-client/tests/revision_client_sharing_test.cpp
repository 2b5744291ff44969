// A remote's revision-service client for a repository is built once: first
// accesses that overlap all get the client the first of them built.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "remote_wiring.hpp"
#include "vossel/service_client/revision_service_client.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::client::test {
namespace {

using Access = service_client::TransportResult<std::shared_ptr<service_client::RevisionServiceClient>>;

struct RevisionClientSharing : ClientFixture {
  grpc::testing::HostFixture host;
};

TEST_F(RevisionClientSharing, OverlappingFirstAccessesGetTheSameClient) {
  // A fresh remote: the host's port is this test's own.
  auto remote = detail::remote_connection_for_url(host.host.grpcs_url());
  service_client::RepositoryId repository{};
  repository.fill(0x5A);
  auto context = std::make_shared<vossel::storage::ExecutionContext>();
  // One thread: the second access starts while the first waits on the host.
  asio::thread_pool pool(1);
  auto access = [&] {
    return asio::co_spawn(
        pool, vossel::storage::carry_detail::run_with_context<Access>(context, remote->connect_revision_service(repository)),
        asio::use_future);
  };
  auto first = access();
  auto second = access();
  Access a = first.get();
  Access b = second.get();
  pool.join();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
}  // namespace vossel::client::test
