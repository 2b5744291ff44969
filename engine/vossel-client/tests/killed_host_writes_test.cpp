// A write the loopback host answered over QUIC or its storage socket
// survives the host's sudden end: several written at once, the host killed
// after the answers, each read back from a host restarted on the same folder.
#include <signal.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>

#include "vossel/base/runtime.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/quic/tls_settings.hpp"
#include "vossel/quic/quic_storage_service.hpp"
#include "vossel/service_link/uds_storage_client.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel {
namespace {

using testing::run_await;
using Transport = std::shared_ptr<transport::StorageTransport>;

Transport connect_quic(host::HostProcess& host) {
  quic::set_quic_extra_ca_file(host.ca_file());
  quic::QuicStorageOptions options;
  options.storage_address = host.quic_url(true);
  options.partition[0] = 3;
  options.credentials.access_token = [](const storage::Id16&) -> asio::awaitable<transport::TransportResult<std::string>> {
    co_return std::string("token");
  };
  auto storage = run_await(quic::connect_quic_storage_service(std::move(options)));
  // This function returns a value, so a fatal gtest assertion cannot be used here; the exception
  // ends the test with the error's text instead.
  if (!storage) throw std::runtime_error(storage.error().display());
  return *storage;
}

Transport connect_socket(host::HostProcess& host) {
  service_link::UdsCredentials credentials;
  credentials.token = [](const transport::RepositoryId&) -> asio::awaitable<transport::TransportResult<std::string>> {
    co_return std::string("token");
  };
  auto client =
      run_await(service_link::new_uds_storage_client_at("vossel-unix://machine", host.uds_socket(), credentials));
  if (!client) throw std::runtime_error(client.error().display());
  return *client;
}

// The fill bytes keep the items apart: k = 1 gives a hash of 1s and a tail of 2s, k = 2 a hash of
// 2s and a tail of 3s.
storage::Address address_of(std::uint8_t k) {
  storage::Address a;
  a.hash.fill(k);
  a.tail.fill(static_cast<std::uint8_t>(k + 1));
  return a;
}

storage::Hash32 filled(std::uint8_t v) {
  storage::Hash32 h;
  h.fill(v);
  return h;
}

// Length and content both depend on k, so a cut or swapped payload shows in the comparison: item 1
// is 2500 bytes of 1, item 12 is 30000 bytes of 12.
transport::Payload bytes_of(std::uint8_t k) {
  return std::make_shared<const std::vector<std::uint8_t>>(2500u * k, k);
}

storage::Fragment header_of(std::uint8_t k) { return storage::Fragment{0, 2500u * k, 2500u * k}; }

struct Write {
  const char* name;
  std::function<asio::awaitable<bool>(Transport, transport::SessionId, std::uint8_t)> write;
  std::function<void(transport::StorageTransport&, transport::SessionId, std::uint8_t)> check;
};

// The arguments are taken by value because the coroutine outlives the call that creates it; its
// copy of the shared pointer keeps the client alive while the write is pending.
asio::awaitable<bool> put(Transport c, transport::SessionId s, std::uint8_t k) {
  co_return (co_await c->put(s, address_of(k), header_of(k), bytes_of(k))).has_value();
}

void check_put(transport::StorageTransport& c, transport::SessionId s, std::uint8_t k) {
  auto got = run_await(c.get(s, address_of(k)));
  ASSERT_TRUE(got) << "item " << int(k) << ": " << got.error().display();
  EXPECT_EQ(*got->payload, *bytes_of(k)) << "item " << int(k);
}

// Keys 1 to 12 get values 101 to 112, so a key handed back as its value would be noticed. The last
// argument, 7, is the one check_value loads with.
asio::awaitable<bool> store_value(Transport c, transport::SessionId s, std::uint8_t k) {
  co_return (co_await c->mutable_store(s, filled(k), filled(static_cast<std::uint8_t>(k + 100)), 7)).has_value();
}

void check_value(transport::StorageTransport& c, transport::SessionId s, std::uint8_t k) {
  // The outer result says whether the call went through, the inner one whether a value was found.
  // A write lost in the kill can show as a good call with nothing inside, hence the separate
  // message.
  auto got = run_await(c.mutable_load(s, filled(k), 7));
  ASSERT_TRUE(got) << "item " << int(k) << ": " << got.error().display();
  ASSERT_TRUE(got->has_value()) << "item " << int(k) << " lost";
  EXPECT_EQ(**got, filled(static_cast<std::uint8_t>(k + 100))) << "item " << int(k);
}

asio::awaitable<bool> put_resolved(Transport c, transport::SessionId s, std::uint8_t k) {
  co_return (co_await c->put_resolved(s, filled(k), address_of(k), header_of(k), bytes_of(k))).has_value();
}

void check_resolved(transport::StorageTransport& c, transport::SessionId s, std::uint8_t k) {
  // address_of(k).hash has the same bytes as filled(k), so the lookup uses the key the write was
  // given, and that hash is also what must come back as resolved.
  auto got = run_await(c.get_resolved(s, address_of(k).hash, address_of(k).tail, 0));
  ASSERT_TRUE(got) << "item " << int(k) << ": " << got.error().display();
  EXPECT_EQ(got->resolved, filled(k)) << "item " << int(k);
  EXPECT_EQ(*got->payload, *bytes_of(k)) << "item " << int(k);
}

TEST(KilledHost, AnsweredWritesOverQuicAndTheSocketSurvive) {
  constexpr std::uint8_t kWrites = 12;
  const transport::RepositoryId repository{3};
  struct Row {
    const char* front;
    Transport (*connect)(host::HostProcess&);
    Write write;
  };
  const std::vector<Row> table{
      {"QUIC", connect_quic, {"put", put, check_put}},
      {"QUIC", connect_quic, {"mutable_store", store_value, check_value}},
      {"socket", connect_socket, {"put", put, check_put}},
      {"socket", connect_socket, {"put_resolved", put_resolved, check_resolved}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.front) + " " + row.write.name);
    testing::TempDir folder;
    {
      host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
      auto client = row.connect(host);
      const auto session = run_await(client->open_session(repository, "corr"));
      ASSERT_TRUE(session) << session.error().display();
      auto executor = base::net_runtime_handle().executor();
      std::vector<std::future<bool>> writes;
      for (std::uint8_t k = 1; k <= kWrites; ++k)
        writes.push_back(asio::co_spawn(executor, row.write.write(client, *session, k), asio::use_future));
      // All writes were started before the first get(), so they overlap. The kill comes after all
      // twelve reported success, since a write still under way would promise nothing about the
      // restart.
      for (auto& w : writes) ASSERT_TRUE(w.get());
      // SIGKILL cannot be caught, so the host has no chance to write anything out on its way down.
      ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
      host.stop();
    }
    host::HostProcess again(VOSSEL_HOST_PROGRAM, folder.path());
    auto client = row.connect(again);
    const auto session = run_await(client->open_session(repository, "corr"));
    ASSERT_TRUE(session) << session.error().display();
    for (std::uint8_t k = 1; k <= kWrites; ++k) row.write.check(*client, *session, k);
  }
  // The CA setting made by connect_quic lives outside the clients it was made for, so it is
  // cleared after the last row.
  quic::set_quic_extra_ca_file({});
}

}  // namespace
}  // namespace vossel
