/*
 * Encodes service replies, decodes them again and compares the two, with hand-written byte
 * sequences to pin the layout where a round trip alone would not. A reply payload starts with one
 * byte, 0 for an event or 1 for the final result; an event goes on with its kind byte and fields,
 * a result with a four-byte code. Small helpers build the shared payload buffer and the event
 * replies that the tests pass through encoder and decoder. Field layouts come from the event
 * catalogue, so the sweep over the kinds follows it.
 */
#include "vossel/service_link/reply_messages.hpp"

#include <gtest/gtest.h>

#include "vossel/service_link/event_catalogue.hpp"
#include "wire_samples.hpp"

namespace vossel::service_link {
namespace {

// The bytes move into shared, read-only storage because a decoded blob view can point into them,
// and the decoded result holds on to the same buffer.
PayloadBuffer as_buffer(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

ServiceReply event_of(std::uint32_t kind, WireRecord fields) {
  ServiceReply r;
  r.variant = ServiceReply::Variant::Event;
  r.event = VosselEvent{kind, std::move(fields)};
  return r;
}

// The ASSERT lines leave only this helper, not the calling test. They come first so that
// locations[0] and its context exist before they are read.
void expect_decoding_error(const std::vector<std::uint8_t>& bytes, const std::string& what) {
  auto decoded = decode_service_message(as_buffer(bytes));
  ASSERT_FALSE(decoded) << what;
  ASSERT_EQ(decoded.error().trace.locations.size(), 1u) << what;
  ASSERT_TRUE(decoded.error().trace.locations[0].context) << what;
  EXPECT_EQ(*decoded.error().trace.locations[0].context, "decoding message") << what;
}

TEST(EventCatalogue, NamesAndLayoutsOfTheKindsTheClientUses) {
  EXPECT_EQ(event_kind_name(2), "CallFinished");
  EXPECT_EQ(event_kind_name(4), "LogMessage");
  EXPECT_EQ(event_kind_name(153), "RepositoryStatusRevision");
  // Kind 245 still has a name while 246 gives an empty one; the decoder refuses 246 as well, as
  // the damaged payloads below show.
  EXPECT_EQ(event_kind_name(245), "Event245");
  EXPECT_TRUE(event_kind_name(246).empty());
  EXPECT_EQ(event_kind_fields(4).size(), 5u);
  EXPECT_EQ(event_kind_fields(153).size(), 17u);
  EXPECT_EQ(event_kind_fields(231).size(), 34u);
  EXPECT_EQ(event_kind_fields(121)[0].kind, FieldKind::Record);  // kind 120's nine fields, nested
  EXPECT_EQ(event_kind_fields(121)[0].fields.size(), 9u);
  EXPECT_EQ(event_kind_fields(197)[3].kind, FieldKind::BlobView);
  EXPECT_EQ(event_kind_fields(236)[4].kind, FieldKind::BlobView);
}

// Every kind: a sample record survives encoding and decoding, every shorter
// prefix of its payload fails, and one extra byte fails.
TEST(ServiceReply, EveryEventKindRoundTripsAndEveryTruncationFails) {
  for (std::uint32_t kind = 0; kind < kEventKindCount; ++kind) {
    for (std::uint32_t seed : {kind * 7u, kind * 7u + 3u}) {
      std::uint32_t s = seed;
      auto reply = event_of(kind, test::sample_record(event_kind_fields(kind), s));
      const auto bytes = encode_service_reply(reply);
      auto decoded = decode_service_message(as_buffer(bytes));
      ASSERT_TRUE(decoded) << "kind " << kind;
      ASSERT_EQ(decoded->reply.variant, ServiceReply::Variant::Event);
      EXPECT_EQ(decoded->reply.event.kind, kind);
      EXPECT_TRUE(wire_equal(decoded->reply.event.fields, reply.event.fields)) << "kind " << kind;
      // cut runs from 0, the empty payload, to one byte short of the full size; the complete
      // payload has already decoded above.
      for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        ASSERT_FALSE(decode_service_message(as_buffer({bytes.begin(), bytes.begin() + cut}))) << kind << "@" << cut;
      auto longer = bytes;
      longer.push_back(0);
      expect_decoding_error(longer, "kind " + std::to_string(kind) + " with a byte left over");
    }
  }
}

TEST(ServiceReply, FinishedCarriesTheResultCodeAlone) {
  ServiceReply finished;
  finished.result = 0;
  auto bytes = encode_service_reply(finished);
  // Byte 0 picks Finished and the next four hold the code, lowest byte first, so 1, 32, 0, 0, 0
  // below reads as 32.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  auto decoded = decode_service_message(as_buffer(bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->reply.variant, ServiceReply::Variant::Finished);
  EXPECT_EQ(decoded->reply.result, 0u);
  auto failed = decode_service_message(as_buffer({1, 32, 0, 0, 0}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reply.result, 32u);
}

TEST(ServiceReply, DamagedPayloadsFailWithTheDecodingError) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Kind 237 as zeros: variant byte, kind byte, 16 + 32 + 4 + 4 bytes of fields and the Enum8
  // byte, 59 bytes in all. Only the last byte differs between the refused 8 and the accepted 7, so
  // the refusal comes from the position and not from the length.
  std::vector<std::uint8_t> enum8(1 + 1 + 16 + 32 + 4 + 4 + 1, 0);
  enum8[1] = 237;
  enum8.back() = 8;
  const std::vector<Case> cases = {
      {"empty payload", {}},
      {"reply position 2", {2, 0, 0, 0, 0}},
      {"event kind 246", {0, 246, 0, 0, 0, 0}},
      {"event kind 255", {0, 255, 0, 0, 0, 0}},
      {"short Finished", {1, 0, 0}},
      {"Enum8 position 8 in kind 237", enum8},
      {"Status5 position 5 in kind 212", {0, 212, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
  };
  for (const auto& c : cases) expect_decoding_error(c.bytes, c.name);
  enum8.back() = 7;
  EXPECT_TRUE(decode_service_message(as_buffer(enum8))) << "Enum8 position 7 decodes";
}

TEST(ServiceReply, Status5PositionsDecodeToTheirValues) {
  // The wire carries a position, but the decoded field holds the value behind it: position 4 reads
  // as 31. The eight bytes after the kind are field 0, which makes the position field 1.
  for (auto [position, value] : {std::pair<std::uint8_t, std::uint64_t>{3, 4294967295u}, {4, 31}, {2, 80}}) {
    auto decoded = decode_service_message(as_buffer({0, 212, 1, 0, 0, 0, 0, 0, 0, 0, position}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->reply.event.fields[1].as_number(), value);
  }
}

TEST(ServiceReply, EmptyTextsDecodeToAbsentPointers) {
  auto reply = event_of(8, {WireValue::text(""), WireValue::text("")});
  auto decoded = decode_service_message(as_buffer(encode_service_reply(reply)));
  ASSERT_TRUE(decoded);
  // The text object exists even when the text is empty; only its data pointer is null, so a reader
  // must check data() or length() before using it as a C string.
  for (const auto& f : decoded->reply.event.fields) {
    ASSERT_NE(f.as_event_text(), nullptr);
    EXPECT_EQ(f.as_event_text()->data(), nullptr);
    EXPECT_EQ(f.as_event_text()->length(), 0u);
  }
  auto named = decode_service_message(as_buffer(encode_service_reply(event_of(8, {WireValue::text("u"), WireValue::text("Ann")}))));
  ASSERT_TRUE(named);
  EXPECT_STREQ(named->reply.event.fields[1].as_event_text()->data(), "Ann");
}

TEST(ServiceReply, MetadataBinaryDecodesToTag255WithOwnedBytes) {
  WireRecord fields{WireValue::text("key"), WireValue{WireChoice{255, {WireValue::blob(std::vector<std::uint8_t>{1, 2, 3})}}}};
  auto decoded = decode_service_message(as_buffer(encode_service_reply(event_of(3, fields))));
  ASSERT_TRUE(decoded);
  const auto* choice = decoded->reply.event.fields[1].as_choice();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->tag, 255u);
  // An OwnedBlob, unlike the BlobView of kind 197, does not depend on the payload buffer.
  EXPECT_TRUE(std::holds_alternative<OwnedBlob>(choice->payload[0].value));
  EXPECT_EQ(choice->payload[0].as_bytes().size(), 3u);
}

TEST(ServiceReply, Kind197BlobIsAViewThatLivesWithTheBuffer) {
  const std::vector<std::uint8_t> blob{'d', 'a', 't', 'a'};
  WireRecord fields{WireValue::number(1),
                    WireValue::record({WireValue::fixed(std::vector<std::uint8_t>(32, 1)),
                                       WireValue::fixed(std::vector<std::uint8_t>(16, 2))}),
                    WireValue::number(4), WireValue::blob(blob)};
  VosselEvent event;
  PayloadBuffer buffer;
  {
    auto decoded = decode_service_message(as_buffer(encode_service_reply(event_of(197, fields))));
    ASSERT_TRUE(decoded);
    // Moving the event out takes the view along but not the bytes it points to. The buffer copied
    // on the next line is the owner that keeps them alive past this block.
    event = std::move(decoded->reply.event);
    buffer = decoded->buffer;
  }  // the reply is gone; the event and the buffer remain
  const auto* view = std::get_if<BlobView>(&event.fields[3].value);
  ASSERT_NE(view, nullptr);
  // These two checks show that the view starts inside the buffer, so the bytes were not copied;
  // the comparison after them covers length and contents.
  EXPECT_GE(view->bytes.data(), buffer->data());
  EXPECT_LT(view->bytes.data(), buffer->data() + buffer->size());
  EXPECT_EQ(std::vector<std::uint8_t>(view->bytes.begin(), view->bytes.end()), blob);
}

TEST(ErrorReport, DisplaysItsMessageAndFrames) {
  ErrorReport report{-1, "sending message: broken pipe",
                     {TraceFrame{"a.cpp", 10, 4, ""}, TraceFrame{"b.cpp", 20, 2, "sending message"}}};
  // A frame without context prints file:line:column. One with context prints file:line - context
  // and drops the column, so the 2 of b.cpp does not appear.
  EXPECT_EQ(report.display(), "sending message: broken pipe\na.cpp:10:4\nb.cpp:20 - sending message");
  EXPECT_EQ(ErrorReport::from_wire(report.to_wire()), report);
  const auto finished = new_call_finished_event(report);
  EXPECT_EQ(finished.kind, kCallFinishedKind);
  // The code travels as an unsigned 32-bit number, so -1 becomes 0xFFFFFFFF and a reader has to
  // cast it back.
  EXPECT_EQ(finished.fields[0].as_number(), 0xFFFFFFFFu);
}

TEST(LogEvent, TheClientsOwnLogMessageRecord) {
  const auto event = new_log_event("Failed to send command");
  EXPECT_EQ(event.kind, kLogMessageKind);
  ASSERT_EQ(event.fields.size(), 5u);
  EXPECT_EQ(event.fields[0].as_number(), 5u);
  EXPECT_EQ(event.fields[1].as_number(), 0u);
  EXPECT_GT(event.fields[2].as_number(), 1'700'000'000'000u);
  EXPECT_EQ(event.fields[3].as_event_text()->data(), nullptr);
  EXPECT_EQ(event.fields[4].as_text(), "Failed to send command");
  // The round trip shows that the hand-built record fits the catalogue's layout for kind 4.
  auto decoded = decode_service_message(as_buffer(encode_service_reply(event_of(4, event.fields))));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(wire_equal(decoded->reply.event.fields, event.fields));
}

}  // namespace
}  // namespace vossel::service_link
