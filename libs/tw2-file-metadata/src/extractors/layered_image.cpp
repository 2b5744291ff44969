/*
 * Reads a Photoshop document and makes a picture from its merged composite; the layers themselves
 * are counted, not drawn. read_composite walks the sections in file order through a PsdCursor,
 * since each section's length is what locates the next. It checks sizes against the document
 * before it allocates the pixels, then spreads the separate channel planes into RGBA.
 * decode_psd_composite hands out those pixels at full size, while LayeredImageExtractor::extract
 * encodes them as a WebP thumbnail and adds metadata.
 */
#include "tw2/file_metadata/extractors/layered_image.hpp"

#include <cstring>

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"

namespace tw2::file_metadata {
namespace {

// Big-endian reads that never run past the document.
class PsdCursor {
 public:
  explicit PsdCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  std::size_t at() const { return at_; }
  // A failed skip leaves the position where it was. The 64-bit length is compared before it is
  // narrowed, so a huge value from the document cannot wrap.
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  // Reads up to 8 bytes, highest first: 01 2C gives 300. A failed read does not move the cursor,
  // and callers that check just the last of several reads depend on that.
  std::optional<std::uint64_t> uint(int width) {
    if (static_cast<std::size_t>(width) > left()) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | bytes_[at_ + i];
    at_ += width;
    return v;
  }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Largest side for version 1 and, below, for the large-document version 2.
constexpr std::uint32_t kPsdMaxSide = 30000;
constexpr std::uint32_t kPsbMaxSide = 300000;

// Null marks a mode number that read_composite refuses; 5 and 6 are among them.
const char* color_space_name(std::uint16_t mode) {
  switch (mode) {
    case 0: return "Bitmap";
    case 1: return "Grayscale";
    case 2: return "Indexed";
    case 3: return "Rgb";
    case 4: return "Cmyk";
    case 7: return "Multichannel";
    case 8: return "Duotone";
    case 9: return "Lab";
    default: return nullptr;
  }
}

ExtractError parse_error(const std::string& why) { return ExtractError::failed("PSD parse error: " + why); }
ExtractError image_failed() { return ExtractError::failed("PSD to image failed"); }

// Unpacks one PackBits row into `row`; false when the input ends early or
// overruns the row.
bool unpack_row(std::span<const std::uint8_t> in, std::span<std::uint8_t> row) {
  std::size_t i = 0, o = 0;
  while (o < row.size()) {
    if (i >= in.size()) return false;
    // The control byte is signed. 2 copies the next 3 bytes, -3 repeats the next byte 4 times, and
    // -128 does nothing. Input left over once the row is full is ignored.
    const auto n = static_cast<std::int8_t>(in[i++]);
    if (n >= 0) {
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      if (count > in.size() - i || count > row.size() - o) return false;
      std::memcpy(row.data() + o, in.data() + i, count);
      i += count, o += count;
    } else if (n != -128) {
      const std::size_t count = static_cast<std::size_t>(1 - n);
      if (i >= in.size() || count > row.size() - o) return false;
      std::memset(row.data() + o, in[i++], count);
      o += count;
    }
  }
  return true;
}

// Reduces one sample to 8 bits; x counts samples, not bytes.
std::uint8_t sample_of(const std::uint8_t* row, std::uint32_t x, std::uint16_t depth) {
  switch (depth) {
    // Pixels run from the top bit down: x = 10 is bit 5 of byte 1.
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // a set bit is black
    // Samples are big-endian, so the first byte is the high one: 0x80FF becomes 0x80.
    case 16: return row[x * 2];
    case 32: {
      std::uint32_t bits = static_cast<std::uint32_t>(row[x * 4]) << 24 | row[x * 4 + 1] << 16 | row[x * 4 + 2] << 8 | row[x * 4 + 3];
      float f;
      std::memcpy(&f, &bits, 4);
      // Written this way round, the test sends NaN to 0 along with zero and negative values. Above
      // it, 0.5 becomes 128 and 1 or more becomes 255.
      if (!(f > 0)) return 0;
      return f >= 1 ? 255 : static_cast<std::uint8_t>(f * 255.0f + 0.5f);
    }
    default: return row[x];
  }
}

// A layer count field: negative when the first alpha channel holds the
// merged transparency.
std::uint32_t count_at(PsdCursor& c) {
  auto count = c.uint(2);
  if (!count) return 0;
  const auto n = static_cast<std::int16_t>(*count);
  // Widened to int before the sign changes, because -32768 has no positive 16-bit counterpart. A
  // field of -3 means 3 layers.
  return static_cast<std::uint32_t>(n < 0 ? -static_cast<int>(n) : n);
}

// The layer count of the layer and mask section. Documents of 16 and 32 bits
// leave the layer info empty and keep their layers in an "Lr16" or "Lr32"
// block after the global layer mask.
std::uint32_t layer_count(std::span<const std::uint8_t> section, bool big) {
  PsdCursor c(section);
  auto info = c.uint(big ? 8 : 4);
  if (!info) return 0;
  // Layer info of at least two bytes begins with the count itself.
  if (*info >= 2) return count_at(c);
  if (!c.skip(*info)) return 0;
  auto mask = c.uint(4);
  if (!mask || !c.skip(*mask)) return 0;
  for (;;) {
    auto signature = c.uint(4), key = c.uint(4);
    // Testing key covers the signature too: if fewer than 4 bytes were left for the signature, the
    // cursor stayed put and the key failed as well.
    if (!key || (*signature != 0x3842494D && *signature != 0x38423634)) return 0;  // "8BIM", "8B64"
    const bool layers = *key == 0x4C723136 || *key == 0x4C723332 || *key == 0x4C617972;  // "Lr16", "Lr32", "Layr"
    // In large documents these keys carry an 8-byte length and the others keep 4. Reading the
    // wrong width would lose the start of the next block.
    const bool wide = big && (layers || *key == 0x4C4D736B || *key == 0x4D743136 || *key == 0x4D743332 ||
                              *key == 0x4D74726E || *key == 0x416C7068 || *key == 0x464D736B || *key == 0x6C6E6B32 ||
                              *key == 0x46456964 || *key == 0x46586964 || *key == 0x50785344);
    auto length = c.uint(wide ? 8 : 4);
    if (!length) return 0;
    if (layers && *length >= 2) return count_at(c);
    if (!c.skip(*length)) return 0;
  }
}

struct PsdComposite {
  PsdDocument doc;
  const char* space = nullptr;
  std::vector<std::uint8_t> rgba;
};

std::expected<PsdComposite, ExtractError> read_composite(std::span<const std::uint8_t> content) {
  PsdCursor c(content);
  auto signature = c.uint(4);
  if (!signature || *signature != 0x38425053) return std::unexpected(parse_error("not a PSD file"));
  auto version = c.uint(2);
  if (!version || (*version != 1 && *version != 2)) return std::unexpected(parse_error("unknown version"));
  const bool big = *version == 2;
  if (!c.skip(6)) return std::unexpected(parse_error("truncated header"));
  auto channels = c.uint(2), height = c.uint(4), width = c.uint(4), depth = c.uint(2), mode = c.uint(2);
  // Checking the last field is enough. If an earlier 4-byte read fails, at most 3 bytes are left;
  // depth can take 2 of them, and mode then fails.
  if (!mode) return std::unexpected(parse_error("truncated header"));
  PsdDocument doc{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height),
                  static_cast<std::uint16_t>(*channels), static_cast<std::uint16_t>(*depth),
                  static_cast<std::uint16_t>(*mode), 0};
  if (doc.channels < 1 || doc.channels > 56) return std::unexpected(parse_error("bad channel count"));
  const std::uint32_t max_side = big ? kPsbMaxSide : kPsdMaxSide;
  if (doc.width == 0 || doc.height == 0 || doc.width > max_side || doc.height > max_side)
    return std::unexpected(parse_error("bad dimensions"));
  if (doc.depth != 1 && doc.depth != 8 && doc.depth != 16 && doc.depth != 32)
    return std::unexpected(parse_error("bad bit depth"));
  const char* space = color_space_name(doc.color_mode);
  if (!space) return std::unexpected(parse_error("unknown colour mode"));

  auto color_data = c.uint(4);
  if (!color_data || !c.skip(*color_data)) return std::unexpected(parse_error("truncated colour mode data"));
  auto resources = c.uint(4);
  if (!resources || !c.skip(*resources)) return std::unexpected(parse_error("truncated image resources"));
  auto layer_section = c.uint(big ? 8 : 4);
  // Checked but not yet consumed, so that layer_count can work on its own slice. The skip after it
  // therefore cannot fail and always lands on the compression field, wherever layer_count stopped.
  if (!layer_section || *layer_section > c.left()) return std::unexpected(parse_error("truncated layer section"));
  if (*layer_section > 0)
    doc.layers = layer_count(c.rest().subspan(0, static_cast<std::size_t>(*layer_section)), big);
  c.skip(*layer_section);

  auto compression = c.uint(2);
  if (!compression) return std::unexpected(image_failed());
  if (*compression != 0 && *compression != 1) return std::unexpected(parse_error("unsupported compression"));
  // Both sides can be within their limits and still multiply to a huge picture, so the pixel count
  // is limited before the buffer is allocated.
  if (static_cast<std::uint64_t>(doc.width) * doc.height > kMaxDecodedPixels)
    return std::unexpected(parse_error("picture too large"));

  // The composite's channels that make the picture.
  const bool gray = doc.color_mode == 1 || doc.color_mode == 0 || doc.color_mode == 8;
  const int red = 0;
  const int green = !gray && doc.channels > 1 ? 1 : -1;
  const int blue = !gray && doc.channels > 2 ? 2 : -1;
  // In the gray modes the second channel is alpha. Otherwise the fourth is, and only in mode 3: in
  // Cmyk the fourth channel is an ink.
  const int alpha = gray ? (doc.channels > 1 ? 1 : -1) : (doc.channels > 3 && doc.color_mode == 3 ? 3 : -1);
  // Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(doc.width) * doc.depth + 7) / 8;
  const std::uint64_t rows = static_cast<std::uint64_t>(doc.channels) * doc.height;

  // Every length is checked against the document before the picture buffer exists.
  std::vector<std::uint64_t> row_offsets;  // of each row of each channel
  std::vector<std::uint64_t> row_lengths;
  std::span<const std::uint8_t> data;
  if (*compression == 0) {
    if (row_bytes * rows > c.left()) return std::unexpected(image_failed());
    data = c.rest();
  } else {
    // Packed data starts with a table of row lengths, one for each row of each channel, with wider
    // entries in large documents.
    const int count_width = big ? 4 : 2;
    if (rows * count_width > c.left()) return std::unexpected(image_failed());
    row_lengths.resize(static_cast<std::size_t>(rows));
    std::uint64_t total = 0;
    // The reads cannot come back empty, since the table's full size was checked just above.
    for (auto& length : row_lengths) total += (length = *c.uint(count_width));
    if (total > c.left()) return std::unexpected(image_failed());
    data = c.rest();
    row_offsets.resize(row_lengths.size());
    std::uint64_t at = 0;
    // Running sum of the lengths: 5, 3, 4 give offsets 0, 5, 8. The total was checked against the
    // remaining data, so every slice taken in fill lies inside it.
    for (std::size_t i = 0; i < row_lengths.size(); ++i) row_offsets[i] = at, at += row_lengths[i];
  }

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(doc.width) * doc.height * 4, 0);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
  // Channels are stored one after another, each with all its rows: channel 2, row 5 of a picture
  // 100 high is row 205. The samples go to every fourth byte of rgba, starting at target. Returns
  // false when a packed row does not unpack to its full width.
  auto fill = [&](int channel, int target) -> bool {
    for (std::uint32_t y = 0; y < doc.height; ++y) {
      const std::uint64_t index = static_cast<std::uint64_t>(channel) * doc.height + y;
      const std::uint8_t* source;
      if (*compression == 0) {
        source = data.data() + index * row_bytes;
      } else {
        if (!unpack_row(data.subspan(static_cast<std::size_t>(row_offsets[index]), static_cast<std::size_t>(row_lengths[index])), row))
          return false;
        source = row.data();
      }
      std::uint8_t* out = rgba.data() + static_cast<std::size_t>(y) * doc.width * 4 + target;
      for (std::uint32_t x = 0; x < doc.width; ++x) out[x * 4] = sample_of(source, x, doc.depth);
    }
    return true;
  };
  // A missing green or blue repeats the first channel, which makes gray pictures come out gray.
  if (!fill(red, 0) || !fill(green >= 0 ? green : red, 1) || !fill(blue >= 0 ? blue : red, 2))
    return std::unexpected(image_failed());
  if (alpha >= 0) {
    if (!fill(alpha, 3)) return std::unexpected(image_failed());
  } else {
    // Without an alpha channel the picture is opaque; the buffer was created with zeros, which
    // would be fully transparent.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  }

  return PsdComposite{doc, space, std::move(rgba)};
}

}  // namespace

// Keeps just the detail text of a failure.
std::expected<DecodedImage, std::string> decode_psd_composite(std::span<const std::uint8_t> content) {
  auto composite = read_composite(content);
  if (!composite) return std::unexpected(composite.error().detail);
  return DecodedImage{std::move(composite->rgba), composite->doc.width, composite->doc.height};
}

ExtractResult LayeredImageExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                             std::optional<std::string_view>, std::optional<std::string_view>) const {
  auto composite = read_composite(content);
  if (!composite) return std::unexpected(composite.error());
  const PsdDocument& doc = composite->doc;
  // Only the pixels are moved out here; doc refers to another member of composite and stays valid
  // for the metadata below.
  auto encoded = encode_thumbnail_webp(RgbaPicture{std::move(composite->rgba), doc.width, doc.height}, edge);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  // Width and height are those of the document, not of the thumbnail.
  nlohmann::json metadata = {{"layers", doc.layers},   {"width", doc.width},       {"height", doc.height},
                             {"bit_depth", doc.depth}, {"color_space", composite->space}};
  return ExtractOutput{std::move(*encoded), std::move(metadata)};
}

}  // namespace tw2::file_metadata
