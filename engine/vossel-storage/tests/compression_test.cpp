/*
 * Checks the compression of fragments with zstd and LZ4, the decompression that undoes it, and the
 * pool of zstd contexts. Most tests build a header and matching bytes with the small helpers,
 * compress them, and feed the resulting header and payload to decompression. The header carries
 * the method in its flags along with the stored and original sizes, so damage is simulated by
 * altering the header, the payload or both. A refusal is either the quiet "not worthwhile" outcome
 * or an error with a message, and the tests tell the two apart.
 */
#include "vossel/storage/compression.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/storage/compression_pool.hpp"

namespace vossel::storage {
namespace {

// Repeats one sentence and shifts its characters by 0, 1 or 2 in turn for each stretch of 997
// bytes, so bytes 997 to 1993 are one higher than the plain text. The result compresses well
// without being one single repeat.
std::vector<std::byte> text_bytes(std::size_t n) {
  static constexpr std::string_view kWords = "the fragment store keeps every chunk once; ";
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(kWords[i % kWords.size()] + (i / 997) % 3);
  return out;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Eight random bits per byte leave a compressor nothing to save.
std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(gen() & 0xFF);
  return out;
}

// Header of an uncompressed fragment, in the order flags, stored size, content size, with both
// sizes equal. The stored size has 32 bits, so n must fit in that.
Fragment plain(std::size_t n, std::uint32_t extra_flags = 0) {
  return Fragment{extra_flags, static_cast<std::uint32_t>(n), n};
}

// Folds the three outcomes into one string, so a table can compare success, a declined payload and
// an error message in the same way. The variant holds either NotWorthwhile or the shared error,
// which makes the last get valid.
std::string message_of(const std::expected<FragmentBytes, CompressError>& r) {
  if (r) return "<ok>";
  if (std::holds_alternative<NotWorthwhile>(r.error())) return "<not worthwhile>";
  return std::get<error_set::SharedError>(r.error()).display();
}

// Anything but a whole number from 1 to 22 falls back to 6. One leading plus and leading zeros are
// accepted, so "+3" is 3 and "007" is 7, while spaces, a second sign, a fraction or a number too
// big for an int give the fallback.
TEST(CompressionLevelTest, ParsesOnlyPlainLevelsInRange) {
  const struct {
    std::optional<std::string_view> text;
    int level;
  } cases[] = {
      {"19", 19}, {"+3", 3},   {"1", 1},    {"22", 22}, {"0", 6},      {"23", 6},          {"-1", 6},
      {" 5", 6},  {"5 ", 6},   {"abc", 6},  {"", 6},    {std::nullopt, 6}, {"+", 6},       {"-", 6},
      {"+-3", 6}, {"++3", 6}, {"007", 7},  {"3.0", 6}, {"99999999999", 6}, {"-99999999999", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_compression_level(c.text), c.level) << (c.text ? std::string(*c.text) : "<unset>");
  }
  // The environment of the test run is not known here, so only the range of the result can be
  // checked.
  const int level = read_compression_level_env();
  EXPECT_GE(level, 1);
  EXPECT_LE(level, 22);
}

// The product is taken before the division and rounds down: 19 * 95 = 1805 gives 18, and 262144 *
// 95 / 100 gives 249036. For the largest 32-bit size that product needs more than 32 bits.
TEST(CompressionTest, ThresholdIsNinetyFivePercentRoundedDown) {
  EXPECT_EQ(compression_threshold(0), 0u);
  EXPECT_EQ(compression_threshold(100), 95u);
  EXPECT_EQ(compression_threshold(19), 18u);
  EXPECT_EQ(compression_threshold(262144), 249036u);
  EXPECT_EQ(compression_threshold(0xFFFFFFFF), 4080218930u);  // no 32-bit overflow
}

// A mode value outside the named ones, here 200, falls back to zstd just like NotSpecified. The
// sizes go up to 262144, the largest content that is accepted.
TEST(CompressionTest, RoundTripsThroughEachMethod) {
  const struct {
    CompressionMode mode;
    std::uint32_t bit;
  } cases[] = {
      {CompressionMode::NotSpecified, kFragmentFlagZstd}, {CompressionMode::Zstd, kFragmentFlagZstd},
      {CompressionMode::Lz4, kFragmentFlagLz4},           {static_cast<CompressionMode>(200), kFragmentFlagZstd},
  };
  for (std::size_t size : {std::size_t{1000}, std::size_t{65536}, std::size_t{262144}}) {
    const auto data = text_bytes(size);
    // Bits 16 and 17 are the writer's own and must survive both ways.
    const Fragment header = plain(size, 0x30000);
    for (const auto& c : cases) {
      auto packed = compress_fragment(header, data, c.mode);
      ASSERT_TRUE(packed.has_value()) << message_of(packed);
      EXPECT_EQ(packed->header.flags, 0x30000 | c.bit);
      EXPECT_EQ(packed->header.size_content, size);
      EXPECT_EQ(packed->header.size_payload, packed->payload.size());
      // Strictly below the threshold: a payload that only reaches 95 percent of its original size
      // does not count as compressed.
      EXPECT_LT(packed->header.size_payload, compression_threshold(static_cast<std::uint32_t>(size)));
      auto restored = decompress_fragment(packed->header, packed->payload);
      ASSERT_TRUE(restored.has_value()) << restored.error().display();
      // The whole header must match, so decompression has to clear the method bit, set the stored
      // size back to the content size and leave the writer's bits alone.
      EXPECT_EQ(restored->header, header);
      EXPECT_EQ(restored->payload, data);
    }
  }
}

TEST(CompressionTest, CompressIntoFillsTheCallersBufferWithTheSameBytes) {
  std::vector<std::uint8_t> out;
  // Reserved once with room for every payload below, so that the address noted here can show
  // whether a later call allocated a new buffer.
  out.reserve(300000);
  const std::uint8_t* const storage = out.data();
  for (auto mode : {CompressionMode::Zstd, CompressionMode::Lz4}) {
    for (std::size_t size : {std::size_t{1000}, std::size_t{262144}}) {
      const auto data = text_bytes(size);
      out.assign(7, 0xAA);  // earlier content is replaced, not appended to
      auto header = compress_fragment_into(plain(size), data, mode, out);
      auto expected = compress_fragment(plain(size), data, mode);
      ASSERT_TRUE(header.has_value() && expected.has_value());
      // The allocating variant serves as the reference: both must agree on header and bytes for
      // the same input and mode.
      EXPECT_EQ(*header, expected->header);
      ASSERT_EQ(out.size(), expected->payload.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), expected->payload.begin(),
                             [](std::uint8_t a, std::byte b) { return a == std::to_integer<std::uint8_t>(b); }));
      EXPECT_EQ(out.data(), storage) << "a buffer with room is reused";
    }
  }
  // Refusals are the same as compress_fragment's.
  const auto noise = random_bytes(65536, 3);
  // The buffer still holds the output of the last round, and a declined call is told apart by its
  // error type, not by the buffer.
  auto declined = compress_fragment_into(plain(noise.size()), noise, CompressionMode::Zstd, out);
  ASSERT_FALSE(declined.has_value());
  EXPECT_TRUE(std::holds_alternative<NotWorthwhile>(declined.error()));
  auto refused = compress_fragment_into(plain(100), text_bytes(100), CompressionMode::Quarn, out);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<error_set::SharedError>(refused.error()));
  EXPECT_EQ(std::get<error_set::SharedError>(refused.error()).display(), kCompressQuarnDeprecated);
}

// A payload compressed in its own buffer: compressible bytes are replaced by
// their compressed form, refused ones stay as they were.
TEST(CompressionTest, CompressIntoItsOwnBufferReplacesOrKeepsThePayload) {
  const auto to_bytes = [](const std::vector<std::byte>& v) {
    std::vector<std::uint8_t> out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    return out;
  };
  const auto text = text_bytes(65536);
  std::vector<std::uint8_t> buffer = to_bytes(text);
  // The input span points into the very vector that receives the output. The function must
  // therefore finish reading before it resizes or overwrites that vector.
  auto header = compress_fragment_into(plain(buffer.size()), std::as_bytes(std::span(buffer)), CompressionMode::Zstd,
                                       buffer);
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(buffer.size(), header->size_payload);
  auto restored = decompress_fragment(*header, std::as_bytes(std::span(buffer)));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->payload, text);

  const std::vector<std::uint8_t> noise = to_bytes(random_bytes(65536, 5));
  buffer = noise;
  auto declined = compress_fragment_into(plain(buffer.size()), std::as_bytes(std::span(buffer)),
                                         CompressionMode::Zstd, buffer);
  ASSERT_FALSE(declined.has_value());
  // Both length and content must be untouched, since after a refusal the caller goes on to use the
  // buffer as the uncompressed payload.
  EXPECT_EQ(buffer, noise);
}

TEST(CompressionTest, UsesOnlySizePayloadBytesOfLongerInput) {
  auto data = text_bytes(5000);
  // The header says 4000 while 5000 bytes are passed, so the last 1000 must not reach the
  // compressor.
  auto packed = compress_fragment(plain(4000), data, CompressionMode::Zstd);
  ASSERT_TRUE(packed.has_value()) << message_of(packed);
  auto payload = packed->payload;
  // The same rule on the way back: 50 foreign bytes follow the compressed data and must be
  // ignored, because the header's stored size marks the end.
  payload.resize(payload.size() + 50, std::byte{0xEE});  // a longer stored payload
  auto restored = decompress_fragment(packed->header, payload);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  data.resize(4000);
  EXPECT_EQ(restored->payload, data);
}

// An empty payload can never win, since the threshold for size 0 is 0 and no compressed size is
// below that. The outcome is the quiet refusal and not an error.
TEST(CompressionTest, IncompressibleOrEmptyPayloadsAreNotWorthwhile) {
  const auto noise = random_bytes(65536, 7);
  const std::vector<std::byte> nothing;
  for (auto mode : {CompressionMode::Zstd, CompressionMode::Lz4}) {
    EXPECT_EQ(message_of(compress_fragment(plain(noise.size()), noise, mode)), "<not worthwhile>");
    EXPECT_EQ(message_of(compress_fragment(plain(0), nothing, mode)), "<not worthwhile>");
  }
}

// Incompressible chunks are declined after a fast pass; bytes that look
// random byte by byte but repeat, or random bytes over a smaller alphabet,
// must still reach the full compression.
TEST(CompressionTest, HighEntropyBytesThatCompressAreStillCompressed) {
  const auto block = random_bytes(32768, 11);
  std::vector<std::byte> repeated;
  // Eight copies of 32768 bytes make 262144. Only the first copy is incompressible; the other
  // seven are matches, which a look at byte frequencies alone would not reveal.
  for (int i = 0; i < 8; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  auto alphabet = random_bytes(262144, 12);
  // Seven useful bits in eight bring the size to about 262144 * 7 / 8 = 229376, which is below the
  // threshold of 249036.
  for (auto& b : alphabet) b = static_cast<std::byte>(static_cast<unsigned>(b) & 0x7F);  // 7 bits of entropy
  const auto noise = random_bytes(262144, 13);
  const struct {
    const char* name;
    const std::vector<std::byte>* data;
    bool compressed;
  } cases[] = {{"repeated random block", &repeated, true},
               {"random over 128 symbols", &alphabet, true},
               {"random bytes", &noise, false}};
  for (const auto& c : cases) {
    auto packed = compress_fragment(plain(c.data->size()), *c.data, CompressionMode::Zstd);
    EXPECT_EQ(packed.has_value(), c.compressed) << c.name << ": " << message_of(packed);
    // A declined payload has nothing to restore, and the comparison above has already judged it.
    if (!packed) continue;
    EXPECT_LT(packed->header.size_payload, c.data->size() * 95 / 100) << c.name;
    auto restored = decompress_fragment(packed->header, packed->payload);
    ASSERT_TRUE(restored.has_value()) << c.name;
    EXPECT_EQ(restored->payload, *c.data) << c.name;
  }
}

// The table also pins the order of the checks. The Quarn refusal comes before any size check, and
// oversized content is reported before a bad flag, so a header wrong in two ways has one defined
// message. Content of 262145 bytes is one above the limit.
TEST(CompressionTest, RefusesWhatItMustNotCompress) {
  const auto data = text_bytes(262145);
  const struct {
    const char* name;
    Fragment header;
    std::size_t data_size;
    CompressionMode mode;
    const char* message;
  } cases[] = {
      {"quarn mode", plain(100), 100, CompressionMode::Quarn, kCompressQuarnDeprecated},
      {"quarn mode never reaches a size check", Fragment{0x1, 1, 999999}, 0, CompressionMode::Quarn,
       kCompressQuarnDeprecated},
      {"content above threshold", plain(262145), 262145, CompressionMode::Zstd, "fragment has invalid sizes"},
      {"content above threshold beats flags", Fragment{0x8, 10, 262145}, 10, CompressionMode::Zstd,
       "fragment has invalid sizes"},
      {"fragment list", plain(100, kFragmentFlagFragmented), 100, CompressionMode::Zstd, kCompressIncompatible},
      {"already zstd", plain(100, kFragmentFlagZstd), 100, CompressionMode::Lz4, kCompressIncompatible},
      {"unknown method bit", plain(100, 0x80), 100, CompressionMode::Zstd, kCompressIncompatible},
      {"sizes differ", Fragment{0, 100, 101}, 100, CompressionMode::Zstd, kCompressIncompatible},
      {"data shorter than size_payload", plain(100), 99, CompressionMode::Zstd, "fragment has invalid sizes"},
      {"compression disabled", plain(100), 100, CompressionMode::NoCompression, kCompressDisabled},
  };
  for (const auto& c : cases) {
    auto r = compress_fragment(c.header, std::span(data).first(c.data_size), c.mode);
    EXPECT_EQ(message_of(r), c.message) << c.name;
    if (!r && std::holds_alternative<error_set::SharedError>(r.error())) {
      // An error must carry exactly one trace location, so one that picked up further entries on
      // its way out would fail here.
      EXPECT_EQ(std::get<error_set::SharedError>(r.error()).trace().locations.size(), 1u) << c.name;
    }
  }
  // The threshold itself is accepted.
  EXPECT_TRUE(compress_fragment(plain(262144), data, CompressionMode::Zstd).has_value());
}

TEST(DecompressionTest, ChoosesTheFirstMethodBitAndKeepsOnlyStoreBits) {
  const auto data = text_bytes(3000);
  auto lz4 = compress_fragment(plain(3000), data, CompressionMode::Lz4);
  auto zstd = compress_fragment(plain(3000), data, CompressionMode::Zstd);
  ASSERT_TRUE(lz4.has_value() && zstd.has_value());

  Fragment both = lz4->header;
  // The payload really is LZ4 data, so a decoder that preferred the zstd bit would fail on it.
  both.flags |= kFragmentFlagZstd;  // 0x0A: LZ4 wins
  auto from_both = decompress_fragment(both, lz4->payload);
  ASSERT_TRUE(from_both.has_value()) << from_both.error().display();
  EXPECT_EQ(from_both->payload, data);

  Fragment marked = zstd->header;
  // Of these bits, 0x08 is the method and must go, and so must the ranges 0xFC00 and 0xFFC00000.
  // Only 0x100 and 0x200000 remain in the restored header.
  marked.flags = 0x08 | 0x100 | 0x200000 | 0xFC00 | 0xFFC00000;
  auto restored = decompress_fragment(marked, zstd->payload);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(restored->header.flags, 0x100u | 0x200000u);
  EXPECT_EQ(restored->header.size_payload, 3000u);
  EXPECT_EQ(restored->header.size_content, 3000u);
}

TEST(DecompressionTest, DamagedFragmentsFailWithTheirMessages) {
  const auto data = text_bytes(1000);
  auto zstd = compress_fragment(plain(1000), data, CompressionMode::Zstd);
  auto lz4 = compress_fragment(plain(1000), data, CompressionMode::Lz4);
  ASSERT_TRUE(zstd.has_value() && lz4.has_value());
  const auto garbage = random_bytes(200, 3);
  // Changes just the claimed content size and leaves the payload valid. With 1000 real bytes,
  // claims of 999 and 1001 test a mismatch of one byte in each direction.
  auto with = [](Fragment h, std::uint64_t content) {
    h.size_content = content;
    return h;
  };
  // The truncated rows lower the header's stored size by the same one byte, so the size check
  // passes and the decoder itself has to notice that the data ends early.
  auto truncated = [](std::vector<std::byte> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  // Rows with two method bits fix their precedence: 0x0C sets both 0x04 and 0x08, and 0x04 decides
  // the message. A stored size of 201 is one more than the 200 garbage bytes, and the 64-bit
  // maximum shows that a huge content size is refused as a plain size error.
  const struct {
    const char* name;
    Fragment header;
    std::vector<std::byte> payload;
    const char* message;
  } cases[] = {
      {"quarn", Fragment{0x04, 10, 20}, garbage, kQuarnUnsupported},
      {"quarn before zstd", Fragment{0x0C, 10, 20}, garbage, kQuarnUnsupported},
      {"unknown method", Fragment{0x10, 10, 20}, garbage, kUnknownCompression},
      {"unknown high method", Fragment{0x80 | 0x1, 10, 20}, garbage, kUnknownCompression},
      {"content above threshold", Fragment{0x08, 10, 262145}, garbage, "fragment has invalid sizes"},
      {"content at u64 max", Fragment{0x02, 10, ~std::uint64_t{0}}, garbage, "fragment has invalid sizes"},
      {"payload shorter than size_payload", Fragment{0x08, 201, 1000}, garbage, "fragment has invalid sizes"},
      {"zstd output one short", with(zstd->header, 1001), zstd->payload, kInvalidCompressedData},
      {"zstd output one long", with(zstd->header, 999), zstd->payload, kInvalidCompressedData},
      {"lz4 output one short", with(lz4->header, 1001), lz4->payload, kInvalidCompressedData},
      {"lz4 output one long", with(lz4->header, 999), lz4->payload, kInvalidCompressedData},
      {"zstd garbage", Fragment{0x08, 200, 1000}, garbage, kInvalidCompressedData},
      {"lz4 garbage", Fragment{0x02, 200, 1000}, garbage, kInvalidCompressedData},
      {"zstd truncated", Fragment{0x08, zstd->header.size_payload - 1, 1000},
       truncated(zstd->payload, zstd->header.size_payload - 1), kInvalidCompressedData},
      {"lz4 truncated", Fragment{0x02, lz4->header.size_payload - 1, 1000},
       truncated(lz4->payload, lz4->header.size_payload - 1), kInvalidCompressedData},
      {"zstd empty payload", Fragment{0x08, 0, 10}, {}, kInvalidCompressedData},
      {"lz4 empty payload", Fragment{0x02, 0, 10}, {}, kInvalidCompressedData},
  };
  for (const auto& c : cases) {
    auto r = decompress_fragment(c.header, c.payload);
    // Fatal, because reading the error of a successful result is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
}

// Here the header's content size does not matter: 999 and 1001 still decode to the 1000 real
// bytes, and so does 262145, which decompress_fragment refuses. The stored size and the method bit
// are still checked, as the second table shows.
TEST(DecompressionTest, AnyLengthDecodingGivesWhatThePayloadHolds) {
  const auto data = text_bytes(1000);
  for (auto mode : {CompressionMode::Zstd, CompressionMode::Lz4}) {
    auto packed = compress_fragment(plain(1000), data, mode);
    ASSERT_TRUE(packed.has_value());
    for (std::uint64_t content : {999ULL, 1000ULL, 1001ULL, 262145ULL}) {
      Fragment header = packed->header;
      header.size_content = content;
      auto decoded = decompress_payload_any_length(header, packed->payload);
      ASSERT_TRUE(decoded.has_value()) << content << ": " << decoded.error().display();
      EXPECT_EQ(*decoded, data) << content;
    }
  }
  const auto garbage = random_bytes(200, 4);
  const struct {
    Fragment header;
    const char* message;
  } refused[] = {
      {Fragment{0x08, 200, 1000}, kInvalidCompressedData},
      {Fragment{0x02, 200, 1000}, kInvalidCompressedData},
      {Fragment{0x08, 201, 1000}, "fragment has invalid sizes"},
      {Fragment{0x10, 200, 1000}, kUnknownCompression},
  };
  for (const auto& c : refused) {
    auto decoded = decompress_payload_any_length(c.header, garbage);
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error().display(), c.message);
  }
}

TEST(DecompressionTest, FailedDecompressionIsLoggedAtInformationLevel) {
  // The capture has to exist before the failing calls, and it is bound to the compression log
  // target so that lines from elsewhere do not upset the count.
  testing::LogCapture capture(base::kLogTrace, std::string(kCompressLogTarget));
  const auto garbage = random_bytes(64, 9);
  // LZ4 goes first and zstd second; the line checks below depend on this order.
  EXPECT_FALSE(decompress_fragment(Fragment{0x02, 64, 500}, garbage).has_value());
  EXPECT_FALSE(decompress_fragment(Fragment{0x08, 64, 500}, garbage).has_value());
  const auto lines = capture.texts();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start of the line, so a result of 0 means that the
  // line begins with this text. The prefix includes the minus sign, since LZ4 reports failure as a
  // negative number.
  EXPECT_EQ(lines[0].rfind("2 LZ4 decompress failed: -", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("2 Zstd decompress failed: ", 0), 0u) << lines[1];
  // zstd's error codes are huge unsigned values, never negative text.
  EXPECT_EQ(lines[1].find('-'), std::string::npos) << lines[1];
}

// Takes 33 leases without giving any back. The first 32 belong to the pool, and the one with index
// 32 still gets a working context, but one that is not kept. After all are released, 32 are idle
// and the extra one has been freed.
TEST(ZstdContextPoolTest, AdmitsThirtyTwoContextsAndFreesTheRest) {
  for (auto kind : {ZstdContextKind::Compress, ZstdContextKind::Decompress}) {
    ZstdContextPool pool(kind, kind == ZstdContextKind::Compress ? 1u << 20 : 200000);
    std::vector<ZstdContextLease> leases;
    for (int i = 0; i < 33; ++i) {
      auto lease = pool.take();
      ASSERT_TRUE(lease.has_value());
      EXPECT_NE(lease->context(), nullptr);
      EXPECT_EQ(lease->pooled(), i < 32) << i;
      // The leases are moved into the vector to keep them alive; a lease that ended inside the
      // loop would hand its context back, and the next take would only reuse it.
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(pool.idle_count(), 0u);
    leases.clear();
    EXPECT_EQ(pool.idle_count(), 32u);
    EXPECT_EQ(pool.admitted_count(), 32u);
    // Reuse: taking from a full pool makes nothing new.
    auto again = pool.take();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->pooled());
    // One lease is out, so 31 are idle, while the admitted count stays at 32 because lending does
    // not change what the pool owns.
    EXPECT_EQ(pool.idle_count(), 31u);
    EXPECT_EQ(pool.admitted_count(), 32u);
  }
}

TEST(ZstdContextPoolTest, AThreadTakesBackTheContextItGaveBackLast) {
  for (auto kind : {ZstdContextKind::Compress, ZstdContextKind::Decompress}) {
    ZstdContextPool pool(kind, kind == ZstdContextKind::Compress ? 1u << 20 : 200000);
    auto first = pool.take();
    auto second = pool.take();
    ASSERT_TRUE(first && second);
    // The address is noted while the lease is alive, because the lease cannot be asked once it has
    // been reset.
    void* const kept = second->context();
    first.reset();  // takes the lowest slot
    // Released last, so it lies in a higher slot than the first. A pool that simply searched from
    // the lowest slot would return the other context, and the comparison below would fail.
    second.reset();
    auto again = pool.take();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->context(), kept);
    EXPECT_EQ(pool.idle_count(), 1u);
  }
}

// A workspace of 16 bytes cannot hold a context, so take returns empty. The failed attempt must
// not be counted as admitted, or repeated failures would use up the places of the pool.
TEST(ZstdContextPoolTest, WorkspaceTooSmallGivesNoContext) {
  ZstdContextPool pool(ZstdContextKind::Compress, 16);
  EXPECT_FALSE(pool.take().has_value());
  EXPECT_EQ(pool.admitted_count(), 0u);
}

// The number of threads is one more than the 32 contexts that a pool admits, so a moment when all
// of them compress at once goes past that limit. Exhaustion must cost speed at most, never a
// failure.
TEST(CompressionTest, ThirtyThreeConcurrentCompressionsAllSucceed) {
  constexpr int kThreads = 33;
  std::atomic<int> ok{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto data = text_bytes(20000 + static_cast<std::size_t>(t) * 100);
      // Together with the wait below, this is a starting gate: no thread goes on until all 33 have
      // prepared their data, which makes their work overlap. All the threads have to be started,
      // or the early ones would spin forever.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 4; ++round) {
        auto packed = compress_fragment(plain(data.size()), data, CompressionMode::Zstd);
        // A thread that fails leaves without raising the counter, so the final count falls short
        // by one for each failure.
        if (!packed) return;
        auto restored = decompress_fragment(packed->header, packed->payload);
        if (!restored || restored->payload != data) return;
      }
      ok.fetch_add(1);
    });
  }
  // Joining first makes the count final, and it also keeps the counters alive for as long as the
  // threads refer to them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
}

}  // namespace
}  // namespace vossel::storage
