/*
 * Feeds hand-built response frames to a ResponseReader and checks what each waiting command
 * receives. A command is registered first, which yields its id; a frame carrying that id then goes
 * in through on_data, or the stream is ended through on_end, and the result is read from the
 * command's slot. There is no connection here, so a result has to be in its slot by the time the
 * feeding call returns.
 */
#include "response_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include <mutex>

#include "vossel/base/log_sink.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::quic {
namespace {

// Without the error flag, the header's size field is overwritten with payload_size, so the
// caller's value there is ignored. With it, the field keeps the status and no payload follows.
std::vector<std::uint8_t> frame(CommandHeader h, std::size_t payload_size, std::uint8_t fill = 0xab) {
  if (!h.error) h.size_or_status = static_cast<std::uint32_t>(payload_size);
  const auto head = encode_command_header(h);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  if (!h.error) out.insert(out.end(), payload_size, fill);
  return out;
}

struct Pending {
  std::shared_ptr<CommandSlot> slot = std::make_shared<CommandSlot>();
  std::uint32_t id = 0;
};

// A new reader hands out ids from 1 upwards, and the tests that write fixed ids into their frames
// depend on that.
Pending register_on(ResponseReader& reader) {
  Pending p;
  p.id = *reader.pending()->register_command(p.slot);
  return p;
}

// The slot's result, which the reader must already have delivered.
CommandResult result_of(const Pending& p) {
  EXPECT_TRUE(p.slot->is_set());
  auto out = vossel::testing::run_await(p.slot->wait());
  // An empty wait becomes a Read error, a kind none of these tests expects, so it cannot pass for
  // a delivered answer.
  return out ? *out : CommandResult(std::unexpected(QuicError{QuicErrorKind::Read}));
}

TEST(ResponseReader, StatusResponsesCompleteAtOnceAndTheNextFrameFollowsTheHeader) {
  ResponseReader reader(kLongHeaderSize, kMaxPayload);
  auto a = register_on(reader);
  auto b = register_on(reader);
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);
  // In an error header the 5 is a status, not a length. Were it taken as a length, the reader
  // would swallow the first five bytes of b's frame and b would get no proper answer.
  auto bytes = frame(CommandHeader{5, a.id, 0, 1, true, true}, 0);
  auto second = frame(CommandHeader{0, b.id, 0, 1, false, true}, 0);
  bytes.insert(bytes.end(), second.begin(), second.end());
  reader.on_data(bytes);
  auto ra = result_of(a);
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().kind, QuicErrorKind::Oversized);
  auto rb = result_of(b);
  ASSERT_TRUE(rb);
  EXPECT_TRUE((*rb)->empty());
  EXPECT_FALSE(reader.ended());
}

std::mutex g_reader_lines_mutex;
std::vector<std::pair<std::uint32_t, std::string>> g_reader_lines;

void capture_reader_lines(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                          std::size_t message_len) {
  // Lines from other targets are dropped, so the test can compare the whole list exactly.
  if (std::string_view(target, target_len) != "vossel_transport::quic::response_reader") return;
  std::lock_guard lock(g_reader_lines_mutex);
  g_reader_lines.emplace_back(level, std::string(message, message_len));
}

TEST(ResponseReader, AnswerForAWaiterThatHasGoneIsLoggedAndReadingGoesOn) {
  const auto saved_level = base::max_log_level();
  const auto saved_sink = base::install_vossel_log_sink(capture_reader_lines);
  base::set_max_log_level(base::kLogInfo);
  g_reader_lines.clear();

  ResponseReader reader(kLongHeaderSize, kMaxPayload);
  auto gone = register_on(reader);
  auto waiting = register_on(reader);
  gone.slot->abandon();
  // The four payload bytes must still be consumed although nobody takes them; otherwise they would
  // be read as the start of the next header.
  auto bytes = frame(CommandHeader{0, gone.id, 0, 1, false, true}, 4);
  auto second = frame(CommandHeader{0, waiting.id, 0, 1, false, true}, 2, 7);
  bytes.insert(bytes.end(), second.begin(), second.end());
  reader.on_data(bytes);

  // The sink and level go back before the first ASSERT, which returns from the test on failure and
  // would leave them in place for later tests.
  base::install_vossel_log_sink(saved_sink);
  base::set_max_log_level(saved_level);
  EXPECT_FALSE(gone.slot->is_set());
  EXPECT_FALSE(reader.ended());
  auto r = result_of(waiting);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, std::vector<std::uint8_t>(2, 7));
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {base::kLogInfo, "Failed to transfer QUIC command result back to reader"}};
  EXPECT_EQ(g_reader_lines, expected);
}

TEST(ResponseReader, ReassemblesHeadersAndPayloadsAcrossChunks) {
  ResponseReader reader(kLongHeaderSize, kMaxPayload);
  auto a = register_on(reader);
  auto b = register_on(reader);
  auto bytes = frame(CommandHeader{0, a.id, 0, 1, false, true}, 1000, 1);
  auto second = frame(CommandHeader{0, b.id, 0, 1, false, true}, 20, 2);
  bytes.insert(bytes.end(), second.begin(), second.end());
  // 3, 4 and 5 bytes of the first header, then the rest in uneven pieces.
  const std::size_t cuts[] = {3, 7, 12, 500, 1013, 1020, bytes.size()};
  std::size_t at = 0;
  // The cuts are end offsets, so the pieces are 3, 4, 5, 488, 513 and 7 bytes long, then whatever
  // remains.
  for (auto cut : cuts) {
    reader.on_data(std::span(bytes.data() + at, cut - at));
    at = cut;
  }
  auto ra = result_of(a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(**ra, std::vector<std::uint8_t>(1000, 1));
  auto rb = result_of(b);
  ASSERT_TRUE(rb);
  EXPECT_EQ(**rb, std::vector<std::uint8_t>(20, 2));
}

TEST(ResponseReader, ProtocolFaultsEndTheReader) {
  struct Case {
    const char* name;
    CommandHeader header;
    QuicErrorKind outcome;
  } cases[] = {
      {"oversized length", CommandHeader{kMaxPayload + 1, 1, 0, 1, false, true}, QuicErrorKind::InvalidResponse},
      {"unregistered id", CommandHeader{0, 77, 0, 1, false, true}, QuicErrorKind::UnexpectedCommand},
      {"id zero", CommandHeader{0, 0, 0, 1, false, true}, QuicErrorKind::InvalidResponse},
  };
  for (const auto& c : cases) {
    // A fault ends a reader for good, so each case needs a new one.
    ResponseReader reader(kLongHeaderSize, kMaxPayload);
    // This command gets id 1, the id in the oversized case, so there only the length is at fault.
    auto pending = register_on(reader);
    // Encoded directly because frame() would replace the oversized length with the real payload
    // size. No payload is sent either: the header alone must be enough to end the reader.
    const auto head = encode_command_header(c.header);
    reader.on_data(std::span(head.data(), head.size()));
    ASSERT_TRUE(reader.ended()) << c.name;
    ASSERT_TRUE(reader.outcome()) << c.name;
    EXPECT_EQ(reader.outcome()->kind, c.outcome) << c.name;
    auto r = result_of(pending);
    ASSERT_FALSE(r) << c.name;
    // The fault's own kind is kept in outcome(); commands that were merely waiting are told
    // Terminated.
    EXPECT_EQ(r.error().kind, QuicErrorKind::Terminated) << c.name;
    // A command registered after the end would wait for an answer that nobody reads, so
    // registration itself must fail.
    auto late = reader.pending()->register_command(std::make_shared<CommandSlot>());
    ASSERT_FALSE(late) << c.name;
    EXPECT_EQ(late.error().kind, QuicErrorKind::Terminated) << c.name;
  }
}

TEST(ResponseReader, EndsGivePendingCommandsTheirKind) {
  struct Case {
    StreamEnd how;
    QuicErrorKind given;
    // Whether the end leaves an outcome on the reader. A finished stream leaves none, yet its
    // pending commands still fail.
    bool outcome;
  } cases[] = {{StreamEnd::Finished, QuicErrorKind::Terminated, false},
               {StreamEnd::Closed, QuicErrorKind::Terminated, true},
               {StreamEnd::Reset, QuicErrorKind::Terminated, true},
               {StreamEnd::CryptoClosed, QuicErrorKind::CrytpoError, true}};
  for (const auto& c : cases) {
    ResponseReader reader(kLongHeaderSize, kMaxPayload);
    auto pending = register_on(reader);
    reader.on_end(c.how);
    auto r = result_of(pending);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.given);
    EXPECT_EQ(reader.outcome().has_value(), c.outcome);
  }
}

TEST(ResponseReader, DamagedInputNeverRunsPastItsBuffers) {
  // The fixed seed makes every run feed the same bytes, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    ResponseReader reader(round % 2 ? kLongHeaderSize : kShortHeaderSize, 4096);
    std::vector<Pending> pending;
    for (int i = 0; i < 3; ++i) pending.push_back(register_on(reader));
    std::vector<std::uint8_t> bytes(rng() % 300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Command ids 1 to 3 are likelier to appear, so answers do get through.
    if (bytes.size() > 8) bytes[4] = static_cast<std::uint8_t>(1 + rng() % 3), bytes[5] = bytes[6] = bytes[7] = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
      // Pieces of 1 to 40 bytes, capped at what is left, so the loop stops exactly at the end of
      // the input.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 40, bytes.size() - at);
      reader.on_data(std::span(bytes.data() + at, n));
      at += n;
    }
    // A bad frame may already have ended the reader, so this also covers an end that arrives after
    // a fault. Either way no slot may stay unset, or its command would wait forever.
    reader.on_end(StreamEnd::Finished);
    for (auto& p : pending) EXPECT_TRUE(p.slot->is_set());
  }
}

}  // namespace
}  // namespace vossel::quic
