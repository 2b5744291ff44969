// Resolved gets and puts through their request-id stream workers, against
// the host's engine stores, and the checks on what a get_resolved receives.

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "storage.pb.h"
#include "storage_fixture.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

// Each test starts its own host, connects a stream client to it, opens a session and sends
// resolved puts and gets one at a time. Results are judged by what the caller receives, by the
// items and calls the host recorded, or by the log lines written. Two parameterized suites make
// the host misbehave through grpc_fault: one replaces the answer with a hand-built message, the
// other ends the stream before answering. In both, the fault is set after the session opens and
// before the request that should meet it.
storage::Hash32 resolved_value(std::uint8_t fill) {
  storage::Hash32 v;
  v.fill(fill);
  return v;
}

// The request id a recorded resolved item carried (its first word).
std::string request_id_of(const nlohmann::json& item) {
  const auto detail = testing::metadata_of(item, "item");
  // The id is the text before the first space. With no space, find gives npos and the whole text
  // is returned.
  return detail.substr(0, detail.find(' '));
}

TEST(StorageResolved, PutThenGetGivesValueHeaderAndPayload) {
  testing::HostFixture fixture;
  auto client = testing::stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  const auto a = testing::address(31);
  auto put = run_await(client->put_resolved(session, resolved_value(0xab), a, testing::header_for(24),
                                            testing::bytes(24, 5)));
  ASSERT_TRUE(put) << put.error().display();
  auto got = run_await(client->get_resolved(session, a.hash, a.tail, 7));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->resolved, resolved_value(0xab));
  EXPECT_EQ(got->header.size_payload, 24u);
  // Both sides are dereferenced so that the bytes are compared; the pointers themselves would
  // differ.
  EXPECT_EQ(*got->payload, *testing::bytes(24, 5));
  // Only the hash differs from the stored address, since the tail is still a's. A miss comes back
  // as a NotFound error, not as a success with an empty payload.
  auto absent = run_await(client->get_resolved(session, testing::address(32).hash, a.tail, 7));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<error_set::NotFound>()) << absent.error().display();
}

TEST(StorageResolved, RequestIdsCountFromOneAcrossBothOperationsAndAreNeverMerged) {
  testing::HostFixture fixture;
  auto client = testing::stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  const auto a = testing::address(33);
  ASSERT_TRUE(run_await(client->put_resolved(session, resolved_value(1), a, testing::header_for(8),
                                             testing::bytes(8, 1))));
  // Each run_await finishes before the next call starts, so the order of the ids is fixed: the put
  // takes 1 and the gets 2 and 3.
  ASSERT_TRUE(run_await(client->get_resolved(session, a.hash, a.tail, 0)));
  ASSERT_TRUE(run_await(client->get_resolved(session, a.hash, a.tail, 0)));
  const auto puts = testing::calls_of(fixture.host, "PutResolved/item");
  const auto gets = testing::calls_of(fixture.host, "GetResolved/item");
  // These sizes are asserted, not merely expected, because the lines below index into the lists.
  ASSERT_EQ(puts.size(), 1u);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(request_id_of(puts[0]), "1");
  // Puts and gets are recorded as separate methods but draw on one counter: a counter per
  // operation would give this first get the id 1.
  EXPECT_EQ(request_id_of(gets[0]), "2");
  EXPECT_EQ(request_id_of(gets[1]), "3");
}

// Each resolved call writes its information line once, naming the address
// (and for a put the resolved value first); with that level off nothing of
// it is written.
TEST(StorageResolved, ResolvedCallsWriteTheirInformationLineOnce) {
  testing::HostFixture fixture;
  auto client = testing::stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  const auto a = testing::address(34);
  // The address as the log shows it, in hex: 34 is 0x22, so the hash reads 22, sixty zeros and 77
  // (64 digits for 32 bytes), then a dash and the 32 digits of the 16-byte tail.
  const std::string shown = "22" + std::string(60, '0') + "77-10" + std::string(30, '0');
  // Each 0xcc byte of the resolved value prints as two c's, so 32 bytes give 64 of them.
  const std::string put_line = "gRPC put_resolved key: " + std::string(64, 'c') + " -> " + shown;
  const std::string get_line = "gRPC get_resolved key: " + shown;
  testing::LogLines lines;
  ASSERT_TRUE(run_await(client->put_resolved(session, resolved_value(0xcc), a, testing::header_for(8),
                                             testing::bytes(8, 1))));
  ASSERT_TRUE(run_await(client->get_resolved(session, a.hash, a.tail, 0)));
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, put_line), 1u);
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, get_line), 1u);
  base::set_max_log_level(base::kLogOff);
  ASSERT_TRUE(run_await(client->put_resolved(session, resolved_value(0xcc), a, testing::header_for(8),
                                             testing::bytes(8, 1))));
  ASSERT_TRUE(run_await(client->get_resolved(session, a.hash, a.tail, 0)));
  // The counts still include the first pair of calls. They stay at 1 if the second pair wrote
  // nothing; a 2 would mean that a line was written with the level off.
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, put_line), 1u);
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, get_line), 1u);
}

// One damaged answer and what it must lead to. Each row departs in one respect from a 32-byte
// resolved hash, a fragment with flags 0 and a 96-byte payload, so the expected error can be
// traced to that one change.
struct BadAnswer {
  const char* name;
  std::size_t resolved_bytes;
  // When false, the answer carries no fragment at all and flags goes unused.
  bool fragment;
  std::uint32_t flags;
  std::size_t payload_bytes;
  // The full error text the caller gets; line is the log text, which also gives details such as
  // the byte counts.
  const char* error;
  const char* line;
};

class StorageResolvedChecks : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(StorageResolvedChecks, RefuseADamagedAnswer) {
  const auto& c = GetParam();
  testing::HostFixture fixture;
  auto client = testing::stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  ::vossel::storage::v1::GetResolvedResponse answer;
  answer.set_resolved(std::string(c.resolved_bytes, '\x11'));
  if (c.fragment) {
    answer.mutable_fragment()->set_flags(c.flags);
    // The header states 96 bytes in every row that has one, so payload_bytes alone decides whether
    // the payload fits: 96 does, 95 is one short.
    answer.mutable_fragment()->set_size_payload(96);
    answer.mutable_fragment()->set_size_content(96);
  }
  answer.set_payload(std::string(c.payload_bytes, 'p'));
  // The message is serialized and written as hex so that its raw bytes can travel in the JSON
  // knob. Nothing is stored at the address beforehand, as the answer comes from the knob.
  fixture.host.grpc_fault({{"method", "GetResolved"}, {"answer_hex", testing::hex_of(answer.SerializeAsString())}});
  testing::LogLines lines;
  const auto a = testing::address(34);
  auto got = run_await(client->get_resolved(session, a.hash, a.tail, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), c.error);
  EXPECT_TRUE(testing::LogLines::has(base::kLogOff, c.line)) << c.line;
}

// The lambda makes the row's name part of the test's name, so names must be unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, StorageResolvedChecks,
    ::testing::Values(
        BadAnswer{"LongResolved", 33, true, 0, 96, "get_resolved: Invalid resolved hash length",
                  "Invalid get_resolved response, resolved hash is 33 bytes, expected 32"},
        BadAnswer{"NoFragment", 32, false, 0, 96, "get_resolved: Missing fragment",
                  "Invalid get_resolved response, missing fragment"},
        BadAnswer{"FragmentedAndCompressed", 32, true, 3, 96,
                  "get_resolved: invalid fragment: fragment response has both fragmented and compressed flags set",
                  "Invalid fragment in get_resolved response Fragment { flags: 3, size_payload: 96, size_content: 96 }: "
                  "fragment response has both fragmented and compressed flags set"},
        BadAnswer{"ShortPayload", 32, true, 0, 95, "get_resolved: Invalid payload",
                  "Fragment payload is invalid in get_resolved response: 95 bytes, expected 96"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndedStream {
  const char* name;
  // Selects both the host method that is faulted and, in the test body, whether a get or a put is
  // sent.
  const char* method;
  bool end_ok;  // else the stream fails with INTERNAL "lost"
  const char* error;
};

class StorageResolvedEnds : public ::testing::TestWithParam<EndedStream> {};

// The server takes the request and ends the stream without answering it: a
// clean end and a failure each reach the waiting caller, unretried.
TEST_P(StorageResolvedEnds, FailTheWaitingRequest) {
  const auto& c = GetParam();
  testing::HostFixture fixture;
  auto client = testing::stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  // A count of 1 limits the fault to one stream, which lets the second request below be served
  // normally.
  nlohmann::json knob{{"method", c.method}, {"drop_after", 0}, {"count", 1}};
  if (c.end_ok)
    knob["end_ok"] = true;
  else
    knob.update({{"code", 13}, {"message", "lost"}});
  fixture.host.grpc_fault(knob);
  // The request's error display; "" when it succeeded.
  const auto a = testing::address(35);
  // Called twice, so the same request is sent once into the fault and once after it.
  auto request = [&]() -> std::string {
    if (std::string(c.method) == "GetResolved") {
      auto got = run_await(client->get_resolved(session, a.hash, a.tail, 0));
      return got ? "" : got.error().display();
    }
    auto put = run_await(
        client->put_resolved(session, resolved_value(2), a, testing::header_for(8), testing::bytes(8, 2)));
    return put ? "" : put.error().display();
  };
  EXPECT_EQ(request(), c.error);
  EXPECT_EQ(testing::calls_of(fixture.host, c.method).size(), 1u);
  // The next request goes out on a new stream (the address holds nothing).
  EXPECT_EQ(request(), std::string(c.method) == "GetResolved" ? "Not found" : "");
  // The record is not cleared in between, so this total is the failed call plus the new one.
  EXPECT_EQ(testing::calls_of(fixture.host, c.method).size(), 2u);
}

// Both operations are paired with both endings. A clean end gives an error prefixed with the
// operation's name, while a failure shows the stream's own status and message.
INSTANTIATE_TEST_SUITE_P(
    Ends, StorageResolvedEnds,
    ::testing::Values(EndedStream{"GetClosed", "GetResolved", true, "get_resolved: stream closed before responding"},
                      EndedStream{"PutClosed", "PutResolved", true, "put_resolved: stream closed before responding"},
                      EndedStream{"GetFailed", "GetResolved", false, "status: INTERNAL, message: \"lost\""},
                      EndedStream{"PutFailed", "PutResolved", false, "status: INTERNAL, message: \"lost\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vossel::grpc
