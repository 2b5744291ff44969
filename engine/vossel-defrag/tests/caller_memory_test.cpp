// The small operations of reads into caller memory: size checks before any
// byte is written, decompression straight into the caller's region, range
// slicing and taking a buffer back after defragmenting.

#include "vossel/defrag/caller_memory.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include "defrag_test_support.hpp"

namespace vossel::defrag {
namespace {

// LZ4_compressBound gives the worst-case output size, so the call cannot run out of room; the
// resize then drops the unused tail. The result is a bare block that does not record its decoded
// length, which is why a header has to carry size_content.
io::Bytes lz4(const io::Bytes& in) {
  io::Bytes out(LZ4_compressBound(static_cast<int>(in.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(in.size()), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ZSTD_compressBound plays the same part here. The trimmed size matters because the tests put
// size() into headers as size_payload.
io::Bytes zstd(const io::Bytes& in) {
  io::Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

TEST(CallerMemoryTest, DecompressesIntoTheRegionOrRefuses) {
  const io::Bytes content = test::wordy(5000, 1);
  const io::Bytes l = lz4(content);
  const io::Bytes z = zstd(content);
  const io::Bytes cut(z.begin(), z.end() - 7);  // ends before its last block does
  // The sizes go into a braced header, where an implicit narrowing from size_t would not compile.
  const auto u32 = [](std::size_t n) { return static_cast<std::uint32_t>(n); };
  // The header is given as flags, size_payload, size_content. The region size is separate, so a
  // case can make the header disagree with the payload or with the destination.
  struct Case {
    const char* name;
    storage::Fragment header;
    io::Bytes payload;
    std::size_t region;
    const char* message;  // null: succeeds with `content`
  };
  // The refusals sit one step past a limit: 262145 against the accepted 262144, a region of 4999
  // for 5000 bytes, a size_payload one above the real payload. The lz4 case carries the extra bit
  // 0x10000 so that the flag check below has more than the compression bit to look at.
  const Case cases[] = {
      {"lz4", {storage::kFragmentFlagLz4 | 0x10000, u32(l.size()), 5000}, l, 5000, nullptr},
      {"zstd into a larger region", {storage::kFragmentFlagZstd, u32(z.size()), 5000}, z, 6000, nullptr},
      {"lz4 short of size_content", {storage::kFragmentFlagLz4, u32(l.size()), 5001}, l, 6000,
       "invalid compressed data"},
      {"zstd cut short", {storage::kFragmentFlagZstd, u32(cut.size()), 5000}, cut, 5000, "invalid compressed data"},
      {"size_content above the threshold", {storage::kFragmentFlagZstd, u32(z.size()), 262145}, z, 300000,
       "fragment has invalid sizes"},
      {"region smaller than the content", {storage::kFragmentFlagZstd, u32(z.size()), 5000}, z, 4999,
       "fragment has invalid sizes"},
      {"payload shorter than size_payload", {storage::kFragmentFlagZstd, u32(z.size() + 1), 5000}, z, 5000,
       "fragment has invalid sizes"},
      {"Quarn", {storage::kFragmentFlagQuarn, u32(z.size()), 5000}, z, 5000, kQuarnUnsupported},
      {"no known bit", {0x10, u32(z.size()), 5000}, z, 5000,
       "encountered a fragment with an unknown compression algorithm; update the client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new zeroed region for each case, so bytes decoded by an earlier case cannot satisfy the
    // comparison.
    io::Bytes region(c.region, 0);
    auto decoded = decompress_into_caller(c.header, c.payload, region);
    if (c.message) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().display(), c.message);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    // The returned header describes the decoded bytes: flags outside the kept mask are gone, and
    // size_payload is now the content length instead of the compressed length.
    EXPECT_EQ(decoded->flags, c.header.flags & storage::kFragmentKeptOnDecompress);
    EXPECT_EQ(decoded->size_payload, 5000u);
    // Only the first 5000 bytes are compared, so in the 6000 byte region the last 1000 are not
    // looked at.
    EXPECT_TRUE(std::equal(content.begin(), content.end(), region.begin()));
  }
  // 262144 bytes of content is accepted.
  const io::Bytes big = test::wordy(262144, 2);
  // The accepting side of the threshold; the table above holds the refusing side, one byte higher.
  const io::Bytes zb = zstd(big);
  io::Bytes region(262144);
  EXPECT_TRUE(decompress_into_caller({storage::kFragmentFlagZstd, u32(zb.size()), 262144}, zb, region).has_value());
  EXPECT_TRUE(region == big);
}

TEST(CallerMemoryTest, SizesAreCheckedBeforeAnyByteIsWritten) {
  // 0xAA differs from the 1s offered further down, so even a partial write would show.
  io::Bytes region(10, 0xAA);
  // fill_exact_caller_slice: one byte longer than the content, one shorter, equal, empty.
  auto longer = fill_exact_caller_slice(std::span(region).first(10), 9);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().display(), "unexpected size: slice 10 vs content 9");
  auto shorter = fill_exact_caller_slice(std::span(region).first(10), 11);
  ASSERT_FALSE(shorter.has_value());
  // Content larger than the destination has its own error type, while a slice that is too long is
  // checked by its message only.
  EXPECT_TRUE(shorter.error().is<error_set::Oversized>());
  EXPECT_NE(shorter.error().display().find("content of 11 bytes exceeds the 10 byte destination buffer"),
            std::string::npos);
  // Success carries a bool: true when there are bytes to fill, false for empty content. Each
  // value_or default is the opposite of the expected result, so an error fails the check too.
  EXPECT_EQ(fill_exact_caller_slice(std::span(region).first(10), 10).value_or(false), true);
  EXPECT_EQ(fill_exact_caller_slice(std::span(region).first(10), 0).value_or(true), false);

  const io::Bytes eleven(11, 1);
  EXPECT_FALSE(copy_into_caller_memory(eleven, region).has_value());
  EXPECT_EQ(region, io::Bytes(10, 0xAA)) << "nothing written before the size check";

  // The caller's content limit.
  EXPECT_TRUE(check_content_limit({0, 100, 100}, 100).has_value());
  // The limit is inclusive: 100 bytes pass a maximum of 100 and 101 do not. With nullopt the same
  // 101 bytes pass.
  auto over = check_content_limit({0, 101, 101}, 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "fragment size_content 101 exceeds caller-supplied max 100");
  EXPECT_TRUE(check_content_limit({0, 101, 101}, std::nullopt).has_value());
}

TEST(CallerMemoryTest, RangesAreClampedAndSlicedWithoutCopies) {
  const auto payload = std::make_shared<const io::Bytes>(test::noise(100, 3));
  auto slice = content_range_slice(payload, 10, 20);
  ASSERT_TRUE(slice.has_value());
  // Equal addresses show that the slice points into the shared payload. The end is exclusive, so
  // 10..20 has length 10.
  EXPECT_EQ(slice->span().data(), payload->data() + 10);
  EXPECT_EQ(slice->length, 10u);
  // Unlike clamp_range below, slicing refuses an end past the content, even by one byte.
  auto past = content_range_slice(payload, 90, 101);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().display(), "content range 90..101 reaches past the 100 byte root");

  struct Case {
    std::optional<ContentRange> range;
    std::uint64_t start, end;
  };
  // With 100 bytes of content, no range means all of it. Both ends are cut to 100, and an end
  // below the start is raised to the start: 50..5 becomes 50..50 and 150..300 becomes 100..100,
  // both empty.
  const Case cases[] = {{std::nullopt, 0, 100}, {ContentRange{5, 50}, 5, 50}, {ContentRange{50, 5}, 50, 50},
                        {ContentRange{150, 300}, 100, 100}, {ContentRange{90, 300}, 90, 100}};
  for (const Case& c : cases) {
    const ContentRange r = clamp_range(c.range, 100);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(CallerMemoryTest, BufferIsReclaimedOnlyWhenNoViewIsLeft) {
  io::Bytes buffer(64, 5);
  // The address is taken first because the vector is moved into the call that needs it.
  std::uint8_t* const data = buffer.data();
  read::CallerBuffer whole = read::CallerBuffer::over(buffer);
  // The child stays in scope until the test ends, so a view of the buffer is still alive when the
  // reclaim is tried, and it must be refused.
  read::CallerBuffer child = whole.split_off(32);
  auto held = reclaim_defragment_buffer(std::move(whole), std::move(buffer), data, 64);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().display(), kReclaimFailed);

  // The first vector was moved away, so the successful case needs its own.
  io::Bytes again(64, 6);
  std::uint8_t* const again_data = again.data();
  read::CallerBuffer view = read::CallerBuffer::over(again);
  auto back = reclaim_defragment_buffer(std::move(view), std::move(again), again_data, 64);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data(), again_data) << "taken back without a copy";
}

TEST(CallerMemoryTest, MissingPathErrorsAreNotFoundAndNotADirectory) {
  // ENOTDIR counts as missing because a path that runs through a regular file cannot exist. EACCES
  // does not, since the file may well be there.
  EXPECT_TRUE(is_missing_path_error(io::IoError::from_errno(ENOENT)));
  EXPECT_TRUE(is_missing_path_error(io::IoError::from_errno(ENOTDIR)));
  EXPECT_FALSE(is_missing_path_error(io::IoError::from_errno(EACCES)));
  EXPECT_FALSE(is_missing_path_error(io::IoError::fixed(io::IoErrorKind::WriteZero, "file refused further writes")));
}

}  // namespace
}  // namespace vossel::defrag
