#pragma once
// The interface every previewable file kind implements, what it is given and
// what it returns. Extractor objects are shared by reference count and may be
// called from several threads at once; each call works on its own data.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw2::file_metadata {

// An encoded picture: bytes plus the format name ("webp", "png", "jpg").
struct EncodedPicture {
  std::vector<std::uint8_t> bytes;
  std::string format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A thumbnail (at most the requested edge on its longer side unless the
// extractor says otherwise) and metadata (a JSON object), each optional.
struct ExtractOutput {
  std::optional<EncodedPicture> thumbnail;
  std::optional<nlohmann::json> metadata;
};

enum class ExtractErrorKind : std::uint8_t { unsupported, panicked, crashed, failed, io };

// The failure of an extractor. `text()` is what requesters see, unchanged.
struct ExtractError {
  ExtractErrorKind kind = ExtractErrorKind::unsupported;
  std::string detail;  // the extractor's message (failed) or system text (io)

  static ExtractError unsupported() { return {ExtractErrorKind::unsupported, {}}; }
  static ExtractError panicked() { return {ExtractErrorKind::panicked, {}}; }
  static ExtractError crashed() { return {ExtractErrorKind::crashed, {}}; }
  static ExtractError failed(std::string message) { return {ExtractErrorKind::failed, std::move(message)}; }
  static ExtractError io(std::string system_text) { return {ExtractErrorKind::io, std::move(system_text)}; }

  // "unsupported format", "extractor panicked", "extractor crashed",
  // "extraction failed: {detail}", "io error: {detail}".
  std::string text() const;
  bool operator==(const ExtractError&) const = default;
};

using ExtractResult = std::expected<ExtractOutput, ExtractError>;

class FileExtractor {
 public:
  virtual ~FileExtractor() = default;

  // The fixed extensions this extractor handles: lower case, without the dot.
  virtual std::vector<std::string> extensions() const = 0;

  // `content` is the whole file; `edge` the requested thumbnail edge in
  // pixels; `extension` and `path` (absolute, on disk) when known. Never
  // throws: every failure is an ExtractError.
  virtual ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                std::optional<std::string_view> extension,
                                std::optional<std::string_view> path) const = 0;
};

using SharedExtractor = std::shared_ptr<const FileExtractor>;

}  // namespace tw2::file_metadata
