/*
 * Checks the byte codec three ways: a round trip from the growing writer into a reader, reads
 * pushed past the end, and offset-checked loads and stores on a fixed buffer.
 */
#include "vossel/base/byte_codec.hpp"

#include <gtest/gtest.h>

namespace vossel::base {
namespace {

TEST(ByteCodec, RoundTripsEveryWidthLittleEndian) {
  ByteWriter w;
  w.u8(0xAB);
  w.u16(0x1234);
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708ULL);
  w.i64(-2);
  w.text("hi");
  auto bytes = w.take();
  // The text adds just its two characters, with no length prefix or terminator, so the reader has
  // to be told to take 2.
  ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 8 + 8 + 2);
  EXPECT_EQ(bytes[1], 0x34);  // low byte first
  EXPECT_EQ(bytes[3], 0xEF);

  ByteReader r(bytes);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.i64(), -2);
  EXPECT_EQ(r.text(2), "hi");
  EXPECT_TRUE(r.at_end());
}

TEST(ByteCodec, ReadPastEndFailsStickyAndYieldsZero) {
  const std::uint8_t raw[] = {1, 2, 3};
  ByteReader r(raw);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.u32(), 0u);  // only one byte left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);  // stays failed although a byte remains
  EXPECT_TRUE(r.bytes(0).empty());
  EXPECT_FALSE(r.at_end());

  ByteReader s(raw);
  s.seek(4);
  EXPECT_FALSE(s.ok());
  ByteReader t(raw);
  t.skip(3);
  EXPECT_TRUE(t.at_end());
  // The largest size_t would wrap a check written as position + count: 3 plus this gives 2, which
  // looks in range.
  EXPECT_TRUE(t.bytes(static_cast<std::size_t>(-1)).empty());
  EXPECT_FALSE(t.ok());
}

TEST(ByteCodec, CheckedOffsetsRefuseOverflowingPositions) {
  std::uint8_t raw[8] = {};
  EXPECT_TRUE(store_le<std::uint32_t>(raw, 4, 0xA1B2C3D4));
  EXPECT_EQ(load_le<std::uint32_t>(raw, 4), 0xA1B2C3D4u);
  EXPECT_FALSE(store_le<std::uint32_t>(raw, 5, 1));
  EXPECT_EQ(load_le<std::uint64_t>(raw, 1), std::nullopt);
  EXPECT_EQ(load_le<std::uint16_t>(raw, static_cast<std::size_t>(-1)), std::nullopt);

  FixedByteWriter f(std::span<std::uint8_t>(raw, 6));
  f.u32(7);
  f.u32(8);  // does not fit: nothing written, writer failed
  EXPECT_FALSE(f.ok());
  // The second u32 needs bytes 4 to 7 of a 6-byte span. 0xD4 is the low byte stored at offset 4
  // earlier.
  EXPECT_EQ(raw[4], 0xD4);
}

}  // namespace
}  // namespace vossel::base
