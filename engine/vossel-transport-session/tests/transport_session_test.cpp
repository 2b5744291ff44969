// The content store's session interface over the gRPC storage client, against
// the loopback host.

#include "vossel/transport_session/transport_session.hpp"

#include <gtest/gtest.h>

#include "vossel/grpc/channel.hpp"
#include "vossel/grpc/storage_client.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/state/fragment_expansion.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::transport_session {
namespace {

using vossel::testing::run_await;

// The order of the members matters: the host starts in the folder and the client connects to the
// host. Destruction runs the other way, so the client goes first and the folder last.
struct HostAndClient {
  vossel::testing::TempDir folder;
  vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, folder.path()};
  std::shared_ptr<transport::StorageTransport> client;
  HostAndClient() {
    // Has to be set before the client connects, because the host is reached over TLS with a
    // certificate from its own CA file.
    grpc::set_grpc_extra_ca_file(host.ca_file());
    auto made = run_await(grpc::connect_grpc_storage_client(
        grpc::StorageClientOptions{host.grpcs_url(), "server", "storage", false, {}, true}));
    // The ASSERT macros of gtest return from the function with a value expression, which a
    // constructor does not allow, hence EXPECT.
    EXPECT_TRUE(made) << made.error().display();
    client = *made;
  }
  // The setting is not tied to this object, so it is cleared here and does not carry this host's
  // file into the next test.
  ~HostAndClient() { grpc::set_grpc_extra_ca_file({}); }
};

// Sets one byte and leaves the others zero, so different numbers give different repositories. Each
// test uses numbers of its own.
transport::RepositoryId repository_number(std::uint8_t n) {
  transport::RepositoryId id{};
  id[1] = n;
  return id;
}

// Makes an address from two small numbers, not from the hash of any content. `at(1, 1)` and `at(1,
// 9)` have the same hash and differ in tail, which is the relation between the source and the
// target of a copy.
storage::Address at(std::uint8_t n, std::uint8_t tail) {
  storage::Address a;
  a.hash.fill(n);
  a.tail[0] = tail;
  return a;
}

TEST(TransportSession, PutsGetsCopiesAndQueriesGoThroughTheTransport) {
  HostAndClient s;
  // Both sessions run on one client but belong to different repositories, so what `source` stores
  // is not put into `target` until the copy below.
  auto source = *run_await(open_transport_session(s.client, repository_number(1), "one"));
  auto target = *run_await(open_transport_session(s.client, repository_number(2), "two"));
  const std::vector<std::uint8_t> bytes(300, 0x33);
  // No flags, and both sizes are 300, because the payload is the whole content.
  const storage::Fragment header{0, 300, 300};
  ASSERT_TRUE(run_await(source->poll_put(session::PutRequest{at(1, 1), header, bytes})));
  auto acquired = run_await(source->acquire_session_transport());
  ASSERT_TRUE(acquired);
  // Reads with the session value that came with the transport, the way the content store uses the
  // pair.
  auto got = run_await(acquired->transport->get(acquired->session_value, at(1, 1)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->payload, bytes);
  // Goes through the transport's `get_alternate`, which by default runs `get`, so the same header
  // is expected.
  auto second = run_await(acquired->transport->get_second(acquired->session_value, at(1, 1)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.size_payload, 300u);

  // A server-side copy from the first repository into the second.
  session::CopyRequest copy;
  // The request names the source repository and both tails, but runs on the target's session,
  // whose repository receives the copy. The new tail is 9, and nothing was ever put at `at(1, 9)`,
  // so finding it later proves the copy.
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
  // One code for each address, in the order asked: 0 for the copied fragment and 2 for `at(5, 1)`,
  // which was never stored.
  EXPECT_EQ(*known, (std::vector<std::uint8_t>{0, 2}));
  auto copied = run_await(target_transport->transport->get(target_transport->session_value, at(1, 9)));
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->payload, bytes);

  // The resolved value is separate from the address and the payload, so any recognizable hash will
  // do.
  storage::Hash32 resolved{};
  resolved[0] = 7;
  ASSERT_TRUE(run_await(acquired->transport->put_resolved(acquired->session_value, at(2, 1), header, bytes, resolved)));
  auto healed = run_await(acquired->transport->verify(at(1, 1), false));
  ASSERT_TRUE(healed) << healed.error().display();
  // Without `heal` no repair is asked for, so the answer is false for a fragment that is present.
  EXPECT_FALSE(*healed);
  auto absent = run_await(acquired->transport->get(acquired->session_value, at(3, 1)));
  ASSERT_FALSE(absent);
  // `get` passes the transport's `NotFound` on unchanged; only `get_metadata` turns it into
  // `AddressNotFound`.
  EXPECT_TRUE(absent.error().is<error_set::NotFound>()) << absent.error().display();
}

// A fragment list that only the remote holds: the fragment expansion asks the
// session for its metadata, follows it and keeps its children, the one the
// remote lacks too.
TEST(TransportSession, AnswersTheFragmentExpansionsMetadataQuery) {
  HostAndClient s;
  auto session = *run_await(open_transport_session(s.client, repository_number(4), "four"));
  const std::vector<std::uint8_t> child(100, 0x41);
  // The hash is that of the child's real content, and only the tail is taken from `at(0, 4)`.
  const storage::Address held{storage::content_hash(child), at(0, 4).tail};
  ASSERT_TRUE(run_await(session->poll_put(session::PutRequest{held, storage::Fragment{0, 100, 100}, child})));
  // The list has two entries of 40 bytes, each starting with a 32-byte hash: the stored child at
  // offset 0 and an absent one at offset 40. The rest stays zero.
  std::vector<std::uint8_t> list(80, 0);
  std::copy(held.hash.begin(), held.hash.end(), list.begin());
  list[40] = 0xA2;  // a fragment nobody holds
  // The entries hold no tail. The expansion gives children the tail of their list, so the root
  // must use the child's tail for `held` to be found.
  const storage::Address root{storage::content_hash(list), held.tail};
  ASSERT_TRUE(run_await(session->poll_put(
      session::PutRequest{root, storage::Fragment{storage::kFragmentFlagFragmented, 80, 500'000}, list})));

  // Nothing is put into this store, so whatever the expansion learns about the three addresses
  // comes from the session.
  auto local = run_await(store::open_local_immutable_store(store::StoreOptions{}));
  ASSERT_TRUE(local) << local.error().display();
  state::StoreAccess access;
  access.store = local->store;
  access.repository_id = repository_number(4);
  // The adapter itself serves as the connection; the expansion reaches its `get_metadata` through
  // it.
  access.connection = session;
  access.read_options = state::make_store_read_options({});
  state::FragmentCollectionCounters counters;
  // Starts from the root alone. Its header carries the fragmented flag, so the list is read and
  // both children are looked up. The stored child has no such flag and ends there; the absent one
  // is answered with `AddressNotFound` and is kept.
  auto expanded = run_await(state::expand_fragment_addresses(access, {root}, state::FragmentCollectionMode::AskRemote,
                                                             counters));
  ASSERT_TRUE(expanded) << expanded.error().debug();
  // The second entry as an address: the first hash byte from offset 40, zeros after it, and the
  // list's tail.
  storage::Address missing{{}, held.tail};
  missing.hash[0] = 0xA2;
  std::vector<storage::Address> expected{root, held, missing};
  // Both sides are sorted and freed of duplicates, so the comparison depends on neither the order
  // nor the repeats of the expansion's result.
  state::sort_unique_addresses(expected);
  state::sort_unique_addresses(*expanded);
  EXPECT_EQ(*expanded, expected);
}

// The real client, with the payload buffer of every put noted.
class PutNotingTransport final : public transport::StorageTransport {
 public:
  explicit PutNotingTransport(std::shared_ptr<transport::StorageTransport> inner) : inner_(std::move(inner)) {}
  // Holds a share of each buffer, so none is freed during the test and a later copy cannot turn up
  // at the address of an earlier one. There is no lock: the test awaits each put before it starts
  // the next and reads the list in between.
  std::vector<transport::Payload> put_payloads;

  // This and the other forwarding calls wait for the inner operation before they finish, so
  // arguments passed by reference need to live no longer than the interface already demands.
  asio::awaitable<transport::TransportResult<transport::SessionId>> open_session(
      const transport::RepositoryId& repository, const std::string& correlation_id) override {
    co_return co_await inner_->open_session(repository, correlation_id);
  }
  asio::awaitable<transport::TransportResult<void>> close_session(transport::SessionId session) override {
    co_return co_await inner_->close_session(session);
  }
  // `get_alternate` is not overridden; its default runs this `get` and so reaches the inner
  // transport too.
  asio::awaitable<transport::TransportResult<transport::FragmentWithPayload>> get(
      transport::SessionId session, const storage::Address& address) override {
    co_return co_await inner_->get(session, address);
  }
  asio::awaitable<transport::TransportResult<storage::Fragment>> get_metadata(transport::SessionId session,
                                                                             const storage::Address& address) override {
    co_return co_await inner_->get_metadata(session, address);
  }
  asio::awaitable<transport::TransportResult<void>> put(transport::SessionId session, const storage::Address& address,
                                                        storage::Fragment header, transport::Payload payload) override {
    // Noted before the move below, which leaves `payload` null. The note shares the buffer and
    // does not copy its bytes, so its pointer can be compared with the caller's.
    put_payloads.push_back(payload);
    co_return co_await inner_->put(session, address, header, std::move(payload));
  }
  asio::awaitable<transport::TransportResult<std::vector<std::uint8_t>>> query(
      transport::SessionId session, std::span<const storage::Address> addresses) override {
    co_return co_await inner_->query(session, addresses);
  }
  asio::awaitable<transport::TransportResult<transport::VerifyOutcome>> verify(transport::SessionId session,
                                                                              const storage::Address& address,
                                                                              bool heal) override {
    co_return co_await inner_->verify(session, address, heal);
  }
  asio::awaitable<transport::TransportResult<void>> copy(transport::SessionId session,
                                                         const transport::RepositoryId& source_repository,
                                                         const storage::Address& source,
                                                         const storage::Id16& target_context) override {
    co_return co_await inner_->copy(session, source_repository, source, target_context);
  }
  asio::awaitable<transport::TransportResult<std::optional<transport::MutableValue>>> mutable_load(
      transport::SessionId session, const transport::MutableKey& key, std::uint32_t kind) override {
    co_return co_await inner_->mutable_load(session, key, kind);
  }
  asio::awaitable<transport::TransportResult<transport::ResolvedFragment>> get_resolved(
      transport::SessionId session, const storage::Hash32& hash, const storage::Id16& context,
      std::uint32_t kind) override {
    co_return co_await inner_->get_resolved(session, hash, context, kind);
  }
  asio::awaitable<transport::TransportResult<void>> put_resolved(transport::SessionId session,
                                                                 const transport::ResolvedValue& resolved,
                                                                 const storage::Address& address,
                                                                 storage::Fragment header,
                                                                 transport::Payload payload) override {
    // Not noted, so `put_payloads` counts plain puts only.
    co_return co_await inner_->put_resolved(session, resolved, address, header, std::move(payload));
  }
  asio::awaitable<transport::TransportResult<void>> mutable_store(transport::SessionId session,
                                                                  const transport::MutableKey& key,
                                                                  const transport::MutableValue& value,
                                                                  std::uint32_t kind) override {
    co_return co_await inner_->mutable_store(session, key, value, kind);
  }
  asio::awaitable<transport::TransportResult<std::optional<transport::MutableValue>>> mutable_cas(
      transport::SessionId session, const transport::MutableKey& key, const transport::MutableValue& expected,
      const transport::MutableValue& new_value, std::uint32_t kind) override {
    co_return co_await inner_->mutable_cas(session, key, expected, new_value, kind);
  }

 private:
  std::shared_ptr<transport::StorageTransport> inner_;
};

// A put whose caller shares the buffer of its payload hands that buffer to
// the transport; without one, or with a buffer that is not the payload's,
// the transport gets a copy. Either way the bytes are stored.
TEST(TransportSession, PutHandsOverTheCallersSharedBufferInsteadOfACopy) {
  HostAndClient s;
  // Wraps the real client, so the puts are noted on their way and still reach the host.
  auto noting = std::make_shared<PutNotingTransport>(s.client);
  auto opened = run_await(open_transport_session(noting, repository_number(3), "three"));
  ASSERT_TRUE(opened);
  auto session = *opened;
  const auto buffer = std::make_shared<const std::vector<std::uint8_t>>(4000, 0x6c);
  // Equal bytes in a different allocation: this tells a check for the same buffer from a check for
  // the same content.
  const auto other = std::make_shared<const std::vector<std::uint8_t>>(*buffer);
  const std::span<const std::uint8_t> whole(*buffer);
  struct Case {
    // Doubles as the number of puts made so far, so the rows must count up from 1 without gaps.
    std::uint8_t address;
    std::span<const std::uint8_t> payload;
    std::shared_ptr<const std::vector<std::uint8_t>> shared;
    bool handed_over;
  };
  // Only the first row meets both conditions of `poll_put`. The third fails on the start of the
  // data, the fourth on the size, 3000 against 4000.
  const Case cases[] = {
      {1, whole, buffer, true},
      {2, whole, nullptr, false},
      {3, whole, other, false},              // another buffer with the same bytes
      {4, whole.first(3000), buffer, false},  // a part of the buffer
  };
  for (const auto& c : cases) {
    // The sizes follow the payload and not the shared buffer, so the fourth row declares 3000
    // bytes.
    const storage::Fragment h{0, static_cast<std::uint32_t>(c.payload.size()), c.payload.size()};
    // The request gets its own share of the buffer. `poll_put` may move that share away while
    // `buffer` keeps the original for the comparison below.
    auto put = run_await(session->poll_put(session::PutRequest{at(c.address, 1), h, c.payload, c.shared}));
    ASSERT_TRUE(put) << put.error().display();
    ASSERT_EQ(noting->put_payloads.size(), c.address);
    const auto& sent = noting->put_payloads.back();
    // Compares pointers, not bytes: equal means that the transport received the caller's own
    // buffer.
    EXPECT_EQ(sent.get() == buffer.get(), c.handed_over) << int(c.address);
    EXPECT_TRUE(std::equal(sent->begin(), sent->end(), c.payload.begin(), c.payload.end())) << int(c.address);
    auto acquired = run_await(session->acquire_session_transport());
    ASSERT_TRUE(acquired);
    // Reads the fragment back from the host, so the check also covers what was stored. The fourth
    // row must return 3000 bytes, not the 4000 of the shared buffer.
    auto got = run_await(acquired->transport->get(acquired->session_value, at(c.address, 1)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(std::equal(got->payload.begin(), got->payload.end(), c.payload.begin(), c.payload.end()))
        << int(c.address);
  }
}

}  // namespace
}  // namespace vossel::transport_session
