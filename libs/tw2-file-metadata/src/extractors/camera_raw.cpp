/*
 * Makes a thumbnail of a camera raw file from the JPEG previews embedded in it, without developing
 * the sensor data. Three sources are tried in turn, each only while no picture has been decoded:
 * fixed offsets in one maker's header, the candidates from a walk over the TIFF directories, and a
 * scan of the whole file for JPEG markers. The preview is then turned by the first directory's
 * orientation tag and encoded. Camera metadata is read separately through Exiv2; without it the
 * extraction still succeeds, but without a decodable preview it fails.
 */
#include "tw2/file_metadata/extractors/camera_raw.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "exiv2_still.hpp"
#include "tw2/git/text.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"

namespace tw2::file_metadata {
namespace {

// Reads of a TIFF structure in its byte order; every read checks the file's end.
class RawTiff {
 public:
  explicit RawTiff(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    if (bytes.size() < 8) return;
    if (bytes[0] == 'I' && bytes[1] == 'I') little_ = true;
    else if (bytes[0] == 'M' && bytes[1] == 'M') little_ = false;
    else return;
    // The byte order has to be settled before this read, because u16 depends on it.
    const auto magic = u16(2);
    valid_ = magic && (*magic == 42 || *magic == 85);
  }
  bool valid() const { return valid_; }
  std::size_t size() const { return bytes_.size(); }
  // Returns nothing when the value would cross the end. Offsets are 64 bits wide, so sums built
  // from the file's 32-bit offsets do not wrap before the check.
  std::optional<std::uint32_t> u16(std::uint64_t at) const {
    if (at + 2 > bytes_.size()) return std::nullopt;
    const auto* p = bytes_.data() + at;
    return little_ ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (at + 4 > bytes_.size()) return std::nullopt;
    const auto* p = bytes_.data() + at;
    return little_ ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24)
                   : (static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
  }
  // Values of an entry at `entry` of type byte, short or long.
  std::vector<std::uint32_t> values(std::uint64_t entry) const {
    // An entry is 12 bytes: tag at 0, type at 2, count at 4, and at 8 either the values or the
    // offset of the values. An empty result covers an unsupported type as well as damage, so
    // callers treat it as a missing tag.
    const auto type = u16(entry + 2), count = u32(entry + 4);
    // The cap on the count keeps a damaged entry from asking for a huge list.
    if (!type || !count || *count > 200000) return {};
    const int width = *type == 1 ? 1 : *type == 3 ? 2 : *type == 4 ? 4 : 0;
    if (!width) return {};
    const std::uint64_t total = static_cast<std::uint64_t>(*count) * width;
    std::uint64_t at = entry + 8;
    // Up to four bytes sit in the entry itself: two shorts are inline, while three shorts take 6
    // bytes and are stored at an offset.
    if (total > 4) {
      auto offset = u32(entry + 8);
      if (!offset) return {};
      at = *offset;
    }
    // This one check covers the whole range, which is why the reads in the loop can be
    // dereferenced without a test.
    if (at + total > bytes_.size()) return {};
    std::vector<std::uint32_t> out;
    out.reserve(std::min<std::uint32_t>(*count, 4096));
    for (std::uint32_t i = 0; i < *count; ++i) {
      const std::uint64_t p = at + static_cast<std::uint64_t>(i) * width;
      out.push_back(width == 1 ? bytes_[p] : width == 2 ? *u16(p) : *u32(p));
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_ = true;
  bool valid_ = false;
};

// Accepts a range that starts inside the file with the JPEG opening bytes. A length running past
// the end is cut rather than refused, as decode_candidate does the same.
bool valid_candidate(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t length) {
  if (offset >= bytes.size()) return false;
  const std::uint64_t end = std::min<std::uint64_t>(offset + length, bytes.size());
  return end - offset > 2 && bytes[offset] == 0xFF && bytes[offset + 1] == 0xD8 && bytes[offset + 2] == 0xFF;
}

// The offset must already lie inside the file, as valid_candidate or the marker scan ensures;
// otherwise subspan would be out of range. A failed decode returns nothing, so the caller moves on
// to its next candidate.
std::optional<DecodedImage> decode_candidate(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                             std::uint64_t length) {
  const std::uint64_t end = std::min<std::uint64_t>(offset + length, bytes.size());
  auto decoded = decode_image(bytes.subspan(offset, end - offset), "jpg");
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Reads tag 274 from the directory the header points to and from no other. The number is returned
// as found, since apply_orientation leaves a picture unchanged for values it does not know.
std::optional<int> first_directory_orientation(const RawTiff& tiff) {
  if (!tiff.valid()) return std::nullopt;
  auto ifd = tiff.u32(4);
  // Offset 0 names no directory; read there, the header would pass for one.
  if (!ifd || *ifd == 0) return std::nullopt;
  auto count = tiff.u16(*ifd);
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t entry = *ifd + 2 + 12ull * i;
    auto tag = tiff.u16(entry);
    // An entry beyond the end of the file stops the search, whatever count the directory declares.
    if (!tag) break;
    if (*tag == 274) {
      auto type = tiff.u16(entry + 2);
      if (!type || (*type != 3 && *type != 4)) return std::nullopt;
      auto v = tiff.values(entry);
      if (v.empty()) return std::nullopt;
      return static_cast<int>(v[0]);
    }
  }
  return std::nullopt;
}

std::string trim(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  // Text of blanks alone has returned above, so the second search always finds a character.
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// Collects a flat JSON object of camera fields, leaving out those that are absent or of an
// unexpected type. It returns nothing when no Exif data or no usable field is found, and Exiv2's
// exceptions end here as well.
std::optional<nlohmann::json> raw_metadata(std::span<const std::uint8_t> bytes) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  try {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::ExifData exif;
    bool read = false;
    try {
      // Thrown only to reach the inner handler, which swallows it so that the direct parse below
      // gets its turn.
      if (!exiv2_detail::exiv2_reads_as_still_picture(bytes)) throw std::runtime_error("not a still picture");
      auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
      if (image.get()) {
        image->readMetadata();
        exif = image->exifData();
        read = !exif.empty();
      }
    } catch (...) {
    }
    if (!read) {
      // Second attempt: the bytes are parsed directly as Exif data, for content that could not be
      // opened as an image or gave no Exif that way. A throw here reaches the outer handler.
      Exiv2::ExifParser::decode(exif, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      read = !exif.empty();
    }
    if (!read) return std::nullopt;
    // The pointer refers into `exif`, which is not changed after this point.
    auto find = [&](const char* key) -> const Exiv2::Exifdatum* {
      auto it = exif.findKey(Exiv2::ExifKey(key));
      return it == exif.end() ? nullptr : &*it;
    };
    // Only short and long values count; a tag of another type is treated as absent instead of
    // being converted.
    auto number = [&](const char* key) -> std::optional<long> {
      const auto* d = find(key);
      if (!d || d->count() == 0) return std::nullopt;
      if (d->typeId() != Exiv2::unsignedShort && d->typeId() != Exiv2::unsignedLong) return std::nullopt;
      return d->toLong(0);
    };
    nlohmann::json out = nlohmann::json::object();
    for (auto [name, key] : {std::pair{"make", "Exif.Image.Make"}, std::pair{"model", "Exif.Image.Model"},
                             std::pair{"lens", "Exif.Photo.LensModel"}, std::pair{"date_time", "Exif.Photo.DateTimeOriginal"}}) {
      const auto* d = find(key);
      if (!d || d->typeId() != Exiv2::asciiString) continue;
      // Older cameras write a local code page; JSON holds only UTF-8.
      const std::string text = git::utf8_lossy(trim(d->toString()));
      if (!text.empty()) out[name] = text;
    }
    // Kept as Exiv2's text, so an exposure stays a fraction such as 1/250 instead of a rounded
    // decimal.
    for (auto [name, key] : {std::pair{"exposure_time", "Exif.Photo.ExposureTime"}, std::pair{"f_number", "Exif.Photo.FNumber"}})
      if (const auto* d = find(key); d && d->count() > 0) out[name] = git::utf8_lossy(d->toString());
    if (auto iso = number("Exif.Photo.ISOSpeedRatings")) out["iso"] = *iso;
    // The Exif dimension is preferred because the first directory of a raw file can describe a
    // small embedded picture instead.
    if (auto w = number("Exif.Photo.PixelXDimension")) out["width"] = *w;
    else if (auto w2 = number("Exif.Image.ImageWidth")) out["width"] = *w2;
    if (auto h = number("Exif.Photo.PixelYDimension")) out["height"] = *h;
    else if (auto h2 = number("Exif.Image.ImageLength")) out["height"] = *h2;
    if (const auto* r = find("Exif.Image.XResolution"); r && r->count() > 0) {
      const auto rational = r->toRational(0);
      if (rational.second != 0) {
        double ppi = static_cast<double>(rational.first) / rational.second;
        // Unit 3 is pixels per centimetre: 118 becomes about 299.7 per inch. Without a unit the
        // number is taken as per inch.
        if (auto unit = number("Exif.Image.ResolutionUnit"); unit && *unit == 3) ppi *= 2.54;
        if (ppi > 0 && std::isfinite(ppi)) out["resolution_ppi"] = ppi;
      }
    }
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
#pragma GCC diagnostic pop
}

// Limits the directories one file can make the walk read, so a long chain still ends.
constexpr int kMaxDirectories = 64;

// Only the first `keep` distinct offsets from the top of the stack that are
// not yet walked can still be taken, so the rest is dropped without changing
// the walk: sub-directory lists repeated over thousands of entries would
// otherwise grow the stack by gigabytes.
void trim_directory_stack(std::vector<std::uint32_t>& stack, const std::set<std::uint32_t>& seen, std::size_t keep) {
  std::vector<std::uint32_t> top;
  std::set<std::uint32_t> kept;
  for (auto it = stack.rbegin(); it != stack.rend() && top.size() < keep; ++it)
    if (*it != 0 && !seen.contains(*it) && kept.insert(*it).second) top.push_back(*it);
  // `top` was gathered from the top down, so it is written back reversed to keep the pop order.
  // With keep = 2 and nothing walked yet, 5, 7, 5, 9 becomes 5, 9.
  stack.assign(top.rbegin(), top.rend());
}

}  // namespace

std::optional<nlohmann::json> camera_exif_metadata(std::span<const std::uint8_t> bytes) { return raw_metadata(bytes); }

// Walks the TIFF directories depth first and returns offset and length pairs as the file declares
// them. They may repeat, overlap or point outside the file, so each has to pass valid_candidate
// before use.
std::vector<std::pair<std::uint64_t, std::uint64_t>> raw_preview_candidates(std::span<const std::uint8_t> bytes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  RawTiff tiff(bytes);
  if (!tiff.valid()) return out;
  // Can be dereferenced because a valid header implies at least 8 bytes.
  std::vector<std::uint32_t> queue{*tiff.u32(4)};
  std::set<std::uint32_t> seen;
  int walked = 0;
  const auto push = [&](std::uint32_t offset) {
    queue.push_back(offset);
    if (queue.size() > 4096) trim_directory_stack(queue, seen, static_cast<std::size_t>(kMaxDirectories - walked));
  };
  while (!queue.empty() && walked < kMaxDirectories) {
    const std::uint32_t ifd = queue.back();
    queue.pop_back();
    // Skipping offsets already seen breaks directory loops, and repeats do not use up the limit.
    if (ifd == 0 || !seen.insert(ifd).second) continue;
    ++walked;
    auto count = tiff.u16(ifd);
    if (!count) continue;
    std::optional<std::uint32_t> compression, jpeg_offset, jpeg_length;
    std::vector<std::uint32_t> strips, strip_counts;
    bool have_strips = false, have_counts = false;
    for (std::uint32_t i = 0; i < *count; ++i) {
      const std::uint64_t entry = ifd + 2 + 12ull * i;
      // With the whole entry inside the file, the direct reads of its fields below cannot fail.
      if (entry + 12 > tiff.size()) break;
      const std::uint32_t tag = *tiff.u16(entry);
      switch (tag) {
        case 46:
          // Here the entry itself describes the data: its count is the length in bytes and its
          // value field is the offset.
          if (*tiff.u32(entry + 8) < tiff.size()) out.emplace_back(*tiff.u32(entry + 8), *tiff.u32(entry + 4));
          break;
        case 259:
          if (auto v = tiff.values(entry); !v.empty()) compression = v[0];
          break;
        case 273: strips = tiff.values(entry), have_strips = true; break;
        case 279: strip_counts = tiff.values(entry), have_counts = true; break;
        case 330:
          // Tag 330 lists sub-directories, and each of them joins the walk.
          for (auto v : tiff.values(entry)) push(v);
          break;
        case 513:
          if (auto v = tiff.values(entry); !v.empty()) jpeg_offset = v[0];
          break;
        case 514:
          if (auto v = tiff.values(entry); !v.empty()) jpeg_length = v[0];
          break;
        case 34665:
          if (auto v = tiff.values(entry); !v.empty()) push(v[0]);
          break;
        default: break;
      }
    }
    // Offset and length are separate tags, so the pair can be formed only once the whole directory
    // has been read.
    if (jpeg_offset && jpeg_length) out.emplace_back(*jpeg_offset, *jpeg_length);
    // Compression 6 and 7 mark JPEG data. The strips are taken as lying one after another: strips
    // of 1000, 1000 and 500 bytes with the first at 4096 give the pair (4096, 2500).
    if (compression && (*compression == 6 || *compression == 7) && have_strips && have_counts && !strips.empty() &&
        strips.size() == strip_counts.size()) {
      std::uint64_t total = 0;
      for (auto c : strip_counts) total += c;
      out.emplace_back(strips[0], total);
    }
    // The next directory's offset follows the last entry: a directory at 8 with 10 entries has it
    // at 8 + 2 + 120 = 130.
    if (auto next = tiff.u32(ifd + 2 + 12ull * *count); next && *next != 0) push(*next);
  }
  return out;
}

ExtractResult CameraRawExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                          std::optional<std::string_view>, std::optional<std::string_view>) const {
  std::optional<DecodedImage> preview;
  // The 92 bytes cover the last header read, four bytes at 88. These fields are big-endian
  // whatever the order of any TIFF data.
  if (content.size() >= 92 && std::equal(content.begin(), content.begin() + 15, "FUJIFILMCCD-RAW")) {
    const auto be = [&](std::size_t at) {
      return static_cast<std::uint32_t>(content[at]) << 24 | content[at + 1] << 16 | content[at + 2] << 8 | content[at + 3];
    };
    if (valid_candidate(content, be(84), be(88))) preview = decode_candidate(content, be(84), be(88));
  }
  if (!preview) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> valid;
    std::set<std::uint64_t> offsets;
    for (const auto& [offset, length] : raw_preview_candidates(content))
      if (valid_candidate(content, offset, length) && offsets.insert(offset).second) valid.emplace_back(offset, length);
    // Length stands in for picture size, so the largest preview is tried first and smaller ones
    // serve if it does not decode. Ties keep the order of the walk.
    std::stable_sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [offset, length] : valid)
      if ((preview = decode_candidate(content, offset, length))) break;
  }
  // Last resort, needing no structure at all: each stretch from a JPEG start marker to the next
  // end marker is a candidate.
  if (!preview) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> streams;
    std::size_t at = 0;
    while (at + 2 < content.size()) {
      if (!(content[at] == 0xFF && content[at + 1] == 0xD8 && content[at + 2] == 0xFF)) {
        ++at;
        continue;
      }
      std::size_t end = at + 3;
      while (end + 1 < content.size() && !(content[end] == 0xFF && content[end + 1] == 0xD9)) ++end;
      // If no end marker follows this start, none follows a later one either, so the scan is over.
      if (end + 1 >= content.size()) break;
      const std::uint64_t length = end + 2 - at;
      // Streams of up to 1024 bytes are passed over.
      if (length > 1024) streams.emplace_back(at, length);
      // Resumes behind the end marker, so the streams found never overlap.
      at = end + 2;
    }
    std::stable_sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [offset, length] : streams)
      if ((preview = decode_candidate(content, offset, length))) break;
  }
  if (!preview) return std::unexpected(ExtractError::failed("no decodable preview found"));
  // The tag comes from the raw file itself, not from the preview that was cut out of it.
  if (auto orientation = first_directory_orientation(RawTiff(content)))
    preview = apply_orientation(std::move(*preview), *orientation);
  auto encoded = encode_thumbnail_webp(RgbaPicture{std::move(preview->rgba), preview->width, preview->height}, edge);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  return ExtractOutput{std::move(*encoded), raw_metadata(content)};
}

}  // namespace tw2::file_metadata
