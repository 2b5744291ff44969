/*
 * Pulls an embedded thumbnail out of an OLE compound file and returns it as WebP. A stream named
 * "Thumbnail" is tried first, then the two spellings of the summary information stream, whose
 * property table is walked by hand to reach the clipboard picture inside. Clipboard bytes lack a
 * file header, so one is built in front of them before decoding. A missing or undecodable
 * candidate lets the search go on, while a stream that exists but cannot be read ends it with an
 * error.
 */
#include "tw2/file_metadata/extractors/compound_document.hpp"

#include <gsf/gsf.h>

#include <cstring>
#include <memory>

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"
#include "tw2/file_metadata/extractors/dwg_preview.hpp"
#include "gsf_start.hpp"

namespace tw2::file_metadata {
namespace {

struct OleUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using OlePtr = std::unique_ptr<T, OleUnref>;

// The caller must have checked that four bytes exist at the offset. The top byte is widened to
// unsigned first, because shifting a byte of 0x80 or more by 24 would not fit a signed int.
std::uint32_t ole_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Bytes that already form an image file decode directly. Only when that fails are they taken for a
// bare DIB, given a BMP header and decoded again.
std::optional<DecodedImage> decode_candidate(std::span<const std::uint8_t> bytes) {
  if (auto image = decode_image(bytes, std::nullopt)) return std::move(*image);
  if (auto bmp = wrap_dib_as_bmp(bytes))
    if (auto image = decode_image(*bmp, "bmp")) return std::move(*image);
  return std::nullopt;  // "cannot decode OLE thumbnail": the search goes on
}

// The placeable-metafile file of a clipboard metafile picture.
std::optional<std::vector<std::uint8_t>> placeable_metafile(std::span<const std::uint8_t> data) {
  if (data.size() < 12) return std::nullopt;
  const int x = std::abs(static_cast<std::int16_t>(data[2] | data[3] << 8)) * 10;
  const int y = std::abs(static_cast<std::int16_t>(data[4] | data[5] << 8)) * 10;
  // The header comes to 22 bytes: 6 here, 10 for the box and units, 6 zeros. Stored extents of 500
  // by 300 give a box from -5000, -3000 to 5000, 3000. The first 8 input bytes are the clipboard's
  // own header and are dropped.
  std::vector<std::uint8_t> out = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0};
  for (int v : {-x, -y, x, y, 1000}) out.push_back(static_cast<std::uint8_t>(v)), out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.insert(out.end(), {0, 0, 0, 0, 0, 0});
  out.insert(out.end(), data.begin() + 8, data.end());
  return out;
}

}  // namespace

std::optional<ClipboardData> summary_thumbnail(std::span<const std::uint8_t> s) {
  // The section offset occupies bytes 44 to 47, so 48 bytes are the least that can be read. A
  // section count of zero means there is no offset to follow.
  if (s.size() < 48 || (s[0] | s[1] << 8) != 0xFFFE || ole_le32(s, 24) == 0) return std::nullopt;
  const std::uint64_t section = ole_le32(s, 44);
  if (section + 8 > s.size()) return std::nullopt;
  const std::uint64_t count = ole_le32(s, section + 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = section + 8 + 8 * i;
    // The count comes from the file and may be huge, so the loop ends at the first entry that
    // would run past the data.
    if (at + 8 > s.size()) break;
    if (ole_le32(s, at) != 17) continue;
    // Property offsets are relative to the section, not the stream. The 64-bit sum cannot wrap,
    // which keeps the bounds check below meaningful.
    const std::uint64_t value = section + ole_le32(s, at + 4);
    if (value + 12 > s.size() || ole_le32(s, value) != 71) return std::nullopt;
    const std::uint64_t size = ole_le32(s, value + 4);
    auto format = static_cast<std::int32_t>(ole_le32(s, value + 8));
    std::uint64_t start = value + 12;
    // A tag of -1 says that the actual format is in the next four bytes, so the picture starts
    // four bytes later.
    if (format == -1) {
      if (value + 16 > s.size()) return std::nullopt;
      format = static_cast<std::int32_t>(ole_le32(s, value + 12));
      start = value + 16;
    }
    // The size counts from the tag onwards. With value 100, size 50 and tag -1, the end is 158 and
    // the start 116, leaving 42 bytes. A size too small to cover the tag puts start past end and
    // is rejected before the subtraction can wrap.
    const std::uint64_t end = std::min<std::uint64_t>(s.size(), value + 8 + size);
    if (start > end) return std::nullopt;
    return ClipboardData{format, s.subspan(start, end - start)};
  }
  return std::nullopt;
}

ExtractResult CompoundDocumentExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                                 std::optional<std::string_view>, std::optional<std::string_view>) const {
  ensure_gsf_started();
  // FALSE leaves ownership of the buffer with the caller, so content must stay alive as long as
  // this input.
  OlePtr<GsfInput> input(gsf_input_memory_new(content.data(), static_cast<gsf_off_t>(content.size()), FALSE));
  if (!input) return std::unexpected(ExtractError::failed("OLE error: cannot open the bytes"));
  GError* error = nullptr;
  OlePtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &error));
  if (!ole) {
    // The message is copied before g_error_free releases it.
    std::string text = error && error->message ? error->message : "not a compound file";
    if (error) g_error_free(error);
    return std::unexpected(ExtractError::failed("OLE error: " + text));
  }
  // A stream larger than the file itself cannot be real.
  auto read_stream = [&](const char* name) -> std::optional<std::expected<std::vector<std::uint8_t>, ExtractError>> {
    OlePtr<GsfInput> stream(gsf_infile_child_by_name(ole.get(), name));
    if (!stream) return std::nullopt;
    const gsf_off_t size = gsf_input_size(stream.get());
    if (size < 0 || static_cast<std::uint64_t>(size) > content.size())
      return std::unexpected(ExtractError::io("stream " + std::string(name) + " has an impossible size"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !gsf_input_read(stream.get(), bytes.size(), bytes.data()))
      return std::unexpected(ExtractError::io("short read of stream " + std::string(name)));
    return bytes;
  };
  auto encoded = [&](DecodedImage image) -> ExtractResult {
    auto picture = encode_thumbnail_webp(RgbaPicture{std::move(image.rgba), image.width, image.height}, edge);
    if (!picture) return std::unexpected(ExtractError::failed(picture.error()));
    return ExtractOutput{std::move(*picture), std::nullopt};
  };
  if (auto thumbnail = read_stream("Thumbnail")) {
    if (!*thumbnail) return std::unexpected(thumbnail->error());
    if (auto image = decode_candidate(**thumbnail)) return encoded(std::move(*image));
  }
  // The hex escape ends at "S", which is no hex digit, so the first name is byte 5 followed by the
  // plain name.
  for (const char* name : {"\x05SummaryInformation", "SummaryInformation"}) {
    auto stream = read_stream(name);
    if (!stream) continue;
    if (!*stream) return std::unexpected(stream->error());
    auto clip = summary_thumbnail(**stream);
    if (!clip) continue;
    // Stays empty for formats other than 8 and 3, which sends the loop on to the next name.
    std::optional<std::vector<std::uint8_t>> file;
    if (clip->format == 8) file = wrap_dib_as_bmp(clip->data);
    else if (clip->format == 3) file = placeable_metafile(clip->data);
    if (!file) continue;
    if (auto image = decode_candidate(*file)) return encoded(std::move(*image));
  }
  return std::unexpected(ExtractError::failed("no thumbnail in OLE file"));
}

}  // namespace tw2::file_metadata
