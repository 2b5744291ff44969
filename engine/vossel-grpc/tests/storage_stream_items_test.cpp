// Response items of an address-keyed storage stream, as a server may send
// them: for no waiting request, with a short hash, with a status of their own
// or without a fragment. An item's fault answers its own request and never
// ends the stream.

#include <gtest/gtest.h>

#include "scripted_server.hpp"
#include "storage_fixture.hpp"
#include "storage_streams.hpp"
#include "request_id_stream_worker.hpp"
#include "stream_worker.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::grpc {
namespace {

namespace storepb = ::vossel::storage::v1;
using vossel::testing::run_await;

storepb::GetResponse item_for(const storage::Address& a) {
  storepb::GetResponse item;
  streams::to_wire(item.mutable_address(), a);
  return item;
}

std::string answered(storepb::GetResponse item) { return item.SerializeAsString(); }

std::string with_fragment(const storage::Address& a) {
  auto item = item_for(a);
  item.mutable_fragment()->set_size_payload(0);
  return answered(item);
}

std::string with_status(const storage::Address& a, std::uint32_t code) {
  auto item = item_for(a);
  item.mutable_status()->set_code(code);
  item.mutable_status()->set_message("item says no");
  return answered(item);
}

struct ItemCase {
  const char* name;
  bool metadata;                     // the get_metadata stream, else get
  storage::Address asked;
  std::vector<std::string> answers;  // sent in order for the one request
  std::string reply;                 // its failure's display; empty: success
  std::string dropped_line;          // a level-5 line for an item no request waits for
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

template <bool Metadata>
std::string ask(const std::string& url, const storage::Address& asked) {
  using Worker = AddressStreamWorker<streams::GetTraits<Metadata>>;
  auto made = make_grpc_channel(*service_address(url));
  EXPECT_TRUE(made) << made.error().display();
  auto handle = std::make_shared<SharedChannel::Handle>(SharedChannel::Handle{*made});
  auto worker = Worker::start(handle, [](::grpc::ClientContext&) {});
  auto reply = run_await(Worker::Slot::wait(worker->queue({asked})));
  if (!reply) return "slot closed";
  return *reply ? std::string() : reply->error().display();
}

class StreamItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(StreamItems, AnswerTheirOwnRequestOnly) {
  const auto& c = GetParam();
  testing::ScriptedServer server(testing::ScriptMode::kList, c.answers);
  testing::LogLines lines;
  EXPECT_EQ(c.metadata ? ask<true>(server.url(), c.asked) : ask<false>(server.url(), c.asked), c.reply);
  // Answered by its item, not by the stream's end.
  EXPECT_FALSE(testing::LogLines::has(base::kLogInfo, std::string(c.metadata ? "get_metadata" : "get") +
                                                          " stream ended with 1 request(s) outstanding: "
                                                          "Disconnected from server"));
  if (!c.dropped_line.empty()) {
    EXPECT_TRUE(testing::LogLines::has(5, c.dropped_line));
  }
}

const storage::Address kAsked = testing::address(4);
const storage::Address kOther = testing::address(5);

// A 31-byte hash reads as 32 zero bytes.
storage::Address zero_hash() {
  storage::Address a;
  a.tail[0] = 0x10;
  return a;
}
std::string short_hash_answer() {
  auto item = item_for(zero_hash());
  item.mutable_address()->set_hash(std::string(31, '\xff'));
  item.mutable_fragment()->set_size_payload(0);
  return answered(item);
}

std::string without_address() {
  storepb::GetResponse item;
  item.mutable_fragment()->set_size_payload(0);
  return answered(item);
}

INSTANTIATE_TEST_SUITE_P(
    Get, StreamItems,
    ::testing::Values(
        ItemCase{"unexpected_address_then_the_answer", false, kAsked, {with_fragment(kOther), with_fragment(kAsked)}, "",
                 "get received unexpected result for address " + streams::address_display(kOther)},
        ItemCase{"missing_address_then_the_answer", false, kAsked, {without_address(), with_fragment(kAsked)}, "",
                 "get response missing address"},
        ItemCase{"short_hash_is_the_zero_hash", false, zero_hash(), {short_hash_answer()}, "", ""},
        ItemCase{"status_not_found", false, kAsked, {with_status(kAsked, 5)}, "Not found", ""},
        ItemCase{"status_above_16_is_unknown", false, kAsked, {with_status(kAsked, 99)}, "Disconnected from server", ""},
        ItemCase{"metadata_without_fragment", true, kAsked, {answered(item_for(kAsked))},
                 "get: successful response has no fragment", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A resolved item is matched by its request id alone: one for no waiting
// request is logged and dropped, and the stream goes on to the next.
TEST(RequestIdStreamItems, AnItemForNoWaitingIdIsDropped) {
  using Worker = RequestIdStreamWorker<streams::GetResolvedTraits>;
  storepb::GetResolvedResponse stray;
  stray.set_request_id(99);
  storepb::GetResolvedResponse refused;
  refused.set_request_id(7);
  refused.mutable_status()->set_code(5);
  testing::ScriptedServer server(testing::ScriptMode::kList, {stray.SerializeAsString(), refused.SerializeAsString()});
  testing::LogLines lines;
  auto made = make_grpc_channel(*service_address(server.url()));
  ASSERT_TRUE(made) << made.error().display();
  auto handle = std::make_shared<SharedChannel::Handle>(SharedChannel::Handle{*made});
  auto worker = Worker::start(handle, [](::grpc::ClientContext&) {});
  auto reply = run_await(Worker::Slot::wait(worker->queue({7, kAsked, 0})));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().display(), "Not found");
  EXPECT_TRUE(testing::LogLines::has(5, "get_resolved unexpected result for request_id 99"));
}

}  // namespace
}  // namespace vossel::grpc
