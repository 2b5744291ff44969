// What the storage reads make of the answers a server sends: the header and
// payload checks of get and get_metadata (made once, never retried), and the
// codes verify and query pass on.

#include <gtest/gtest.h>

#include "scripted_server.hpp"
#include "storage.pb.h"
#include "storage_fixture.hpp"
#include "storage_streams.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::grpc {
namespace {

namespace storepb = ::vossel::storage::v1;
using vossel::testing::run_await;

// Used both in the scripted answers and in the requests, so an answer carries the address that was
// asked for and no refusal can stem from a mismatch there.
const storage::Address kReadAddress = testing::address(6);

// The sizes in the header and the real number of payload bytes are set independently, which lets a
// case announce 96 bytes and deliver 95. The result is the serialized message, ready for the
// scripted server to send.
std::string scripted_get_answer(std::uint32_t flags, std::uint32_t size_payload, std::uint64_t size_content,
                       std::size_t payload_bytes) {
  storepb::GetResponse item;
  streams::to_wire(item.mutable_address(), kReadAddress);
  item.mutable_fragment()->set_flags(flags);
  item.mutable_fragment()->set_size_payload(size_payload);
  item.mutable_fragment()->set_size_content(size_content);
  item.set_payload(std::string(payload_bytes, 'p'));
  return item.SerializeAsString();
}

// Filled by position in the list of cases, so the order of the fields matters. The first numbers
// shape the answer; the strings are the outcomes expected from it.
struct ReadCase {
  const char* name;
  std::uint32_t flags;
  std::uint32_t size_payload;
  std::uint64_t size_content;
  std::size_t payload_bytes;
  std::string get_error;       // empty: get succeeds
  std::string get_line;        // its level-5 line; empty: none
  std::string metadata_error;  // empty: get_metadata succeeds
};

// Lets googletest print a case by its name instead of dumping the bytes of the struct. It is found
// by argument-dependent lookup, so it has to stay in the namespace of ReadCase.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class StorageReadChecks : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StorageReadChecks, JudgeTheAnswerOnce) {
  const auto& c = GetParam();
  testing::ScriptedServer server(testing::ScriptMode::kEach,
                                 {scripted_get_answer(c.flags, c.size_payload, c.size_content, c.payload_bytes)});
  auto client = testing::stream_client(server.url());
  ASSERT_TRUE(client);
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  testing::LogLines lines;
  auto got = run_await(client->get(session, kReadAddress));
  // Success is mapped to an empty string, so one comparison covers both outcomes and shows the
  // actual error when they differ.
  EXPECT_EQ(got ? std::string() : got.error().display(), c.get_error);
  if (got) {
    EXPECT_EQ(got->payload->size(), c.payload_bytes);
  }
  if (!c.get_line.empty()) {
    EXPECT_TRUE(testing::LogLines::has(5, c.get_line)) << c.get_line;
  }
  // Expected to judge the answer exactly as get does, hence the same error text.
  auto alternate = run_await(client->get_alternate(session, kReadAddress));
  EXPECT_EQ(alternate ? std::string() : alternate.error().display(), c.get_error);
  // Only the header counts here. With a payload of 95 bytes under a header of 96, get fails while
  // this read succeeds, and the size it reports is still 96.
  auto header = run_await(client->get_metadata(session, kReadAddress));
  EXPECT_EQ(header ? std::string() : header.error().display(), c.metadata_error);
  if (header) {
    EXPECT_EQ(header->size_payload, c.size_payload);
  }
  // One stream per kind: a refused answer is not asked for again.
  EXPECT_EQ(server.service.calls.load(), 2);
}

// Flag 1 marks a fragmented answer and 2 a compressed one, so flags of 3 carry both and are
// refused. Fragmented shows that 96 payload bytes may stand for a content of 10000000.
// EmptyPayload is refused for its payload size of 0 although the content size is 5. Both of these
// refusals come from the header, so get_metadata reports them too; ShortPayload is the one that
// only the payload reveals.
INSTANTIATE_TEST_SUITE_P(
    Answers, StorageReadChecks,
    ::testing::Values(
        ReadCase{"Fragmented", 1, 96, 10000000, 96, "", "", ""},
        ReadCase{"AtTheThreshold", 0, 262144, 262144, 262144, "", "", ""},
        ReadCase{"FragmentedAndCompressed", 3, 96, 96, 96,
                 "get: invalid fragment: fragment response has both fragmented and compressed flags set",
                 "Invalid fragment in get response Fragment { flags: 3, size_payload: 96, size_content: 96 }: "
                 "fragment response has both fragmented and compressed flags set",
                 "get_metadata: invalid fragment: fragment response has both fragmented and compressed flags set"},
        ReadCase{"EmptyPayload", 0, 0, 5, 0, "get: invalid fragment: fragment response has size_payload == 0",
                 "Invalid fragment in get response Fragment { flags: 0, size_payload: 0, size_content: 5 }: "
                 "fragment response has size_payload == 0",
                 "get_metadata: invalid fragment: fragment response has size_payload == 0"},
        ReadCase{"ShortPayload", 0, 96, 96, 95, "get: Invalid payload",
                 "Fragment payload is invalid in get response : 95 bytes, expected 96", ""}),
    [](const auto& info) { return std::string(info.param.name); });

template <class Message>
std::string read_answer(const Message& m) {
  return m.SerializeAsString();
}

// The wire value is wider than the result, which depends on the low byte: 256 has a low byte of 0
// and gives 0, 257 gives 1. The value 7 comes out as 2. The corrupted flag is set in each case and
// must survive whatever healed holds.
TEST(StorageReads, VerifyPassesOnHealedAndCorrupted) {
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {{0, 0}, {1, 1}, {7, 2}, {256, 0}, {257, 1}};
  for (const auto& [healed, expected] : cases) {
    storepb::VerifyResponse answer;
    answer.set_healed(healed);
    answer.set_corrupted(true);
    // A fresh server and client for each pair, so that each verify meets exactly the answer built
    // for it.
    testing::ScriptedServer server(testing::ScriptMode::kEach, {read_answer(answer)});
    auto client = testing::stream_client(server.url());
    ASSERT_TRUE(client);
    const auto session = *run_await(client->open_session(testing::repo(), ""));
    auto outcome = run_await(client->verify(session, kReadAddress, true));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->healed, expected) << healed;
    EXPECT_TRUE(outcome->corrupted);
  }
}

// 258 is 256 + 2, so its low byte is 2, and the three results arrive as 1, 2, 0 in the order they
// were added.
TEST(StorageReads, QueryPassesOnTheLowByteOfEachResult) {
  storepb::QueryResponse answer;
  answer.add_results(1);
  answer.add_results(258);
  answer.add_results(0);
  testing::ScriptedServer server(testing::ScriptMode::kEach, {read_answer(answer)});
  auto client = testing::stream_client(server.url());
  ASSERT_TRUE(client);
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  // The request lists no addresses, yet three results are returned: what the server answers is
  // passed on without being matched against the number asked for.
  auto results = run_await(client->query(session, {}));
  ASSERT_TRUE(results) << results.error().display();
  EXPECT_EQ(*results, (std::vector<std::uint8_t>{1, 2, 0}));
  EXPECT_EQ(server.service.calls.load(), 1);
}

}  // namespace
}  // namespace vossel::grpc
