// The game-engine package extractor: the editor thumbnail table read after
// the package reader, the first readable picture made the thumbnail, and the
// metadata object of the asset-registry block beside it.

#include <algorithm>
#include <cstring>

#include "tw2/file_metadata/extractors/game_package.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata::game_package {

namespace {

template <class T>
std::optional<T> package_read_le(std::span<const std::uint8_t> bytes, std::size_t& at) {
  if (bytes.size() < at || bytes.size() - at < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));  // little-endian machines only, as the rest of the reader
  at += sizeof(T);
  return v;
}

struct PackagePicture {
  std::int32_t width = 0, height = 0;
  std::span<const std::uint8_t> data;
};

// The picture header and data at `offset`; none when any of it lies outside
// the file.
std::optional<PackagePicture> read_package_picture(std::span<const std::uint8_t> bytes, std::int32_t offset) {
  if (offset < 0) return std::nullopt;
  std::size_t at = static_cast<std::size_t>(offset);
  auto width = package_read_le<std::int32_t>(bytes, at);
  auto height = package_read_le<std::int32_t>(bytes, at);
  auto length = package_read_le<std::int32_t>(bytes, at);
  if (!width || !height || !length || *length < 0) return std::nullopt;
  if (bytes.size() - at < static_cast<std::size_t>(*length)) return std::nullopt;
  return PackagePicture{*width, *height, bytes.subspan(at, static_cast<std::size_t>(*length))};
}

void swap_red_and_blue(RgbaPicture& picture) {
  for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) std::swap(picture.pixels[i], picture.pixels[i + 2]);
}

// The decoded picture of an entry, or the message that ends the extraction.
std::expected<RgbaPicture, std::string> decode_package_picture(const PackagePicture& picture) {
  const std::int64_t raw_length = std::int64_t{picture.width} * picture.height * 4;
  if (picture.height >= 0 && static_cast<std::int64_t>(picture.data.size()) == raw_length) {
    if (picture.width <= 0 || picture.height == 0 ||
        picture.data.size() < static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4)
      return std::unexpected(std::string("failed to create image buffer"));
    RgbaPicture out;
    out.width = static_cast<std::uint32_t>(picture.width);
    out.height = static_cast<std::uint32_t>(picture.height);
    out.pixels.assign(picture.data.begin(), picture.data.end());
    swap_red_and_blue(out);  // blue-green-red-alpha to RGBA
    return out;
  }
  auto decoded = decode_rendered_picture(picture.data);
  if (!decoded) {
    std::string cause = decoded.error();
    if (cause.starts_with("decode: ")) cause.erase(0, 8);
    return std::unexpected("thumb decode: " + cause);
  }
  // A negative height marks data saved with red and blue exchanged.
  if (picture.height < 0) swap_red_and_blue(*decoded);
  return decoded;
}

}  // namespace

std::expected<std::vector<ThumbnailEntry>, std::string> read_thumbnail_table(std::span<const std::uint8_t> bytes,
                                                                            const PackageSummary& summary) {
  std::vector<ThumbnailEntry> entries;
  if (summary.thumbnail_table_offset <= 0) return entries;
  if (static_cast<std::uint64_t>(summary.thumbnail_table_offset) > bytes.size())
    return std::unexpected(std::string("bad table"));
  std::size_t at = static_cast<std::size_t>(summary.thumbnail_table_offset);
  auto count = package_read_le<std::int32_t>(bytes, at);
  // Every entry takes at least its two string lengths and its offset.
  if (!count || *count < 0 || static_cast<std::size_t>(*count) > (bytes.size() - at) / 12)
    return std::unexpected(std::string("bad table"));
  entries.reserve(static_cast<std::size_t>(*count));
  for (std::int32_t i = 0; i < *count; ++i) {
    ThumbnailEntry e;
    auto klass = read_engine_string(bytes, at);
    if (!klass) return std::unexpected(klass.error());
    auto path = read_engine_string(bytes, at);
    if (!path) return std::unexpected(path.error());
    auto offset = package_read_le<std::int32_t>(bytes, at);
    if (!offset) return std::unexpected(std::string("bad table"));
    e.object_class = std::move(*klass), e.object_path = std::move(*path), e.offset = *offset;
    entries.push_back(std::move(e));
  }
  return entries;
}

ExtractResult extract_game_package(const PackageSummary& summary, std::span<const std::uint8_t> bytes,
                                   std::uint32_t size) {
  auto table = read_thumbnail_table(bytes, summary);
  if (!table) return std::unexpected(ExtractError::failed("thumbnail iter: " + table.error()));
  ExtractOutput out;
  for (const ThumbnailEntry& entry : *table) {
    auto picture = read_package_picture(bytes, entry.offset);
    if (!picture) continue;  // unreadable entries are skipped
    auto decoded = decode_package_picture(*picture);
    if (!decoded) return std::unexpected(ExtractError::failed(decoded.error()));
    RgbaPicture fitted = std::move(*decoded);
    if (fitted.width > size || fitted.height > size) fitted = box_reduce_to_fit(fitted, size, size);
    auto encoded = encode_thumbnail_webp(fitted, std::max({size, fitted.width, fitted.height}));
    if (!encoded) {
      std::string cause = encoded.error();
      if (cause.starts_with("WebP encode error: ")) cause.erase(0, 19);
      return std::unexpected(ExtractError::failed("WebP encode: " + cause));
    }
    out.thumbnail = std::move(*encoded);
    break;
  }
  // Import paths come from the package reader unchecked; a text that is not
  // UTF-8 would make the copy throw, so its bad bytes become U+FFFD instead.
  if (auto metadata = read_package_metadata(summary, bytes))
    out.metadata = nlohmann::json::parse(metadata->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!out.thumbnail && !out.metadata) return std::unexpected(ExtractError::failed("no thumbnail or metadata"));
  return out;
}

ExtractResult GamePackageExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                            std::optional<std::string_view>, std::optional<std::string_view>) const {
  if (!reader_) return std::unexpected(ExtractError::unsupported());
  auto summary = reader_(content);
  if (!summary) return std::unexpected(ExtractError::failed("oasset parse: " + summary.error()));
  return extract_game_package(*summary, content, edge);
}

}  // namespace tw2::file_metadata::game_package
