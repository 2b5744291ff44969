// Content through the storage client's stream workers, against the host's
// engine stores.

#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vossel/storage/fragment_response_check.hpp"
#include "storage_fixture.hpp"
#include "permit_pool.hpp"
#include "channel_handle.hpp"
#include "storage_streams.hpp"
#include "vossel/grpc_proto/wire_types.hpp"
#include "vossel/grpc/storage_client.hpp"
#include <grpcpp/create_channel.h>
#include <grpcpp/support/sync_stream.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>
#include <asio/experimental/awaitable_operators.hpp>

#include "vossel/base/runtime.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

using testing::address;
using testing::bytes;
using testing::header_for;
using testing::repo;
using testing::stream_client;

TEST(StorageStreams, PutThenGetReturnsTheBytes) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), "corr"));
  auto payload = bytes(1000, 0x5a);
  auto put = run_await(client->put(session, address(1), header_for(1000), payload));
  ASSERT_TRUE(put) << put.error().display();
  auto got = run_await(client->get(session, address(1)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->header.size_payload, 1000u);
  EXPECT_EQ(*got->payload, *payload);
  auto meta = run_await(client->get_metadata(session, address(1)));
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->size_content, 1000u);
  auto alternate = run_await(client->get_alternate(session, address(1)));
  ASSERT_TRUE(alternate);
  EXPECT_EQ(*alternate->payload, *payload);
  std::vector<storage::Address> asked{address(1), address(2)};
  auto known = run_await(client->query(session, asked));
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (std::vector<std::uint8_t>{0, 2}));
  auto absent = run_await(client->get(session, address(2)));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<error_set::NotFound>()) << absent.error().display();
  // One stream carried every get of the session.
  EXPECT_EQ(testing::calls_of(fixture.host, "Get").size(), 1u);
  EXPECT_EQ(testing::metadata_of(testing::calls_of(fixture.host, "Put").at(0), "x-morrane-correlation-id"), "corr");
}

// Each read writes its information line once per attempt, naming the
// address; with that level off nothing of it is written.
TEST(StorageStreams, GetAndGetMetadataWriteTheirInformationLineOnce) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  ASSERT_TRUE(run_await(client->put(session, address(4), header_for(16), bytes(16, 1))));
  const std::string shown = "04" + std::string(60, '0') + "77-10" + std::string(30, '0');
  {
    testing::LogLines lines;
    ASSERT_TRUE(run_await(client->get(session, address(4))));
    ASSERT_TRUE(run_await(client->get_metadata(session, address(4))));
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "gRPC get fragment: " + shown), 1u);
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "gRPC get_metadata fragment: " + shown), 1u);
    base::set_max_log_level(base::kLogOff);
    ASSERT_TRUE(run_await(client->get(session, address(4))));
    ASSERT_TRUE(run_await(client->get_metadata(session, address(4))));
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "gRPC get fragment: " + shown), 1u);
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "gRPC get_metadata fragment: " + shown), 1u);
  }
}

// A fragment whose content the server holds under another address is
// answered as one it can link (class 1), and a copy into its own address
// links it without the payload travelling again.
// A put the host answered survives the host's sudden end: the answer comes
// only once the store holds the fragment durably, not before its delayed
// commit. Several puts in flight at once, as a push sends them.
TEST(StorageStreams, AnsweredPutsOutliveAKilledHost) {
  vossel::testing::TempDir folder;
  constexpr std::uint8_t kPuts = 24;
  {
    vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
    set_grpc_extra_ca_file(host.ca_file());
    auto client = stream_client(host.grpcs_url());
    const auto session = *run_await(client->open_session(repo(), "corr"));
    auto executor = base::net_runtime_handle().executor();
    std::vector<std::future<bool>> puts;
    for (std::uint8_t n = 1; n <= kPuts; ++n)
      puts.push_back(asio::co_spawn(
          executor,
          [](std::shared_ptr<transport::StorageTransport> c, transport::SessionId s,
             std::uint8_t k) -> asio::awaitable<bool> {
            co_return (co_await c->put(s, address(k), header_for(4096u * k), bytes(4096u * k, k))).has_value();
          }(client, session, n),
          asio::use_future));
    for (auto& p : puts) ASSERT_TRUE(p.get());
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    host.stop();
  }
  vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, folder.path());
  set_grpc_extra_ca_file(again.ca_file());
  auto client = stream_client(again.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), "corr"));
  for (std::uint8_t n = 1; n <= kPuts; ++n) {
    auto got = run_await(client->get(session, address(n)));
    ASSERT_TRUE(got) << "put " << int(n) << ": " << got.error().display();
    EXPECT_EQ(*got->payload, *bytes(4096u * n, n)) << "put " << int(n);
  }
  set_grpc_extra_ca_file({});
}

// The other writes of the storage service are answered only once durable
// too: each written several at a time, the host killed after the answers,
// and each read back from a host restarted on the same folder.
struct DurableWrite {
  const char* name;
  // Stores what item k needs before the writes start (may be empty).
  std::function<void(transport::StorageTransport&, transport::SessionId, std::uint8_t)> prepare;
  // Writes item k (1..); true once answered as done.
  std::function<asio::awaitable<bool>(std::shared_ptr<transport::StorageTransport>, transport::SessionId, std::uint8_t)>
      write;
  // Checks item k on the restarted host.
  std::function<void(transport::StorageTransport&, transport::SessionId, std::uint8_t)> check;
};

storage::Hash32 filled(std::uint8_t v) {
  storage::Hash32 h;
  h.fill(v);
  return h;
}

storage::Address copied_to(std::uint8_t k) {
  auto target = address(k);
  target.tail.fill(static_cast<std::uint8_t>(0xa0 + k));
  return target;
}

TEST(StorageStreams, AnsweredWritesOutliveAKilledHost) {
  constexpr std::uint8_t kWrites = 12;
  const std::vector<DurableWrite> table{
      {"copy",
       // The sources, put before: a put is answered durable already.
       [](transport::StorageTransport& c, transport::SessionId s, std::uint8_t k) {
         ASSERT_TRUE(run_await(c.put(s, address(k), header_for(3000u * k), bytes(3000u * k, k))));
       },
       [](std::shared_ptr<transport::StorageTransport> c, transport::SessionId s,
          std::uint8_t k) -> asio::awaitable<bool> {
         co_return (co_await c->copy(s, repo(), address(k), copied_to(k).tail)).has_value();
       },
       [](transport::StorageTransport& c, transport::SessionId s, std::uint8_t k) {
         // A get finds the content under its source address too: the class
         // tells a copy held under its own address (0) from one to link (1).
         const std::vector<storage::Address> asked{copied_to(k)};
         auto classes = run_await(c.query(s, asked));
         ASSERT_TRUE(classes) << "copy " << int(k) << ": " << classes.error().display();
         EXPECT_EQ(*classes, std::vector<std::uint8_t>{0}) << "copy " << int(k);
         auto got = run_await(c.get(s, copied_to(k)));
         ASSERT_TRUE(got) << "copy " << int(k) << ": " << got.error().display();
         EXPECT_EQ(*got->payload, *bytes(3000u * k, k)) << "copy " << int(k);
       }},
      {"put_resolved",
       nullptr,
       [](std::shared_ptr<transport::StorageTransport> c, transport::SessionId s,
          std::uint8_t k) -> asio::awaitable<bool> {
         co_return (co_await c->put_resolved(s, filled(k), address(k), header_for(2000u * k), bytes(2000u * k, k)))
             .has_value();
       },
       [](transport::StorageTransport& c, transport::SessionId s, std::uint8_t k) {
         auto got = run_await(c.get_resolved(s, address(k).hash, address(k).tail, 0));
         ASSERT_TRUE(got) << "put_resolved " << int(k) << ": " << got.error().display();
         EXPECT_EQ(got->resolved, filled(k)) << "put_resolved " << int(k);
         EXPECT_EQ(*got->payload, *bytes(2000u * k, k)) << "put_resolved " << int(k);
       }},
      {"mutable_store",
       nullptr,
       [](std::shared_ptr<transport::StorageTransport> c, transport::SessionId s,
          std::uint8_t k) -> asio::awaitable<bool> {
         co_return (co_await c->mutable_store(s, filled(k), filled(static_cast<std::uint8_t>(k + 100)), 7)).has_value();
       },
       [](transport::StorageTransport& c, transport::SessionId s, std::uint8_t k) {
         auto got = run_await(c.mutable_load(s, filled(k), 7));
         ASSERT_TRUE(got) << "mutable_store " << int(k) << ": " << got.error().display();
         ASSERT_TRUE(got->has_value()) << "mutable_store " << int(k) << " lost";
         EXPECT_EQ(**got, filled(static_cast<std::uint8_t>(k + 100))) << "mutable_store " << int(k);
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    vossel::testing::TempDir folder;
    {
      vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
      set_grpc_extra_ca_file(host.ca_file());
      auto client = stream_client(host.grpcs_url());
      const auto session = *run_await(client->open_session(repo(), "corr"));
      if (row.prepare)
        for (std::uint8_t k = 1; k <= kWrites; ++k) row.prepare(*client, session, k);
      auto executor = base::net_runtime_handle().executor();
      std::vector<std::future<bool>> writes;
      for (std::uint8_t k = 1; k <= kWrites; ++k)
        writes.push_back(asio::co_spawn(executor, row.write(client, session, k), asio::use_future));
      for (auto& w : writes) ASSERT_TRUE(w.get());
      ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
      host.stop();
    }
    vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, folder.path());
    set_grpc_extra_ca_file(again.ca_file());
    auto client = stream_client(again.grpcs_url());
    const auto session = *run_await(client->open_session(repo(), "corr"));
    for (std::uint8_t k = 1; k <= kWrites; ++k) row.check(*client, session, k);
  }
  set_grpc_extra_ca_file({});
}

TEST(StorageStreams, ContentHeldUnderAnotherAddressIsLinkedByACopy) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  auto payload = bytes(500, 0x33);
  ASSERT_TRUE(run_await(client->put(session, address(1), header_for(500), payload)));
  storage::Address other = address(1);
  other.tail[15] ^= 0xff;
  const auto elsewhere = *run_await(client->open_session(repo(9), ""));
  std::vector<storage::Address> asked{address(1), other, address(2)};
  auto classes = run_await(client->query(session, asked));
  ASSERT_TRUE(classes) << classes.error().display();
  EXPECT_EQ(*classes, (std::vector<std::uint8_t>{0, 1, 2}));
  auto from_another_repository = run_await(client->query(elsewhere, std::vector<storage::Address>{address(1)}));
  ASSERT_TRUE(from_another_repository);
  EXPECT_EQ(*from_another_repository, std::vector<std::uint8_t>{1});

  ASSERT_TRUE(run_await(client->copy(elsewhere, repo(9), address(1), address(1).tail)));
  auto linked = run_await(client->query(elsewhere, std::vector<storage::Address>{address(1)}));
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, std::vector<std::uint8_t>{0});
  auto got = run_await(client->get(elsewhere, address(1)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got->payload, *payload);
  EXPECT_EQ(testing::calls_of(fixture.host, "Put").size(), 1u) << "one stream carried the one upload";
}

TEST(StorageStreams, ConcurrentGetsOfOneAddressShareOneItem) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  ASSERT_TRUE(run_await(client->put(session, address(4), header_for(64), bytes(64, 1))));
  // The host answers each item of this stream late, so the two gets below
  // are both queued before the first is answered.
  fixture.host.grpc_fault({{"method", "Get"}, {"item_delay_ms", 300}, {"count", 1}});
  // The first get opens the stream; the next two are queued together.
  ASSERT_TRUE(run_await(client->get(session, address(4))));
  fixture.host.clear_record();
  auto both = run_await([&]() -> asio::awaitable<std::pair<transport::Payload, transport::Payload>> {
    using namespace asio::experimental::awaitable_operators;
    auto [ra, rb] = co_await (client->get(session, address(4)) && client->get(session, address(4)));
    co_return std::pair{ra ? ra->payload : nullptr, rb ? rb->payload : nullptr};
  }());
  ASSERT_TRUE(both.first && both.second);
  EXPECT_EQ(*both.first, *both.second);
  // Queued together, they went out as one item and share one buffer.
  EXPECT_EQ(both.first, both.second);
  EXPECT_EQ(testing::calls_of(fixture.host, "Get/item").size(), 1u);
}

TEST(StorageStreams, ConcurrentPutsShareAnItemOnlyWithIdenticalBytes) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  // The stream's answers are held, so the three puts are all in flight at
  // once however the machine schedules them.
  fixture.host.grpc_fault({{"method", "Put"}, {"item_delay_ms", 300}, {"count", 1}});
  ASSERT_TRUE(run_await(client->put(session, address(8), header_for(16), bytes(16, 1))));
  fixture.host.clear_record();
  auto same = bytes(32, 3);
  auto results = run_await([&]() -> asio::awaitable<std::array<bool, 3>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = co_await (client->put(session, address(7), header_for(32), same) &&
                               client->put(session, address(7), header_for(32), bytes(32, 3)) &&
                               client->put(session, address(7), header_for(32), bytes(32, 4)));
    co_return std::array<bool, 3>{a.has_value(), b.has_value(), c.has_value()};
  }());
  EXPECT_EQ(results, (std::array<bool, 3>{true, true, true}));
  // The identical two shared one item; the third went out on its own.
  EXPECT_EQ(testing::calls_of(fixture.host, "Put/item").size(), 2u);
}

// More items in flight than the host works on at once, of different sizes,
// with writes queued behind each other on one stream: every caller gets the
// answer for its own address, and the last item queued is not left behind.
TEST(StorageStreams, ManyItemsInFlightEachGetTheirOwnAnswer) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  constexpr int kItems = 100;
  auto size_of = [](int i) { return static_cast<std::size_t>(1000 + 37 * i); };
  auto executor = base::net_runtime_handle().executor();
  std::vector<std::future<TransportResult<void>>> puts;
  for (int i = 0; i < kItems; ++i) {
    auto put = [](transport::StorageTransport* c, transport::SessionId s,
                  int n, std::size_t size) -> asio::awaitable<TransportResult<void>> {
      co_return co_await c->put(s, address(static_cast<std::uint8_t>(n)), header_for(size),
                                bytes(size, static_cast<std::uint8_t>(n)));
    };
    puts.push_back(asio::co_spawn(executor, put(client.get(), session, i, size_of(i)), asio::use_future));
  }
  for (int i = 0; i < kItems; ++i) {
    auto stored = puts[static_cast<std::size_t>(i)].get();
    EXPECT_TRUE(stored) << i << ": " << stored.error().display();
  }

  auto get = [](transport::StorageTransport* c, transport::SessionId s,
                int n) -> asio::awaitable<TransportResult<transport::FragmentWithPayload>> {
    co_return co_await c->get(s, address(static_cast<std::uint8_t>(n)));
  };
  auto metadata = [](transport::StorageTransport* c, transport::SessionId s,
                     int n) -> asio::awaitable<TransportResult<storage::Fragment>> {
    co_return co_await c->get_metadata(s, address(static_cast<std::uint8_t>(n)));
  };
  std::vector<std::future<TransportResult<transport::FragmentWithPayload>>> gets;
  std::vector<std::future<TransportResult<storage::Fragment>>> headers;
  // One address never stored, among the others: only its caller is refused.
  constexpr int kAbsent = 250;
  for (int i = 0; i < kItems; ++i) {
    gets.push_back(asio::co_spawn(executor, get(client.get(), session, i), asio::use_future));
    headers.push_back(asio::co_spawn(executor, metadata(client.get(), session, i), asio::use_future));
    if (i == kItems / 2) gets.push_back(asio::co_spawn(executor, get(client.get(), session, kAbsent), asio::use_future));
  }
  for (int i = 0, k = 0; i < kItems; ++i, ++k) {
    auto got = gets[static_cast<std::size_t>(k)].get();
    ASSERT_TRUE(got) << i << ": " << got.error().display();
    EXPECT_EQ(*got->payload, *bytes(size_of(i), static_cast<std::uint8_t>(i))) << i;
    auto header = headers[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(header) << i << ": " << header.error().display();
    EXPECT_EQ(header->size_payload, size_of(i)) << i;
    if (i == kItems / 2) {
      auto absent = gets[static_cast<std::size_t>(++k)].get();
      ASSERT_FALSE(absent);
      EXPECT_TRUE(absent.error().is<error_set::NotFound>()) << absent.error().display();
    }
  }
  // One stream of each kind carried them all.
  EXPECT_EQ(testing::calls_of(fixture.host, "Put").size(), 1u);
  EXPECT_EQ(testing::calls_of(fixture.host, "Get").size(), 1u);
  EXPECT_EQ(testing::calls_of(fixture.host, "GetMetadata").size(), 1u);
}

TEST(StorageStreams, PutRefusesAPayloadItsHeaderDoesNotDescribe) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  auto refused = run_await(client->put(session, address(5), header_for(96), bytes(95, 1)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("put: payload of 95 bytes"), std::string::npos);
  EXPECT_TRUE(testing::calls_of(fixture.host, "Put").empty());
}

TEST(StorageStreams, BrokenStreamIsReplacedAndRefusedStreamRetried) {
  testing::HostFixture fixture;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  ASSERT_TRUE(run_await(client->put(session, address(6), header_for(10), bytes(10, 2))));
  // Accepted, then dropped before answering: the worker is replaced.
  fixture.host.grpc_fault({{"method", "Get"}, {"drop_after", 0}, {"count", 1}});
  auto got = run_await(client->get(session, address(6)));
  EXPECT_TRUE(got) << got.error().display();
  EXPECT_EQ(testing::calls_of(fixture.host, "Get").size(), 2u);
  // Refused outright: the operation reconnects and tries again.
  fixture.host.grpc_fault({{"method", "GetMetadata"}, {"code", 14}, {"message", "busy"}, {"count", 1}});
  auto meta = run_await(client->get_metadata(session, address(6)));
  EXPECT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(testing::calls_of(fixture.host, "GetMetadata").size(), 2u);
  // Always dropped (a new session, so a new stream): at most 8 workers
  // per attempt, then Disconnected.
  fixture.host.clear_record();
  fixture.host.grpc_fault({{"method", "Get"}, {"drop_after", 0}, {"count", -1}});
  const auto fresh = *run_await(client->open_session(repo(), ""));
  auto lost = run_await(client->get(fresh, address(6)));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is<error_set::Disconnected>());
  EXPECT_EQ(testing::calls_of(fixture.host, "Get").size(), 24u);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// The server reads the put, then closes its side without an error; with
// response headers first or, as a busy server may, an end without them (a
// trailers-only answer): either way the stream was accepted.
TEST(StorageStreams, StreamClosedByTheServerFailsItsWaitingPutsAndIsReplaced) {
  for (const bool no_headers : {false, true}) {
    SCOPED_TRACE(no_headers ? "without headers" : "after headers");
    testing::HostFixture fixture;
    auto client = stream_client(fixture.host.grpcs_url());
    const auto session = *run_await(client->open_session(repo(), ""));
    fixture.host.grpc_fault(
        {{"method", "Put"}, {"drop_after", 0}, {"end_ok", true}, {"no_headers", no_headers}, {"count", 1}});
    testing::LogLines lines;
    auto put = run_await(client->put(session, address(7), header_for(12), bytes(12, 3)));
    ASSERT_TRUE(put) << put.error().display();
    EXPECT_EQ(testing::calls_of(fixture.host, "Put").size(), 2u);
    EXPECT_EQ(
        testing::LogLines::count(base::kLogInfo, "put stream ended with 1 request(s) outstanding: Disconnected from server"),
        1u);
    auto got = run_await(client->get(session, address(7)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got->payload, *bytes(12, 3));
  }
}

// A stream starts only on a channel that can take it. A channel that is not
// connected yet is waited for, and what was queued meanwhile goes out once
// the call is open; one that cannot connect ends the worker as a refused
// call, failing what was queued.
TEST(StorageStreams, StreamWaitsForItsChannelAndEndsWhenItCannotConnect) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpc_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  ASSERT_TRUE(run_await(client->put(session, address(3), header_for(20), bytes(20, 4))));
  using Worker = AddressStreamWorker<streams::GetTraits<false>>;
  auto fresh_worker = [&] {
    auto made = make_grpc_channel(*service_address(fixture.host.grpc_url()));
    EXPECT_TRUE(made) << made.error().display();
    auto handle = std::make_shared<SharedChannel::Handle>(SharedChannel::Handle{*made});
    EXPECT_NE(handle->channel->GetState(false), GRPC_CHANNEL_READY);
    return Worker::start(handle, [](::grpc::ClientContext& context) {
      context.AddMetadata("vossel-partition-bin", streams::raw_bytes(repo()));
    });
  };
  auto ask = [](Worker& worker) { return run_await(Worker::Slot::wait(worker.queue({address(3)}))); };

  auto waited = fresh_worker();
  auto got = ask(*waited);
  ASSERT_TRUE(got && *got) << (got ? got->error().display() : "slot closed");
  EXPECT_EQ(*(*got)->payload, *bytes(20, 4));

  fixture.host.stop();
  testing::LogLines lines;
  // The refused connection can end a worker before the request reaches it
  // (its slot then closes without a reply); a fresh worker is tried until one
  // takes the request first.
  auto refused = fresh_worker();
  auto lost = ask(*refused);
  for (int attempt = 0; !lost && attempt < 50; ++attempt) {
    refused = fresh_worker();
    lost = ask(*refused);
  }
  ASSERT_TRUE(lost);
  ASSERT_FALSE(*lost);
  EXPECT_TRUE(lost->error().is<error_set::Disconnected>()) << lost->error().display();
  EXPECT_FALSE(refused->established());
  EXPECT_TRUE(refused->ended());
  EXPECT_TRUE(testing::LogLines::has(
      base::kLogInfo, "get request failed: status: UNKNOWN, message: \"Service was not ready: the connection failed\""));
  EXPECT_TRUE(testing::LogLines::has(base::kLogInfo, "get stream ended with 1 request(s) outstanding: Disconnected from server"));
  // Ended, it takes no more requests: their slots close without a reply, and
  // the worker tells the refusal that a request queued late is answered with.
  EXPECT_FALSE(ask(*refused));
  const auto refusal = refused->refusal();
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->is<error_set::Disconnected>()) << refusal->display();
  // One that was accepted and runs has none.
  EXPECT_FALSE(waited->refusal());
}

// A stream call the server refuses ends its worker before it was ever
// established: the refusal is logged with the kind's name and its status, and
// the waiting request gets the status's mapping, unretried.
TEST(StorageStreams, RefusedStreamCallIsLoggedAndMapped) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpc_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  const auto a = address(12);
  const std::pair<const char*, std::function<TransportResult<void>()>> cases[] = {
      {"Put", [&] { return run_await(client->put(session, a, header_for(4), bytes(4, 1))); }},
      {"Copy", [&] { return run_await(client->copy(session, repo(5), a, a.tail)); }},
      {"GetResolved",
       [&]() -> TransportResult<void> {
         auto got = run_await(client->get_resolved(session, a.hash, a.tail, 0));
         if (!got) return std::unexpected(got.error());
         return {};
       }},
  };
  for (const auto& [method, operation] : cases) {
    fixture.host.clear_record();
    fixture.host.grpc_fault({{"method", method}, {"code", 7}, {"message", "denied"}, {"count", 1}});
    testing::LogLines lines;
    auto refused = operation();
    ASSERT_FALSE(refused) << method;
    EXPECT_TRUE(refused.error().is<error_set::NotAuthorized>()) << method << ": " << refused.error().display();
    EXPECT_EQ(testing::calls_of(fixture.host, method).size(), 1u) << method;
    const std::string name = std::string(method) == "Put" ? "put" : std::string(method) == "Copy" ? "copy" : "get_resolved";
    EXPECT_TRUE(testing::LogLines::has(
        base::kLogInfo, name + " request failed: status: PERMISSION_DENIED, message: \"denied\""))
        << method;
  }
}

// A stream whose head gRPC shows empty logs its response line with its first
// item, while it runs on, not when it ends; a stream refused without a head
// logs its failure instead.
TEST(StorageStreams, AStreamLogsItsResponseWhileItRuns) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::grpc");
  auto wait_for = [&](std::string_view line) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logs.contains(line) && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    return logs.contains(line);
  };
  const auto open = *run_await(client->open_session(repo(), ""));
  ASSERT_TRUE(run_await(client->put(open, address(6), header_for(4), bytes(4, 6))));
  EXPECT_TRUE(wait_for("gRPC response: Response { status: 200"));
  EXPECT_EQ(logs.count("gRPC request: Request { method: POST, uri: /vossel.storage.v1.StorageService/Put"), 1u);
  EXPECT_EQ(logs.count("gRPC response: Response { status: 200"), 1u);
  EXPECT_EQ(logs.count("gRPC failure:"), 0u);

  logs.take();
  fixture.host.grpc_fault({{"method", "Put"}, {"code", 7}, {"message", "denied"}, {"count", 1}});
  const auto refused = *run_await(client->open_session(repo(), ""));
  EXPECT_FALSE(run_await(client->put(refused, address(7), header_for(4), bytes(4, 7))));
  EXPECT_TRUE(wait_for("gRPC failure: status: PERMISSION_DENIED, message: \"denied\" ("));
  EXPECT_EQ(logs.count("gRPC response:"), 0u);
}

std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(StorageStreams, ClosedSessionsLeaveNoStreamsThreadsOrDescriptors) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  auto cycle = [&](int sessions) {
    for (int i = 0; i < sessions; ++i) {
      const auto session = *run_await(client->open_session(repo(), ""));
      ASSERT_TRUE(run_await(client->put(session, address(9), header_for(8), bytes(8, 9))));
      ASSERT_TRUE(run_await(client->get(session, address(9))));
      ASSERT_TRUE(run_await(client->close_session(session)));
    }
  };
  cycle(20);  // gRPC's own pools reach their working size
  const std::size_t fds = entries_of("/proc/self/fd");
  const std::size_t threads = entries_of("/proc/self/task");
  // 1,000 sessions at full size (VOSSEL_GRPC_SESSION_CYCLES); fewer in CI.
  const char* cycles = std::getenv("VOSSEL_GRPC_SESSION_CYCLES");
  cycle(cycles != nullptr ? std::atoi(cycles) : 200);
  EXPECT_LE(entries_of("/proc/self/fd"), fds + 2);
  EXPECT_LE(entries_of("/proc/self/task"), threads + 2);
}

// A get waiting on its stream when the session closes fails; no stream is
// opened again for the closed session to answer it.
TEST(StorageStreams, AGetWaitingWhenItsSessionClosesOpensNoNewStream) {
  testing::HostFixture fixture;
  auto client = stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repo(), ""));
  ASSERT_TRUE(run_await(client->put(session, address(5), header_for(16), bytes(16, 4))));
  fixture.host.grpc_fault({{"method", "Get"}, {"item_delay_ms", 3000}, {"count", 1}});
  fixture.host.clear_record();
  auto waiting = std::async(std::launch::async, [&] { return run_await(client->get(session, address(5))); });
  // The host has the item (and holds its answer) before the close.
  while (testing::calls_of(fixture.host, "Get/item").empty())
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
  ASSERT_TRUE(run_await(client->close_session(session)));
  auto got = waiting.get();
  EXPECT_FALSE(got);
  EXPECT_EQ(testing::calls_of(fixture.host, "Get").size(), 1u);
}

TEST(PermitPool, WaitersAreServedInOrderAndFailOnceClosed) {
  PermitPool pool(1);
  asio::io_context io;
  std::vector<int> order;
  std::optional<PermitPool::Permit> held = run_await(io, pool.acquire());
  ASSERT_TRUE(held);
  auto waiter = [&](int n) -> asio::awaitable<void> {
    auto p = co_await pool.acquire();
    order.push_back(p ? n : -n);
  };
  asio::co_spawn(io, waiter(1), asio::detached);
  asio::co_spawn(io, waiter(2), asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(order.empty());
  held.reset();  // passes to waiter 1, whose permit then passes to waiter 2
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  pool.close();
  io.restart();
  asio::co_spawn(io, waiter(3), asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(order, (std::vector<int>{1, 2, -3}));
}

TEST(FragmentChecks, HeaderRulesInOrder) {
  const std::pair<storage::Fragment, const char*> cases[] = {
      {{0, 262144, 262144}, nullptr},
      {{0, 262145, 262145}, "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{0, 100, 262145}, "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{1, 96, 10000000}, nullptr},
      {{3, 96, 10000000}, "fragment response has both fragmented and compressed flags set"},
      {{0x101, 96, 10000000}, nullptr},
      {{2, 96, 200}, nullptr},
      {{0, 0, 5}, "fragment response has size_payload == 0"},
      {{0, 300000, 100}, "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{0, 100, 50}, "fragment response size_payload exceeds size_content"},
  };
  for (const auto& [header, reason] : cases) {
    auto problem = storage::check_fragment_response(header);
    if (reason == nullptr)
      EXPECT_FALSE(problem) << *problem;
    else
      EXPECT_EQ(problem.value_or(""), reason);
  }
}

// The bytes of an encoded payload item, slice after slice.
std::string payload_item_bytes(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// The payload goes to gRPC uncopied, so the item is encoded by hand around
// it; a server parses it as the whole message protobuf would have sent.
TEST(PayloadItems, EncodeAsProtobufEncodesTheWholeMessage) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128},
                                 std::size_t{16383}, std::size_t{16384}, std::size_t{262144}}) {
    auto payload = bytes(size, 0xa7);
    streams::PutTraits::Request request{address(3), header_for(static_cast<std::uint32_t>(size)), payload};
    const auto item = streams::PutTraits::item(request);
    ::grpc::ByteBuffer put;
    bool own = false;
    ASSERT_TRUE((::grpc::SerializationTraits<streams::PutTraits::RequestItem>::Serialize(item, &put, &own).ok()));
    EXPECT_TRUE(own);
    streams::storepb::PutRequest whole = item.head;
    if (size != 0) whole.set_payload(payload->data(), payload->size());
    EXPECT_EQ(payload_item_bytes(put), whole.SerializeAsString()) << size;
    streams::storepb::PutRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(payload_item_bytes(put)));
    EXPECT_EQ(parsed.payload().size(), size);
    EXPECT_EQ(parsed.fragment().size_payload(), size);

    streams::PutResolvedTraits::Request resolved_request{7, storage::Hash32{9}, address(4),
                                                         header_for(static_cast<std::uint32_t>(size)), payload};
    const auto resolved = streams::PutResolvedTraits::item(resolved_request);
    ::grpc::ByteBuffer put_resolved;
    ASSERT_TRUE((::grpc::SerializationTraits<streams::PutResolvedTraits::RequestItem>::Serialize(resolved, &put_resolved,
                                                                                               &own)
                     .ok()));
    streams::storepb::PutResolvedRequest whole_resolved = resolved.head;
    if (size != 0) whole_resolved.set_payload(payload->data(), payload->size());
    EXPECT_EQ(payload_item_bytes(put_resolved), whole_resolved.SerializeAsString()) << size;
  }
}

// gRPC holds the payload until it has sent it, and lets it go after.
TEST(PayloadItems, EncodedItemHoldsThePayloadUntilReleased) {
  auto payload = bytes(1000, 0x11);
  std::weak_ptr<const std::vector<std::uint8_t>> watched = payload;
  {
    ::grpc::ByteBuffer put;
    {
      const auto item = streams::PutTraits::item({address(5), header_for(1000), std::move(payload)});
      bool own = false;
      ASSERT_TRUE((::grpc::SerializationTraits<streams::PutTraits::RequestItem>::Serialize(item, &put, &own).ok()));
    }
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(payload_item_bytes(put).substr(payload_item_bytes(put).size() - 1000), std::string(1000, '\x11'));
  }
  EXPECT_TRUE(watched.expired());
}

// Raw protobuf pieces for the fetched-item cases.
std::string fetched_varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string fetched_field(std::uint32_t field, const std::string& bytes) {
  return fetched_varint((static_cast<std::uint64_t>(field) << 3) | 2) + fetched_varint(bytes.size()) + bytes;
}

// A fetched item is read by hand (the payload copied once, straight out of
// gRPC's slices); whatever the bytes, it reads as protobuf reads the whole
// message, and it fails where protobuf fails or where a field of the message
// came in another wire type than its own (which protobuf keeps as unknown).
TEST(FetchedItems, ReadAsProtobufReadsTheWholeMessage) {
  streams::storepb::GetResponse base;
  base.mutable_address()->set_hash(std::string(32, '\x21'));
  base.mutable_address()->set_context(std::string(16, '\x43'));
  base.mutable_fragment()->set_flags(2);
  base.mutable_fragment()->set_size_payload(262144);
  base.mutable_fragment()->set_size_content(300000);
  std::string big(262144, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  base.set_payload(big);
  const std::string ordinary = base.SerializeAsString();
  streams::storepb::GetResponse failed;
  failed.mutable_address()->set_hash(std::string(32, '\x01'));
  failed.mutable_status()->set_code(5);
  failed.mutable_status()->set_message("absent");
  const std::string other_hash = fetched_field(1, fetched_field(1, std::string(32, '\x77')));
  const std::string unknown = fetched_varint(9 << 3) + fetched_varint(300) + fetched_varint((10 << 3) | 1) +
                              std::string(8, '\x05') + fetched_varint((11 << 3) | 5) + std::string(4, '\x06') +
                              fetched_field(12, "kept");
  const std::string group = fetched_varint((13 << 3) | 3) + fetched_varint(14 << 3) + fetched_varint(1) +
                            fetched_varint((13 << 3) | 4);
  struct Case {
    const char* name;
    std::string bytes;
    bool by_hand;  // read by hand, not left to protobuf
    bool valid;
  };
  const Case cases[] = {
      {"ordinary", ordinary, true, true},
      {"status only", failed.SerializeAsString(), true, true},
      {"empty", "", true, true},
      {"payload twice, address merged", ordinary + fetched_field(3, "second") + other_hash, true, true},
      {"unknown fields around", unknown + ordinary + unknown, true, true},
      {"group among unknown fields", group + ordinary, false, true},
      {"payload longer than the message", ordinary.substr(0, ordinary.size() - 1), false, false},
      {"field number 0", fetched_field(0, "x") + ordinary, false, false},
      {"status text not UTF-8", ordinary + fetched_field(4, fetched_field(2, "\xff\xfe")), false, false},
      {"varint past the end", ordinary + "\x80", false, false},
      {"payload as a varint", ordinary + fetched_varint(3 << 3) + fetched_varint(1), false, false},
      {"address as a varint", fetched_varint(1 << 3) + fetched_varint(7) + ordinary, false, false},
      {"fragment flags as bytes", ordinary + fetched_field(2, fetched_field(1, "x")), false, false},
  };
  for (const auto& c : cases) {
    streams::storepb::GetResponse expected;
    ASSERT_EQ(expected.ParseFromString(c.bytes) && grpc_proto::declared_fields_kept_their_wire_types(expected),
              c.valid)
        << c.name;
    const std::string expected_payload = expected.payload();
    expected.clear_payload();
    // Cut everywhere that matters: single bytes up front, then pieces that
    // split varints, the payload's start and its middle.
    std::vector<std::span<const std::uint8_t>> pieces;
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    std::size_t at = 0;
    for (const std::size_t size : {1, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 1000, 65536}) {
      const std::size_t n = std::min(size, c.bytes.size() - at);
      pieces.emplace_back(data + at, n);
      at += n;
    }
    pieces.emplace_back(data + at, c.bytes.size() - at);

    streams::storepb::GetResponse head;
    transport::Payload payload;
    EXPECT_EQ(streams::decode_fetched_item(pieces, head, 3, payload), c.by_hand) << c.name;
    if (c.by_hand) {
      EXPECT_EQ(head.SerializeAsString(), expected.SerializeAsString()) << c.name;
      EXPECT_EQ(payload ? std::string(payload->begin(), payload->end()) : std::string(), expected_payload) << c.name;
    }

    std::vector<::grpc::Slice> slices;
    for (const auto& p : pieces) slices.emplace_back(p.data(), p.size());
    ::grpc::ByteBuffer buffer(slices.data(), slices.size());
    streams::GetTraits<false>::ResponseItem item;
    const auto status = ::grpc::SerializationTraits<streams::GetTraits<false>::ResponseItem>::Deserialize(&buffer, &item);
    EXPECT_EQ(status.ok(), c.valid) << c.name;
    EXPECT_EQ(buffer.Length(), 0u) << c.name;
    if (!c.valid) continue;
    storage::Address address;
    EXPECT_EQ(streams::GetTraits<false>::response_address(item, address), expected.has_address()) << c.name;
    auto reply = streams::GetTraits<false>::reply_of(item);
    if (expected.has_status() && expected.status().code() != 0) {
      EXPECT_FALSE(reply) << c.name;
    } else if (expected.has_fragment()) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->header.size_content, expected.fragment().size_content()) << c.name;
      EXPECT_EQ(std::string(reply->payload->begin(), reply->payload->end()), expected_payload) << c.name;
    }
  }
}


// Every message of a repeated field is looked at, not only the first.
TEST(FetchedItems, AFieldInAnotherWireTypeFailsInAnyElementOfARepeatedField) {
  const std::string good = fetched_field(1, fetched_field(1, std::string(32, '\x01')));
  const std::string bad = fetched_field(1, fetched_varint(1 << 3) + fetched_varint(1));
  const std::string unknown_number = fetched_field(1, fetched_varint(7 << 3) + fetched_varint(1));
  for (const auto& [bytes, kept] : {std::pair{good + good, true}, std::pair{good + bad, false},
                                    std::pair{bad + good, false}, std::pair{good + unknown_number, true}}) {
    streams::storepb::QueryRequest query;
    ASSERT_TRUE(query.ParseFromString(bytes));
    EXPECT_EQ(query.addresses_size(), 2);
    EXPECT_EQ(grpc_proto::declared_fields_kept_their_wire_types(query), kept);
  }
}

// The host reads put items by hand as well: whatever the bytes of an item, it
// stores the payload protobuf would read from them, also from items that the
// hand reading leaves to protobuf, and it refuses a payload that its header
// does not describe.
TEST(PutItems, HostStoresThePayloadProtobufReadsFromTheItem) {
  testing::HostFixture fixture;
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(fixture.host.grpc_port()),
                                       ::grpc::InsecureChannelCredentials());
  ::grpc::ClientContext context;
  const auto repository = repo();
  context.AddMetadata("vossel-partition-bin", std::string(reinterpret_cast<const char*>(repository.data()), 16));
  const ::grpc::internal::RpcMethod method("/vossel.storage.v1.StorageService/Put",
                                          ::grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, streams::storepb::PutResponse>> stream(
      ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, streams::storepb::PutResponse>::Create(
          channel.get(), method, &context));

  // The item's fields before its payload: the address and a header of `size` bytes.
  auto head = [](std::uint8_t first, std::size_t size) {
    streams::storepb::PutRequest request;
    streams::to_wire(request.mutable_address(), address(first));
    request.mutable_fragment()->set_size_payload(static_cast<std::uint32_t>(size));
    request.mutable_fragment()->set_size_content(size);
    return request.SerializeAsString();
  };
  std::string big(262144, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11 + 5);
  const std::string unknown = fetched_varint(9 << 3) + fetched_varint(300) + fetched_varint((10 << 3) | 1) +
                              std::string(8, '\x05') + fetched_field(12, "kept");
  const std::string group = fetched_varint((13 << 3) | 3) + fetched_varint(14 << 3) + fetched_varint(1) +
                            fetched_varint((13 << 3) | 4);
  struct Case {
    const char* name;
    std::uint8_t first;  // of the item's address
    std::string bytes;
    std::string stored;  // empty: refused
  };
  const Case cases[] = {
      {"ordinary", 1, head(1, big.size()) + fetched_field(3, big), big},
      {"payload twice, the last one counts", 2, head(2, 5) + fetched_field(3, std::string(9, 'a')) + fetched_field(3, "fifth"),
       "fifth"},
      {"unknown fields around", 3, unknown + head(3, big.size()) + fetched_field(3, big) + unknown, big},
      {"group among unknown fields", 4, group + head(4, big.size()) + fetched_field(3, big), big},
      {"payload its header does not describe", 5, head(5, 10) + fetched_field(3, "short"), ""},
  };
  for (const auto& c : cases) {
    // Split where the payload starts and in its middle.
    const std::size_t cut = c.bytes.size() > 100 ? c.bytes.size() / 2 : c.bytes.size();
    ::grpc::Slice pieces[2] = {::grpc::Slice(c.bytes.data(), cut),
                               ::grpc::Slice(c.bytes.data() + cut, c.bytes.size() - cut)};
    ::grpc::ByteBuffer item(pieces, 2);
    ASSERT_TRUE(stream->Write(item)) << c.name;
    streams::storepb::PutResponse answer;
    ASSERT_TRUE(stream->Read(&answer)) << c.name;
    EXPECT_EQ(streams::from_wire(answer.address()), address(c.first)) << c.name;
    EXPECT_EQ(answer.status().code(), c.stored.empty() ? 3u : 0u) << c.name;
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());

  auto client = stream_client(fixture.host.grpc_url());
  const auto session = *run_await(client->open_session(repository, "corr"));
  for (const auto& c : cases) {
    auto got = run_await(client->get(session, address(c.first)));
    if (c.stored.empty()) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(std::string(got->payload->begin(), got->payload->end()), c.stored) << c.name;
  }
  // The host noted each item with the size of the payload it read, by hand or not.
  const auto items = testing::calls_of(fixture.host, "Put/item");
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string noted = testing::metadata_of(items[i], "item");
    const std::size_t size = cases[i].stored.empty() ? 5 : cases[i].stored.size();
    EXPECT_TRUE(noted.ends_with(" " + std::to_string(size))) << cases[i].name << ": " << noted;
  }
}

}  // namespace
}  // namespace vossel::grpc
