/*
 * Checks which notations parse_field_list accepts, the exact bytes encode_record writes, and what
 * ColumnReader makes of good and damaged bytes. The encoder tests parse a short notation, encode a
 * hand-built record under it and compare the result with bytes written out by hand. The reader
 * tests start from bytes, except the last, which runs encoder and reader against each other. In
 * the encoded form an array is an eight-byte count followed by one column per field, not one
 * element after another.
 */
#include "vossel/service_link/columnar_codec.hpp"

#include <gtest/gtest.h>

#include "vossel/service_link/event_catalogue.hpp"
#include "vossel/service_link/request_messages.hpp"
#include "wire_samples.hpp"

namespace vossel::service_link {
namespace {

TEST(FieldNotation, EveryCatalogueAndCallLayoutParses) {
  for (std::uint32_t k = 0; k < kEventKindCount; ++k) {
    ASSERT_TRUE(parse_field_list(event_kind_notation(k))) << k;
    EXPECT_FALSE(event_kind_fields(k).empty()) << "kind " << k << " carries at least one field";
  }
  for (std::size_t p = 0; p < kCallVariantCount; ++p) EXPECT_FALSE(call_variant_name(static_cast<std::uint8_t>(p)).empty());
  EXPECT_EQ(call_variant_fields(22).size(), 4u);  // BranchSwitch
  EXPECT_TRUE(call_variant_fields(117).empty());  // NotificationSubscribe
}

TEST(FieldNotation, MalformedNotationsAreRefused) {
  // Besides the unknown words, these break one rule each: an unclosed or empty group, a repeat of
  // zero or of nothing, an enumeration of fewer than two variants, a closer that nothing opened.
  for (const char* bad : {"u7", "[", "[]", "{u8", "0*u8", "3*", "e1", "text ]", "hash3"})
    EXPECT_FALSE(parse_field_list(bad)) << bad;
  // A repeat mark at the very end of a buffer without a terminator behind it.
  for (std::string_view bad : {"3*", "u8 2*"}) {
    // The vector ends right after the star, so a parser reading one character too far would leave
    // its allocation.
    const std::vector<char> exact(bad.begin(), bad.end());
    EXPECT_FALSE(parse_field_list(std::string_view(exact.data(), exact.size()))) << bad;
  }
  auto fields = parse_field_list("3*u8 {addr} [text id]");
  ASSERT_TRUE(fields);
  // The repeat gives three fields and each group one, which puts the record at index 3 and the
  // array at index 4.
  ASSERT_EQ(fields->size(), 5u);
  EXPECT_EQ((*fields)[3].kind, FieldKind::Record);
  EXPECT_EQ((*fields)[3].fields[0].kind, FieldKind::Record);  // addr is {hash id}
  EXPECT_EQ((*fields)[4].kind, FieldKind::Array);
}

TEST(TextColumn, LengthIsEightBytesLittleEndianThenTheBytes) {
  const std::string text(300, 'x');
  std::vector<std::uint8_t> out;
  encode_record(*parse_field_list("text"), {WireValue::text(text)}, out);
  ASSERT_EQ(out.size(), 308u);
  const std::vector<std::uint8_t> length(out.begin(), out.begin() + 8);
  // 300 is 0x012C, so the low byte 2C comes first; 8 length bytes and 300 letters make the 308.
  EXPECT_EQ(length, (std::vector<std::uint8_t>{0x2C, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(out.begin() + 8, out.end()), text);
}

TEST(TextColumn, TextsOfOneFieldInAnArrayShareOneLengthsColumn) {
  std::vector<std::uint8_t> out;
  WireArray items{WireRecord{WireValue::text("ab")}, WireRecord{WireValue::text("")}};
  encode_record(*parse_field_list("[text]"), {WireValue::array(items)}, out);
  const std::vector<std::uint8_t> expected{2, 0, 0, 0, 0, 0, 0, 0,  // array length
                                           2, 0, 0, 0, 0, 0, 0, 0,  // first text's length
                                           0, 0, 0, 0, 0, 0, 0, 0,  // second text's length
                                           'a', 'b'};
  EXPECT_EQ(out, expected);
}

TEST(ColumnarForm, FieldsOfArrayElementsFormColumns) {
  // Two elements {u8, u16}: the u8 column, then the u16 column.
  std::vector<std::uint8_t> out;
  WireArray items{WireRecord{WireValue::number(1), WireValue::number(0x0302)},
                  WireRecord{WireValue::number(4), WireValue::number(0x0605)}};
  encode_record(*parse_field_list("[u8 u16]"), {WireValue::array(items)}, out);
  // The count 2 fills eight bytes; then come 1 and 4 from the first column, and 0x0302 and 0x0605
  // low byte first as 2, 3, 5, 6.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 1, 4, 2, 3, 5, 6}));
}

TEST(ColumnarForm, MetadataValuesPutOnlyTheChosenVariantsPayload) {
  std::vector<std::uint8_t> binary;
  encode_record(*parse_field_list("meta"), {WireValue{WireChoice{255, {WireValue::blob(std::vector<std::uint8_t>{9, 8})}}}},
                binary);
  // Tag 255 is written as position 6, followed by the blob's eight-byte length and its two bytes;
  // below, tag 4 becomes position 3 and its 32 bytes follow without a length, 33 in all.
  EXPECT_EQ(binary, (std::vector<std::uint8_t>{6, 2, 0, 0, 0, 0, 0, 0, 0, 9, 8}));
  std::vector<std::uint8_t> hash;
  encode_record(*parse_field_list("meta"),
                {WireValue{WireChoice{4, {WireValue::fixed(std::vector<std::uint8_t>(32, 7))}}}}, hash);
  ASSERT_EQ(hash.size(), 33u);
  EXPECT_EQ(hash[0], 3);
  std::vector<std::uint8_t> format;
  encode_record(*parse_field_list("fmt fmt"), {WireValue::number(4294967295u), WireValue::number(1)}, format);
  EXPECT_EQ(format, (std::vector<std::uint8_t>{6, 0}));
}

TEST(ColumnarForm, ThirtyTwoBitMinusOneMapsToItsPositionHoweverItWasWidened) {
  // The engine holds these values as 32-bit integers; a signed -1 widens to
  // all 64 bits set on its way into a record.
  const std::int32_t minus_one = -1;
  struct Case {
    const char* notation;
    WireValue value;
    std::uint8_t position;
  };
  // The same -1 arrives as 32 or as 64 set bits and must give one position. The other rows show
  // that a value is not its position: fmt 6 goes to 5 and status 31 to 4.
  const std::vector<Case> cases = {
      {"fmt", WireValue::number(4294967295u), 6},
      {"fmt", WireValue::number(static_cast<std::uint64_t>(std::int64_t{minus_one})), 6},
      {"fmt", WireValue::number(6), 5},
      {"status", WireValue::number(4294967295u), 3},
      {"status", WireValue::number(static_cast<std::uint64_t>(std::int64_t{minus_one})), 3},
      {"status", WireValue::number(31), 4},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    encode_record(*parse_field_list(c.notation), {c.value}, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{c.position})) << c.notation << " " << c.value.as_number();
  }
}

TEST(ColumnReader, DamagedInputIsRefusedBeforeAnythingIsAllocated) {
  struct Case {
    const char* name;
    const char* notation;
    std::vector<std::uint8_t> bytes;
  };
  // Counts and lengths are little endian. The two overflow rows wrap at 64 bits: eight FF bytes
  // plus 2 come to 1, and plus 1 to 0, so an unchecked sum would look small. Enumeration positions
  // start at 0, which makes 5 the first one outside e5.
  const std::vector<Case> cases = {
      {"short integer", "u32", {1, 2, 3}},
      {"short text length", "text", {1, 0, 0}},
      {"text longer than what is left", "text", {5, 0, 0, 0, 0, 0, 0, 0, 'a'}},
      {"text lengths overflow when added", "[text]",
       {2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"array count beyond the bytes left", "[u8]", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1}},
      {"array counts overflow when added", "[[u8]]",
       {2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"enumeration position out of range", "e5", {5}},
      {"status position out of range", "status", {5}},
      {"format position out of range", "fmt", {7}},
      {"metadata position out of range", "meta", {7}},
      {"short fixed bytes", "id", std::vector<std::uint8_t>(15, 0)},
  };
  for (const auto& c : cases) {
    ColumnReader reader(c.bytes);
    auto record = reader.record(*parse_field_list(c.notation));
    EXPECT_FALSE(record && reader.at_end()) << c.name;
  }
}

TEST(ColumnReader, StatusAndMetadataDecodeToTheirHeldValues) {
  const std::vector<std::uint8_t> bytes{0, 1, 2, 3, 4};
  ColumnReader reader(bytes);
  auto record = reader.record(*parse_field_list("5*status"));
  ASSERT_TRUE(record && reader.at_end());
  // Position 3 comes back as 32 set bits, not 64, so a record built from a sign-extended -1
  // encodes but does not compare equal after decoding.
  const std::uint64_t expected[5] = {0, 3, 80, 4294967295u, 31};
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*record)[i].as_number(), expected[i]);

  const std::vector<std::uint8_t> binary{6, 2, 0, 0, 0, 0, 0, 0, 0, 9, 8};
  ColumnReader meta(binary);
  auto value = meta.record(*parse_field_list("meta"));
  ASSERT_TRUE(value && meta.at_end());
  const auto* choice = (*value)[0].as_choice();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->tag, 255u);
  EXPECT_EQ(choice->payload[0].as_bytes().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<OwnedBlob>(choice->payload[0].value));
}

TEST(ColumnReader, ArraysOfEnumerationChoicesRoundTrip) {
  const auto fields = *parse_field_list("u64 [u64 text meta] [text text [text] [id]]");
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    // A copy, so that seed still names the failing round whatever sample_record does with its
    // argument.
    std::uint32_t s = seed;
    const auto record = test::sample_record(fields, s);
    std::vector<std::uint8_t> bytes;
    encode_record(fields, record, bytes);
    ColumnReader reader(bytes);
    auto back = reader.record(fields);
    ASSERT_TRUE(back && reader.at_end()) << seed;
    EXPECT_TRUE(wire_equal(*back, record)) << seed;
  }
}

}  // namespace
}  // namespace vossel::service_link
