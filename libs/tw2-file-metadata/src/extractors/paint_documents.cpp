/*
 * Turns ZBrush and .clip content into WebP thumbnails by finding a preview already stored in the
 * bytes, not by rendering the document. The ZBrush route unpacks run-length coded colour planes in
 * memory and hands the content to an optional fallback extractor when that fails. The .clip route
 * copies an embedded SQLite database into a temporary folder and reads one picture blob from it
 * under limits on work and size. Both routes end in webp_output, and failures come back as
 * ExtractError values.
 */
#include "tw2/file_metadata/extractors/paint_documents.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tw2/sqlite/database.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"

namespace tw2::file_metadata {
namespace fs = std::filesystem;

namespace {

// Uses "%g" so that a rejected dimension reads naturally in the error text: 12.5 stays "12.5",
// 5000 has no trailing zeros, and NaN or infinity still print as words.
std::string plain_number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Takes over the pixels, which must hold w * h * 4 bytes, and wraps the encoder's error text in an
// ExtractError.
ExtractResult webp_output(std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h, std::uint32_t edge) {
  auto encoded = encode_thumbnail_webp(RgbaPicture{std::move(rgba), w, h}, edge);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  return ExtractOutput{std::move(*encoded), std::nullopt};
}

}  // namespace

// Width and height are floats at bytes 132 and 136, and the layout number at byte 166 decides
// where the run-length data starts. That data holds the whole red plane, then green, then blue.
std::expected<RgbPlanes, std::string> decode_zbrush_preview(std::span<const std::uint8_t> c) {
  auto dimension = [&](std::size_t at) -> std::expected<std::uint32_t, std::string> {
    if (at + 4 > c.size()) return std::unexpected("ZBrush header too short");
    float v;
    std::memcpy(&v, c.data() + at, 4);
    // Must come before the cast, which is undefined for NaN or values out of range. The cap of
    // 4096 also bounds the buffers below: at most 16,777,216 pixels, or 50,331,648 plane bytes.
    if (!std::isfinite(v) || v < 1 || v > 4096 || v != std::floor(v))
      return std::unexpected("implausible ZBrush preview dimension " + plain_number(v));
    return static_cast<std::uint32_t>(v);
  };
  auto w = dimension(132);
  if (!w) return std::unexpected(w.error());
  auto h = dimension(136);
  if (!h) return std::unexpected(h.error());
  // The dimensions only prove 140 bytes; the two layout bytes end at 168.
  if (c.size() < 168) return std::unexpected("ZBrush header too short");
  const std::uint32_t layout = c[166] | c[167] << 8;
  std::size_t at;
  switch (layout) {
    case 5: at = 232; break;
    case 8: at = 248; break;
    case 9:
    case 10: at = 252; break;
    default: return std::unexpected("unknown ZBrush layout " + std::to_string(layout));
  }
  if (c.size() < at) return std::unexpected("ZBrush file ends before its preview");
  const std::size_t plane = static_cast<std::size_t>(*w) * *h;
  const std::size_t expected = plane * 3;
  std::vector<std::uint8_t> planes;
  planes.reserve(expected);
  while (planes.size() < expected && at < c.size()) {
    const std::uint8_t control = c[at++];
    // A control byte from 128 up copies 256 - control bytes as they are: 254 copies 2, 128 copies
    // 128. A lower one repeats the next byte that many times: 5 then 255 gives five bytes of 255.
    if (control >= 128) {
      const std::size_t n = 256 - control;
      if (n > c.size() - at) break;
      planes.insert(planes.end(), c.begin() + at, c.begin() + at + n);
      at += n;
    } else {
      if (at >= c.size()) break;
      planes.insert(planes.end(), control, c[at++]);
    }
  }
  // Both breaks above end here as short data. The last run may overshoot by up to 127 bytes, which
  // the loop below leaves unread.
  if (planes.size() < expected)
    return std::unexpected("RLE: got " + std::to_string(planes.size()) + " bytes, expected " + std::to_string(expected));
  RgbPlanes out{std::vector<std::uint8_t>(plane * 4), *w, *h};
  for (std::size_t i = 0; i < plane; ++i) {
    // Gathers one pixel from three planes: in a 2 x 2 picture, pixel 1 takes bytes 1, 5 and 9.
    out.rgba[i * 4] = planes[i];
    out.rgba[i * 4 + 1] = planes[plane + i];
    out.rgba[i * 4 + 2] = planes[2 * plane + i];
    out.rgba[i * 4 + 3] = 255;
  }
  return out;
}

ExtractResult ZbrushExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                       std::optional<std::string_view> extension,
                                       std::optional<std::string_view> path) const {
  auto preview = decode_zbrush_preview(content);
  if (preview) return webp_output(std::move(preview->rgba), preview->width, preview->height, edge);
  // The fallback's answer replaces the preview error, which is reported only when no fallback is
  // set.
  if (fallback_) return fallback_->extract(content, edge, extension, path);
  return std::unexpected(ExtractError::failed(preview.error()));
}

ExtractResult ClipStudioExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                           std::optional<std::string_view>, std::optional<std::string_view>) const {
  // The closing zero byte is part of the match, so the bare words in other data do not count as a
  // database.
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  std::optional<std::size_t> start;
  for (std::size_t at = 0; at + 16 < content.size(); ++at)
    if (content[at] == 'S' && std::memcmp(content.data() + at, kHeader, 16) == 0) {
      start = at;
      break;
    }
  if (!start) return std::unexpected(ExtractError::failed("SQLite DB not found in .clip"));
  // The throwing form would escape as an exception when TMPDIR names no folder.
  std::error_code temp_error;
  const fs::path temp = fs::temp_directory_path(temp_error);
  if (temp_error) return std::unexpected(ExtractError::failed("tempdir: " + temp_error.message()));
  std::string folder_template = (temp / "tw2-clip-XXXXXX").string();
  if (!::mkdtemp(folder_template.data()))
    return std::unexpected(ExtractError::failed("tempdir: " + std::error_code(errno, std::generic_category()).message()));
  const fs::path folder = folder_template;
  // Declared right after the folder is made, so that each return below deletes it. The error_code
  // form keeps the destructor from throwing.
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } remove{folder};
  const fs::path file = folder / "clip.db";
  {
    // Cleared so that an errno left by an earlier call is not reported as the reason for this
    // write.
    errno = 0;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data() + *start), static_cast<std::streamsize>(content.size() - *start));
    // Closed before the check, because buffered bytes may fail to reach the disk only now.
    out.close();
    // The stream keeps no reason of its own; the failed call left it in errno.
    if (!out) return std::unexpected(ExtractError::io(std::error_code(errno ? errno : EIO, std::generic_category()).message()));
  }
  std::vector<std::uint8_t> blob;
  {
    auto db = sqlite::Database::open(file, sqlite::Database::Mode::read_only);
    if (!db) return std::unexpected(ExtractError::failed("SQLite open: " + db.error().message));
    // The file comes from outside: CanvasPreview may be a view that never
    // ends, which would hold a thumbnail worker for good. Reading one row of
    // a table takes a few dozen instructions.
    db->limit_work(10'000'000);
    // No stored value is larger than the database holding it; a larger one
    // is computed (zeroblob, randomblob) to make the worker allocate gigabytes.
    db->limit_length(static_cast<int>(std::min<std::size_t>(content.size() - *start, INT_MAX)));
    auto query = db->prepare("SELECT ImageData FROM CanvasPreview LIMIT 1");
    if (!query) return std::unexpected(ExtractError::failed("query: " + query.error().message));
    auto row = query->step();
    if (!row) return std::unexpected(ExtractError::failed("query: " + row.error().message));
    if (!*row) return std::unexpected(ExtractError::failed("query: no preview row"));
    // A NULL reads as an empty blob, which would pass for a broken picture.
    if (query->is_null(0)) return std::unexpected(ExtractError::failed("query: ImageData is NULL"));
    // Kept outside the block, so the bytes outlive the query and the database.
    blob = query->blob(0);
  }
  auto image = decode_image(blob, std::nullopt);
  if (!image) return std::unexpected(ExtractError::failed("image decode: " + image.error()));
  return webp_output(std::move(image->rgba), image->width, image->height, edge);
}

}  // namespace tw2::file_metadata
