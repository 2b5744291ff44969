#pragma once
// Design documents that carry a ready-made preview picture: the last whole
// PNG embedded anywhere (Affinity, Figma, Octane, XD, Substance archives),
// the thumbnail entry or RIFF "DISP" chunk of CorelDRAW files, and the
// preview entry of Sketch archives. No metadata.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// The bytes of a ZIP entry, or the archive's error text. Entries over
// `limit` bytes are refused.
std::expected<std::vector<std::uint8_t>, std::string> read_zip_entry(std::span<const std::uint8_t> archive,
                                                                      std::string_view name,
                                                                      std::uint64_t limit = 256ull << 20);

// The names of a ZIP archive's entries, in archive order.
std::expected<std::vector<std::string>, std::string> zip_entry_names(std::span<const std::uint8_t> archive);

// The last PNG stream (signature to the end of its IEND chunk) in `bytes`;
// empty when that chunk has no room for its checksum. Linear in the size.
std::optional<std::span<const std::uint8_t>> last_embedded_png(std::span<const std::uint8_t> bytes);

// Without a usable PNG the request goes to `fallback` (the system thumbnail
// extractor), or is unsupported when there is none.
class EmbeddedPngExtractor final : public FileExtractor {
 public:
  explicit EmbeddedPngExtractor(SharedExtractor fallback = nullptr) : fallback_(std::move(fallback)) {}
  std::vector<std::string> extensions() const override {
    return {"afdesign", "afphoto", "afpub", "af", "fig", "orbx", "xd", "sbsar"};
  }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  SharedExtractor fallback_;
};

// Failure: "no thumbnail in CDR".
class CorelDrawExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"cdr"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

// Failures: "ZIP error: {}", "preview not found: {}", "image decode: {}".
class SketchExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"sketch"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata

namespace tw2::file_metadata {
// The registry's one object for the three rows: routes by the extension
// (ASCII case ignored) to the Sketch, CorelDRAW or embedded-PNG extractor.
class EmbeddedPreviewExtractor final : public FileExtractor {
 public:
  // `fallback`: what the embedded-PNG row hands a file without a picture.
  explicit EmbeddedPreviewExtractor(SharedExtractor fallback = nullptr) : png_(std::move(fallback)) {}
  std::vector<std::string> extensions() const override;
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  EmbeddedPngExtractor png_;
  CorelDrawExtractor corel_;
  SketchExtractor sketch_;
};
}  // namespace tw2::file_metadata

namespace tw2::file_metadata {
// FreeCAD projects: the PNG the project carries under "thumbnails/", else
// the system thumbnail. Failure: "no FreeCAD thumbnail: {reason}".
class FreecadExtractor final : public FileExtractor {
 public:
  explicit FreecadExtractor(SharedExtractor fallback = nullptr) : fallback_(std::move(fallback)) {}
  std::vector<std::string> extensions() const override { return {"fcstd", "fcstd1"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  SharedExtractor fallback_;
};
}  // namespace tw2::file_metadata
