/*
 * Finds the preview picture stored inside a .blend file and turns it into a WebP thumbnail;
 * nothing is rendered. Content that starts with the gzip or zstd magic is unpacked first, both
 * decoders passing their output through one bounded collector. The text header then gives the
 * layout, pointer width and byte order, which together fix the size of a block header, and the
 * blocks are walked in file order until the one tagged TEST. Its pixels are size-checked, flipped
 * and handed to the encoder.
 */
#include "tw2/file_metadata/extractors/blender.hpp"

#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata {
namespace {

ExtractError blend_error(std::string message) { return ExtractError::failed(std::move(message)); }

// The size of the inflated file is outside data; a bound keeps a small
// hostile file from filling memory. Blender writes the preview near the start,
// so a large scene keeps it within the bounded prefix. True once full.
bool keep(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> more) {
  // The subtraction cannot wrap, because the insert below never lets the result pass the bound. A
  // chunk that overshoots is cut, and the true result tells the decoder to stop without an error.
  const std::size_t room = static_cast<std::size_t>(kMaxBlenderInflated) - out.size();
  out.insert(out.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(std::min(room, more.size())));
  return out.size() == kMaxBlenderInflated;
}

// Inflates through a 64 KiB buffer until the first gzip stream ends or the bound is reached.
// Stopping at the bound counts as success and returns the prefix, while input that runs out
// earlier is an error.
std::expected<std::vector<std::uint8_t>, ExtractError> gunzip(std::span<const std::uint8_t> in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own header.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(blend_error("gzip: cannot start the decoder"));
  std::vector<std::uint8_t> out;
  z.next_in = const_cast<Bytef*>(in.data());
  // The field is 32 bits wide, so a larger size is clamped rather than wrapped to a small number.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  std::uint8_t buffer[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // zlib leaves msg null for some failures. Output room is fresh on each turn, so Z_BUF_ERROR
      // here means the input ran out.
      const std::string text = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "corrupt stream");
      inflateEnd(&z);
      return std::unexpected(blend_error("gzip: " + text));
    }
    if (keep(out, std::span<const std::uint8_t>(buffer, sizeof buffer - z.avail_out))) break;
  }
  inflateEnd(&z);
  return out;
}

// Decodes frame after frame until the input is used up, then drains the decoder. `last` carries
// zstd's own verdict: 0 means a frame is finished and flushed, anything else means more is
// expected.
std::expected<std::vector<std::uint8_t>, ExtractError> unzstd(std::span<const std::uint8_t> in) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> d(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!d) return std::unexpected(blend_error("zstd: cannot start the decoder"));
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(ZSTD_DStreamOutSize());
  // Starts nonzero so that input which never completes a frame cannot pass for a finished one.
  std::size_t last = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(d.get(), &output, &input);
    if (ZSTD_isError(last)) return std::unexpected(blend_error(std::string("zstd: ") + ZSTD_getErrorName(last)));
    if (keep(out, std::span<const std::uint8_t>(buffer.data(), output.pos))) return out;
    if (output.pos == 0 && input.pos == input.size) break;
  }
  for (;;) {  // flush what the decoder still holds
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    // Another call after a finished frame would start a new one and return nonzero, turning a good
    // file into an incomplete one.
    if (last == 0) break;
    last = ZSTD_decompressStream(d.get(), &output, &input);
    if (ZSTD_isError(last)) return std::unexpected(blend_error(std::string("zstd: ") + ZSTD_getErrorName(last)));
    if (keep(out, std::span<const std::uint8_t>(buffer.data(), output.pos))) return out;
    if (output.pos == 0) break;
  }
  if (last != 0) return std::unexpected(blend_error("zstd: incomplete frame"));
  return out;
}

// Reads up to 8 bytes in either order: 01 02 gives 513 when little-endian and 258 when big-endian.
// The caller checks that the bytes exist.
std::uint64_t read_uint(const std::uint8_t* p, int n, bool little) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[little ? i : n - 1 - i]) << (8 * i);
  return v;
}

}  // namespace

ExtractResult BlenderExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                        std::optional<std::string_view>, std::optional<std::string_view>) const {
  std::vector<std::uint8_t> inflated;
  // A view of either the caller's bytes or `inflated`, which is declared at this level so that it
  // outlives the view.
  std::span<const std::uint8_t> file = content;
  if (content.size() >= 2 && content[0] == 0x1F && content[1] == 0x8B) {
    auto out = gunzip(content);
    if (!out) return std::unexpected(out.error());
    inflated = std::move(*out);
    file = inflated;
  } else if (content.size() >= 4 && content[0] == 0x28 && content[1] == 0xB5 && content[2] == 0x2F && content[3] == 0xFD) {
    auto out = unzstd(content);
    if (!out) return std::unexpected(out.error());
    inflated = std::move(*out);
    file = inflated;
  }
  if (file.size() < 12 || std::memcmp(file.data(), "BLENDER", 7) != 0) return std::unexpected(blend_error("not a Blender file"));
  // The older header has the pointer mark at byte 7; the newer one has its own length there in
  // decimal. "BLENDER17-01v0500" gives a 17-byte header, 8-byte pointers and little-endian order.
  const bool new_layout = file[7] >= '0' && file[7] <= '9';
  std::size_t header = 12;
  if (new_layout) {
    std::size_t value = 0, i = 7;
    while (i < file.size() && i < 16 && file[i] >= '0' && file[i] <= '9') value = value * 10 + (file[i++] - '0');
    // The upper limits keep the two scans below inside the file.
    if (value < 12 || value > 64 || value > file.size()) return std::unexpected(blend_error("unreadable header length"));
    header = value;
  }
  std::size_t pointer = 0, at = 7;
  for (; at < header; ++at)
    if (file[at] == '_' || file[at] == '-') {
      pointer = file[at] == '_' ? 4 : 8;
      break;
    }
  if (!pointer) return std::unexpected(blend_error("invalid pointer size"));
  std::optional<bool> little;
  for (std::size_t i = at + 1; i < header; ++i)
    if (file[i] == 'v' || file[i] == 'V') {
      little = file[i] == 'v';
      break;
    }
  if (!little) return std::unexpected(blend_error("invalid endian"));

  // With 8-byte pointers a block header takes 24 bytes in the old layout and 32 in the new.
  const std::size_t block_header = new_layout ? 24 + pointer : 16 + pointer;
  std::size_t pos = header;
  std::optional<std::span<const std::uint8_t>> test;
  // A block is skipped only when it fits, so pos never passes the end and this subtraction cannot
  // wrap.
  while (file.size() - pos >= block_header) {
    const std::uint8_t* b = file.data() + pos;
    const std::uint64_t length = new_layout ? read_uint(b + 8 + pointer, 8, *little) : read_uint(b + 4, 4, *little);
    const std::size_t data_at = pos + block_header;
    // Compared by subtraction, since adding a 64-bit length taken from the file could overflow.
    const bool fits = length <= file.size() - data_at;
    if (std::memcmp(b, "TEST", 4) == 0) {
      if (fits) test = file.subspan(data_at, static_cast<std::size_t>(length));
      break;
    }
    if (std::memcmp(b, "ENDB", 4) == 0 || !fits) break;
    pos = data_at + static_cast<std::size_t>(length);
  }
  if (!test) return std::unexpected(blend_error("TEST block not found"));
  if (test->size() < 8) return std::unexpected(blend_error("TEST block too small"));
  const std::uint64_t w = read_uint(test->data(), 4, true), h = read_uint(test->data() + 4, 4, true);
  // Both factors are below 2^32, so the product is exact, and this limit keeps the multiplication
  // by 4 below within 64 bits.
  if (w * h > (1ull << 62) - 1) return std::unexpected(blend_error("implausible preview size"));
  // Checked before the allocation, so the buffer is never larger than the pixel data actually
  // present.
  if (test->size() - 8 < w * h * 4) return std::unexpected(blend_error("incomplete pixel data"));
  if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) return std::unexpected(blend_error("image from pixels failed"));
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h * 4));
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  // The rows are stored bottom first: with h = 3, output row 0 comes from stored row 2.
  for (std::uint64_t y = 0; y < h; ++y)
    std::memcpy(rgba.data() + y * row, test->data() + 8 + (h - 1 - y) * row, row);
  auto encoded = encode_thumbnail_webp(
      RgbaPicture{std::move(rgba), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}, edge);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  return ExtractOutput{std::move(*encoded), std::nullopt};
}

}  // namespace tw2::file_metadata
