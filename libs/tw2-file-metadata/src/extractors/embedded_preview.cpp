/*
 * Finds the preview picture that a design file carries inside it and returns it re-encoded as a
 * WebP thumbnail. Each extractor cuts out candidate bytes, from a ZIP entry, a RIFF chunk or a PNG
 * lying anywhere in the content, then hands them to decode_image and the shared encoding step. A
 * dispatcher picks the Sketch, CorelDRAW or PNG route by extension, while the FreeCAD extractor
 * stands apart from it. Archive handles only move forward, so each listing or entry read opens the
 * content afresh. The PNG and FreeCAD extractors can pass the whole content to a fallback.
 */
#include "tw2/file_metadata/extractors/embedded_preview.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"
#include "tw2/file_metadata/extractors/dwg_preview.hpp"

namespace tw2::file_metadata {
namespace {

// Lets unique_ptr release the handle on every early return.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  // libarchive may have no message set, and building a string from a null pointer is undefined.
  return text ? text : "unknown archive error";
}

ExtractResult encoded_output(DecodedImage image, std::uint32_t edge) {
  auto encoded = encode_thumbnail_webp(RgbaPicture{std::move(image.rgba), image.width, image.height}, edge);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  return ExtractOutput{std::move(*encoded), std::nullopt};
}

// Opens `bytes` as a ZIP archive; the error text when it is none.
std::expected<std::unique_ptr<archive, ArchiveFree>, std::string> open_zip(std::span<const std::uint8_t> bytes) {
  // The handle reads straight from `bytes` without copying them, so they must outlive it.
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected("out of memory");
  // ZIP is the only format enabled, so other archive types that libarchive knows are refused.
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(archive_text(a.get()));
  return a;
}

// Little-endian, without a bounds check: the caller must make sure that four bytes exist at `at`.
// The top byte is widened before its shift so that it cannot reach the sign bit of an int.
std::uint32_t riff_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The data of the first "DISP" chunk among `chunks`, descending into "LIST"
// chunks up to `depth` levels.
std::optional<std::span<const std::uint8_t>> find_disp(std::span<const std::uint8_t> chunks, int depth) {
  std::size_t at = 0;
  // `at` never exceeds the size here, which keeps the unsigned subtraction from wrapping; the
  // break at the loop's end upholds that.
  while (chunks.size() - at >= 8) {
    const auto id = chunks.subspan(at, 4);
    std::size_t length = riff_le32(chunks, at + 4);
    const std::size_t start = at + 8;
    // A declared length running past the end is cut to what is there, so a truncated file can
    // still yield its chunk.
    length = std::min(length, chunks.size() - start);
    const auto data = chunks.subspan(start, length);
    if (std::memcmp(id.data(), "DISP", 4) == 0) return data;
    // A LIST chunk's data begins with a four-byte type, and its inner chunks start after it. The
    // depth bound keeps nested lists from exhausting the stack.
    if (std::memcmp(id.data(), "LIST", 4) == 0 && depth > 0 && data.size() >= 4)
      if (auto inner = find_disp(data.subspan(4), depth - 1)) return inner;
    // Chunks are padded to even length: one at 0 with 5 data bytes is followed by the next at 14.
    // The pad byte may be absent at the end, which puts `at` one past it.
    at = start + length + (length & 1);
    if (at > chunks.size()) break;
  }
  return std::nullopt;
}

// Why an entry could not be had: `located` tells a failed read of the entry
// itself from an archive in which it was never reached.
struct EntryFailure {
  bool located = false;
  std::string text;
};

// Reads the first entry whose name matches exactly, so a later duplicate is never seen. At most
// `limit` bytes are gathered, counted as they are unpacked rather than taken from the size the
// header declares.
std::expected<std::vector<std::uint8_t>, EntryFailure> find_and_read_entry(std::span<const std::uint8_t> bytes,
                                                                           std::string_view name, std::uint64_t limit) {
  auto a = open_zip(bytes);
  if (!a) return std::unexpected(EntryFailure{false, a.error()});
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) return std::unexpected(EntryFailure{false, "no entry " + std::string(name)});
    // A warning still leaves a usable entry; any other code ends the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(EntryFailure{false, archive_text(a->get())});
    const char* path = archive_entry_pathname(entry);
    // Entries without a readable name are passed over. Asking for the next header skips the unread
    // data.
    if (!path || name != path) continue;
    std::vector<std::uint8_t> out;
    char buffer[65536];
    for (;;) {
      const auto n = archive_read_data(a->get(), buffer, sizeof buffer);
      if (n < 0) return std::unexpected(EntryFailure{true, archive_text(a->get())});
      if (n == 0) return out;
      // Tested before appending, so the buffer never grows beyond the limit.
      if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EntryFailure{true, "entry too large"});
      out.insert(out.end(), buffer, buffer + n);
    }
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_zip_entry(std::span<const std::uint8_t> bytes,
                                                                      std::string_view name, std::uint64_t limit) {
  auto entry = find_and_read_entry(bytes, name, limit);
  if (!entry) return std::unexpected(std::move(entry.error().text));
  return std::move(*entry);
}

// Walks backwards, so the first signature met with an "IEND" after it is the last such in the
// file. Three results are told apart: no image, an image, and an empty span for one whose end is
// cut off.
std::optional<std::span<const std::uint8_t>> last_embedded_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr char kEnd[4] = {'I', 'E', 'N', 'D'};
  if (bytes.size() < 8) return std::nullopt;
  // No "IEND" starts at or after this offset. Searching each signature only
  // up to it keeps a file full of unterminated signatures linear, not quadratic.
  std::size_t iend_free_from = bytes.size();
  // The decrement happens in the condition, so the offsets run from size - 8 down to 0; with
  // exactly 8 bytes only offset 0 is tried.
  for (std::size_t at = bytes.size() - 8 + 1; at-- > 0;) {
    if (std::memcmp(bytes.data() + at, kSignature, 8) != 0) continue;
    const auto rest = bytes.subspan(at);
    // The 3 extra bytes let a match begin just before iend_free_from and still show all four
    // letters.
    const auto window = rest.first(std::min(rest.size(), iend_free_from - at + 3));
    const auto end = std::search(window.begin(), window.end(), std::begin(kEnd), std::end(kEnd));
    if (end == window.end()) {
      // The failed search covered everything from `at` up to the old bound, so the bound can move
      // down to `at`.
      iend_free_from = at;
      continue;
    }
    const std::size_t iend = static_cast<std::size_t>(end - window.begin());
    // Without room for the chunk's checksum the image cannot be cut out whole.
    if (iend + 8 > rest.size()) return rest.subspan(0, 0);
    // The 8 bytes are the "IEND" letters and the four-byte checksum that follows them.
    return rest.subspan(0, iend + 8);
  }
  return std::nullopt;
}

ExtractResult EmbeddedPngExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                            std::optional<std::string_view> extension,
                                            std::optional<std::string_view> path) const {
  // An empty span, or a picture that does not decode, is treated like no picture and leads to the
  // fallback.
  if (auto png = last_embedded_png(content); png && !png->empty())
    if (auto image = decode_image(*png, std::nullopt)) return encoded_output(std::move(*image), edge);
  if (fallback_) return fallback_->extract(content, edge, extension, path);
  return std::unexpected(ExtractError::unsupported());
}

ExtractResult CorelDrawExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                          std::optional<std::string_view>, std::optional<std::string_view>) const {
  // Opened only to learn whether this is a ZIP; each read below opens its own handle. An entry
  // that is missing or does not decode just moves on to the next name, then to the RIFF route.
  if (open_zip(content)) {
    for (const char* name : {"metadata/thumbnails/thumbnail.bmp", "metadata/thumbnails/thumbnail.png"}) {
      auto entry = read_zip_entry(content, name);
      if (!entry) continue;
      if (auto image = decode_image(*entry, std::nullopt)) return encoded_output(std::move(*image), edge);
    }
  }
  // The RIFF header takes 12 bytes (id, length and form type), so the chunks start at 12 and fewer
  // bytes cannot be searched.
  if (content.size() > 11 && std::memcmp(content.data(), "RIFF", 4) == 0) {
    // The data opens with a four-byte number, and only 8 is accepted. The size test must come
    // first because riff_le32 does not check bounds. The rest is a bitmap without a file header,
    // which has to be wrapped before it can be decoded.
    if (auto disp = find_disp(content.subspan(12), 8); disp && disp->size() > 3 && riff_le32(*disp, 0) == 8) {
      if (auto bmp = wrap_dib_as_bmp(disp->subspan(4)))
        if (auto image = decode_image(*bmp, "bmp")) return encoded_output(std::move(*image), edge);
    }
  }
  return std::unexpected(ExtractError::failed("no thumbnail in CDR"));
}

ExtractResult SketchExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                       std::optional<std::string_view>, std::optional<std::string_view>) const {
  // This handle serves only to give content that is no ZIP its own message.
  auto zip = open_zip(content);
  if (!zip) return std::unexpected(ExtractError::failed("ZIP error: " + zip.error()));
  auto entry = find_and_read_entry(content, "previews/preview.png", 256ull << 20);
  if (!entry) {
    // A preview that was never reached is a failed extraction; one that was found but broke off,
    // or exceeded 256 MiB, is reported as a read error.
    if (!entry.error().located) return std::unexpected(ExtractError::failed("preview not found: " + entry.error().text));
    return std::unexpected(ExtractError::io(entry.error().text));
  }
  auto image = decode_image(*entry, std::nullopt);
  if (!image) return std::unexpected(ExtractError::failed("image decode: " + image.error()));
  return encoded_output(std::move(*image), edge);
}

}  // namespace tw2::file_metadata

namespace tw2::file_metadata {

std::vector<std::string> EmbeddedPreviewExtractor::extensions() const {
  auto all = png_.extensions();
  all.push_back("cdr");
  all.push_back("sketch");
  return all;
}

ExtractResult EmbeddedPreviewExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                                std::optional<std::string_view> extension,
                                                std::optional<std::string_view> path) const {
  // The extension is compared in lower case, so "CDR" and "cdr" take the same route. A missing or
  // different one goes to the PNG search.
  std::string ext(extension.value_or(""));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "sketch") return sketch_.extract(content, edge, extension, path);
  if (ext == "cdr") return corel_.extract(content, edge, extension, path);
  return png_.extract(content, edge, extension, path);
}

}  // namespace tw2::file_metadata

namespace tw2::file_metadata {

// Names come in archive order with duplicates kept and nameless entries left out. A damaged header
// discards the names gathered so far and returns the error.
std::expected<std::vector<std::string>, std::string> zip_entry_names(std::span<const std::uint8_t> bytes) {
  auto a = open_zip(bytes);
  if (!a) return std::unexpected(a.error());
  std::vector<std::string> names;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) return names;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(archive_text(a->get()));
    if (const char* path = archive_entry_pathname(entry)) names.emplace_back(path);
    archive_read_data_skip(a->get());
  }
}

namespace {
bool freecad_candidate(const std::string& name) {
  if (name.size() <= 10) return false;
  std::string lower = name;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.starts_with("thumbnails/") && lower.ends_with(".png");
}
}  // namespace

ExtractResult FreecadExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                        std::optional<std::string_view> extension,
                                        std::optional<std::string_view> path) const {
  // Each failing step records why, and the text is used only if no fallback delivers a picture.
  std::string reason;
  auto names = zip_entry_names(content);
  if (!names) {
    reason = "its container could not be read: " + names.error();
  } else {
    std::optional<std::string> chosen;
    if (std::find(names->begin(), names->end(), "thumbnails/Thumbnail.png") != names->end()) {
      chosen = "thumbnails/Thumbnail.png";
    } else {
      // Without the exact name, the bytewise smallest candidate wins, so the choice does not
      // depend on archive order: "thumbnails/a.png" beats "thumbnails/b.png".
      for (const auto& n : *names)
        if (freecad_candidate(n) && (!chosen || n < *chosen)) chosen = n;
    }
    if (!chosen) {
      reason = "it carries no thumbnails/Thumbnail.png, so it was saved with FreeCAD's \"Save thumbnail into project "
               "file\" turned off";
    } else if (auto entry = read_zip_entry(content, *chosen); !entry) {
      reason = "its container could not be read: " + *chosen + ": " + entry.error();
    } else if (auto image = decode_image(*entry, std::nullopt); !image) {
      reason = "its embedded thumbnail could not be decoded: " + image.error();
    } else {
      return encoded_output(std::move(*image), edge);
    }
  }
  if (fallback_)
    if (auto out = fallback_->extract(content, edge, extension, path)) return out;
  return std::unexpected(ExtractError::failed("no FreeCAD thumbnail: " + reason));
}

}  // namespace tw2::file_metadata
