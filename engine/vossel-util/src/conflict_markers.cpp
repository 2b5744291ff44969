#include "vossel/util/conflict_markers.hpp"

#include <algorithm>

#include "marker_line_scanner.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::util {

namespace {

enum class Encoding { Bytes, Utf16Le, Utf16Be };

// Only FF FE and FE FF select UTF-16; FF FE 00 00 is a UTF-32 mark, which is
// scanned as bytes (its marker characters are interleaved with zero bytes, so
// it shows no marker line, and FF is not UTF-8, so it is not text).
Encoding encoding_of(const io::Bytes& head) {
  if (head.size() < 2) return Encoding::Bytes;
  if (head[0] == 0xFF && head[1] == 0xFE) {
    if (head.size() >= 4 && head[2] == 0 && head[3] == 0) return Encoding::Bytes;
    return Encoding::Utf16Le;
  }
  if (head[0] == 0xFE && head[1] == 0xFF) return Encoding::Utf16Be;
  return Encoding::Bytes;
}

// Consumes the content chunk by chunk; remembers whether a marker line was
// found and whether the content so far is valid in its encoding.
class ContentScan {
 public:
  explicit ContentScan(Encoding encoding) : encoding_(encoding), utf16_(encoding == Encoding::Utf16Be) {}

  // True once a marker line was found; later chunks are not needed.
  bool feed(const std::uint8_t* data, std::size_t size) {
    if (encoding_ == Encoding::Bytes) {
      utf8_.feed(data, size);
      return found_ = detail::feed_marker_bytes(data, size, matcher_);
    }
    return found_ = utf16_.feed(data, size, matcher_);
  }

  ConflictMarkerScan result() const {
    if (found_) return ConflictMarkerScan::MarkersPresent;
    const bool valid = encoding_ == Encoding::Bytes ? utf8_.valid_at_end() : utf16_.valid_at_end();
    return valid ? ConflictMarkerScan::NoMarkers : ConflictMarkerScan::NotText;
  }

 private:
  Encoding encoding_;
  detail::MarkerLineMatcher matcher_;
  detail::Utf8Validator utf8_;
  detail::Utf16Units utf16_;
  bool found_ = false;
};

}  // namespace

asio::awaitable<std::expected<ConflictMarkerScan, io::IoError>> scan_file_for_conflict_markers(
    std::filesystem::path path, io::IoDriver driver) {
  auto opened = co_await io::io_driver_open(driver, path, io::FileOpenOptions::read_only());
  if (!opened) {
    if (opened.error().is_not_found()) co_return ConflictMarkerScan::FileMissing;
    co_return std::unexpected(std::move(opened.error()));
  }
  const io::IoFile file = std::move(*opened);
  auto metadata = co_await file.metadata();
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  if (!metadata->is_file()) {
    co_return std::unexpected(
        io::IoError::fixed(io::IoErrorKind::InvalidInput, "not a regular file: " + path.string()));
  }

  // The size at opening bounds the scan; a file that shrinks meanwhile fails the read.
  const std::uint64_t size = metadata->size;
  std::uint64_t offset = 0;
  std::optional<ContentScan> scan;
  while (offset < size) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kConflictScanChunk));
    auto chunk = co_await file.read_exact_at(length, offset);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    const io::Bytes& bytes = **chunk;
    std::size_t skip = 0;
    if (!scan) {
      const Encoding encoding = encoding_of(bytes);
      scan.emplace(encoding);
      if (encoding != Encoding::Bytes) skip = 2;  // the mark itself is not text
    }
    if (scan->feed(bytes.data() + skip, bytes.size() - skip)) co_return ConflictMarkerScan::MarkersPresent;
    offset += length;
  }
  if (!scan) co_return ConflictMarkerScan::NoMarkers;  // an empty file
  co_return scan->result();
}

}  // namespace vossel::util
