// A branch or repository listing whose server sends a message that does not
// decode fails with the decode failure; the branches read before it are not
// given back as if they were all. A notification stream instead gives one
// failure item for such a frame and goes on, and gives times of any size
// the server sends without overflowing.

#include <gtest/gtest.h>

#include "repository.pb.h"
#include "notification.pb.h"
#include "revision.pb.h"
#include "scripted_server.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"
#include "vossel/testing/await.hpp"

#include <cstdint>
#include <limits>

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

// One streamed answer in wire form, ready for the scripted server to send. The name alone is set
// because outcome() reads no other field.
std::string branch_message(const std::string& name) {
  ::vossel::revision::v1::BranchListResponse m;
  m.mutable_branch()->set_name(name);
  return m.SerializeAsString();
}

std::string repository_message(const std::string& name) {
  ::vossel::repository::v1::RepositoryListResponse m;
  m.mutable_repository()->set_name(name);
  return m.SerializeAsString();
}

// The listing's outcome: the names listed, or the failure's display.
template <class Result>
std::string outcome(const Result& listed) {
  // A failure and a list of names come back as the same kind of string, so one comparison covers
  // both. A listing that gave back what it had read before failing would show here as "a;" instead
  // of the error text.
  if (!listed) return listed.error().display();
  std::string names;
  // The mark after each name keeps an empty listing ("") apart from a listing of one nameless
  // entry (";").
  for (const auto& entry : *listed) names += entry.name + ";";
  return names;
}

// One row of the table: the raw messages the server streams, in this order, and the text outcome()
// must then give.
struct ListingCase {
  const char* name;
  std::vector<std::string> answers;
  std::string expected;
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it the struct would
// be dumped as raw bytes in test output.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class BranchListings : public ::testing::TestWithParam<ListingCase> {};

TEST_P(BranchListings, EndAsTheirMessagesSay) {
  const auto& c = GetParam();
  // Declared before the client, so it is destroyed after it and the client has its server for as
  // long as it lives.
  testing::ScriptedServer server(testing::ScriptMode::kList, c.answers);
  auto client = run_await(connect_revision_client(ServiceClientOptions{server.url(), {}, "server", "revision", false, {}}));
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(outcome(run_await((*client)->branch_list(std::nullopt, false))), c.expected);
  // One call also in the rows that fail: a message that does not decode is no reason to ask for
  // the listing again.
  EXPECT_EQ(server.service.calls.load(), 1);
}

// The text names the message type that failed to decode, so the repository listing below needs an
// expected text of its own.
const std::string kUndecodable = "status: INTERNAL, message: \"failed to decode Protobuf message: BranchListResponse: "
                                 "invalid encoding\"";

// In the second row a good message stands on both sides of the bad one. The expected text is the
// failure alone, so neither "a;" nor "a;c;" would pass.
INSTANTIATE_TEST_SUITE_P(
    Messages, BranchListings,
    ::testing::Values(ListingCase{"AllDecode", {branch_message("a"), branch_message("b")}, "a;b;"},
                      ListingCase{"SecondUndecodable",
                                  {branch_message("a"), testing::undecodable_bytes(), branch_message("c")},
                                  kUndecodable},
                      ListingCase{"FirstUndecodable", {testing::undecodable_bytes()}, kUndecodable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RepositoryListing, AnUndecodableMessageFailsTheListing) {
  // The same good, bad, good order as for branches, on the other listing call, which reads its own
  // message type.
  testing::ScriptedServer server(testing::ScriptMode::kList,
                                 {repository_message("r"), testing::undecodable_bytes(), repository_message("s")});
  auto client =
      run_await(connect_repository_client(ServiceClientOptions{server.url(), {}, "server", "repository", false, {}}));
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(outcome(run_await((*client)->repository_list())),
            "status: INTERNAL, message: \"failed to decode Protobuf message: RepositoryListResponse: invalid "
            "encoding\"");
  EXPECT_EQ(server.service.calls.load(), 1);
}

TEST(NotificationStream, AnUndecodableFrameIsOneFailureItemAndTheStreamGoesOn) {
  auto event = [](const std::string& id) {
    ::vossel::notification::Event m;
    m.set_id(id);
    return m.SerializeAsString();
  };
  testing::ScriptedServer server(testing::ScriptMode::kList, {event("e1"), testing::undecodable_bytes(), event("e2")});
  auto client = run_await(
      connect_notification_client(ServiceClientOptions{server.url(), {}, "server", "notification", false, {}}));
  ASSERT_TRUE(client) << client.error().display();
  auto stream = run_await((*client)->subscribe(storage::Id16{}));
  ASSERT_TRUE(stream) << stream.error().message;
  std::vector<std::string> items;
  // The item has two layers. An empty outer one is the end of the stream and stops the loop; a
  // filled one holds an event or a failure. A failure therefore does not stop the loop, and e2 is
  // still read.
  while (auto item = run_await((*stream)->next()))
    items.push_back(*item ? (*item)->id : "failure " + std::to_string(item->error().code) + ": " + item->error().message);
  // Code 13 is gRPC's INTERNAL. The failure stands in the place of the bad frame, between the
  // events sent before and after it.
  EXPECT_EQ(items, (std::vector<std::string>{"e1", "failure 13: failed to decode Protobuf message: Event: invalid encoding",
                                             "e2"}));
  EXPECT_EQ(server.service.calls.load(), 1);
}

TEST(NotificationStream, EventTimesAreHeldWithinMilliseconds) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();
  constexpr std::int32_t kMaxNanos = std::numeric_limits<std::int32_t>::max();
  // The largest count of whole seconds a time may have, in milliseconds. The maximum divided by
  // 1000 is 9223372036854775; one less, times 1000, gives 9223372036854774000. Adding 999 still
  // leaves 808 below the 64-bit maximum, and the negative side mirrors this.
  constexpr std::int64_t kBoundMs = (kMaxSeconds / 1000 - 1) * 1000;
  struct TimeCase {
    std::int64_t seconds;
    std::int32_t nanos;
    std::int64_t expected_ms;
  };
  // The first row drops what is below a millisecond: 123456789 ns gives 123. The second has both
  // parts negative: -5000 and -250 make -5250. In the last two the nanoseconds alone would be 2147
  // ms, yet they add no more than 999.
  const std::vector<TimeCase> cases{
      {1700000000, 123456789, 1700000000123},
      {-5, -250000000, -5250},
      {kMaxSeconds, kMaxNanos, kBoundMs + 999},
      {-kMaxSeconds, -kMaxNanos, -kBoundMs - 999},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    ::vossel::notification::Event m;
    m.mutable_time()->set_seconds(c.seconds);
    m.mutable_time()->set_nanos(c.nanos);
    answers.push_back(m.SerializeAsString());
  }
  testing::ScriptedServer server(testing::ScriptMode::kList, answers);
  auto client = run_await(
      connect_notification_client(ServiceClientOptions{server.url(), {}, "server", "notification", false, {}}));
  ASSERT_TRUE(client) << client.error().display();
  auto stream = run_await((*client)->subscribe(storage::Id16{}));
  ASSERT_TRUE(stream) << stream.error().message;
  // The server sends one event per case in the same order, so the next item read belongs to the
  // case at hand.
  for (const auto& c : cases) {
    auto item = run_await((*stream)->next());
    ASSERT_TRUE(item && *item) << c.seconds;
    EXPECT_EQ((*item)->time_ms, c.expected_ms) << c.seconds << " s " << c.nanos << " ns";
  }
  // After the four events comes the plain end, not a failure item left over from the out-of-range
  // times.
  EXPECT_FALSE(run_await((*stream)->next()));
}

}  // namespace
}  // namespace vossel::grpc
