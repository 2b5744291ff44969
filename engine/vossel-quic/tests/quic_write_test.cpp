// The content store's write of one fragment, with the repository's storage
// session on the QUIC transport: the upload reaches the host, and a refused
// upload leaves the fragment local and not marked as held by the server.

#include <gtest/gtest.h>

#include "quic_host_fixture.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/transport_session/transport_session.hpp"
#include "vossel/write/put_payload.hpp"

namespace vossel::quic {
namespace {

using vossel::testing::run_await;

// Each test gets its own host, connected client, write session and local store. The member order
// matters: client is initialised from h.connect(), so h must be declared first, and it is then
// destroyed last.
struct WriteSetup {
  testing::QuicHost h;
  std::shared_ptr<transport::StorageTransport> client = h.connect();
  std::shared_ptr<transport_session::TransportSession> session;
  std::shared_ptr<store::ImmutableStorage> local;

  // A failed step is recorded but does not stop the constructor; it leaves session or local null,
  // which is why each test asserts both before it writes.
  WriteSetup() {
    auto opened = run_await(transport_session::open_transport_session(client, testing::repository(4), "write"));
    EXPECT_TRUE(opened) << opened.error().display();
    if (opened) session = *opened;
    auto store = run_await(store::open_local_immutable_store(store::StoreOptions{}));
    EXPECT_TRUE(store) << store.error().display();
    if (store) local = store->store;
  }

  // The bytes depend only on fill, so two calls with the same fill give the same address. Both
  // header sizes are the length of the uncompressed payload, 5000.
  write::FragmentPut put(std::uint8_t fill) const {
    write::FragmentPut p;
    p.target.store = local;
    p.target.partition = testing::repository(4);
    p.target.session = session;
    p.target.remote_retry = base::RetryState{1, 2, 0, 2, 0.5f};
    p.payload = io::Bytes(5000, fill);
    p.address = storage::Address{storage::content_hash(p.payload), storage::Id16{}};
    p.header = storage::Fragment{0, 5000, 5000};
    return p;
  }
};

TEST(QuicWrite, AFragmentIsUploadedThroughTheSession) {
  WriteSetup s;
  ASSERT_TRUE(s.session && s.local);
  auto written = run_await(write::store_put_payload(s.put(1)));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(written->evictable);
  ASSERT_EQ(s.h.calls("put").size(), 1u);
  // Reading through the client bypasses the local store, so the bytes can only come from the host.
  auto back = run_await(s.client->get(s.session->id(), s.put(1).address));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->payload->size(), back->header.size_payload);
}

TEST(QuicWrite, ARefusedUploadLeavesTheFragmentLocal) {
  WriteSetup s;
  ASSERT_TRUE(s.session && s.local);
  // Set after WriteSetup has opened the session, so the opening is over before the fault exists.
  s.h.host.quic_fault({{"cmd", 2}, {"status", 2}});
  auto written = run_await(write::store_put_payload(s.put(2)));
  ASSERT_TRUE(written) << written.error().display();
  // The write still succeeds; only evictable tells the refused upload apart.
  EXPECT_FALSE(written->evictable);
  EXPECT_TRUE(written->payload_present);
}

}  // namespace
}  // namespace vossel::quic
