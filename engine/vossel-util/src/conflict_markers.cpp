#include "vossel/util/conflict_markers.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "marker_line_scanner.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::util {

namespace {

// Lossy: text whose mark is not decoded, read as UTF-8 with bad sequences
// standing for replacement characters, so no line ends the scan.
enum class Encoding { Bytes, Utf16Le, Utf16Be, Lossy };

// Only FF FE and FE FF select UTF-16. FF FE 00 00 is a UTF-32 mark: it starts
// like a UTF-16 one, so the file is taken as marked text, but its units are
// not decoded; the mark stays part of the first line.
Encoding encoding_of(const io::Bytes& head) {
  if (head.size() < 2) return Encoding::Bytes;
  if (head[0] == 0xFF && head[1] == 0xFE) {
    if (head.size() >= 4 && head[2] == 0 && head[3] == 0) return Encoding::Lossy;
    return Encoding::Utf16Le;
  }
  if (head[0] == 0xFE && head[1] == 0xFF) return Encoding::Utf16Be;
  return Encoding::Bytes;
}

// Consumes the content chunk by chunk and tells when the answer is known.
// Raw content is taken line by line: the first line that is not valid UTF-8
// ends the scan without markers (a binary file, whatever bytes follow), the
// first valid marker line with markers. After a UTF-16 mark every line is
// text (bad units stand for replacement characters), so only markers count.
class ContentScan {
 public:
  explicit ContentScan(Encoding encoding) : encoding_(encoding), utf16_(encoding == Encoding::Utf16Be) {}

  // The answer once it no longer depends on later chunks.
  std::optional<ConflictMarkerScan> feed(const std::uint8_t* data, std::size_t size) {
    if (encoding_ == Encoding::Lossy) {
      if (detail::feed_marker_bytes(data, size, matcher_)) return ConflictMarkerScan::MarkersPresent;
      return std::nullopt;
    }
    if (encoding_ != Encoding::Bytes) {
      if (utf16_.feed(data, size, matcher_)) return ConflictMarkerScan::MarkersPresent;
      return std::nullopt;
    }
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    while (p < end) {
      const auto* newline = static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const std::uint8_t* line_end = newline != nullptr ? newline : end;
      const auto length = static_cast<std::size_t>(line_end - p);
      utf8_.feed(p, length);
      if (utf8_.invalid()) return ConflictMarkerScan::NoMarkers;
      if (detail::feed_marker_bytes(p, length, matcher_)) marker_line_ = true;
      if (newline == nullptr) break;
      // The line ends here: a character cut short by the newline makes it invalid.
      utf8_.feed(newline, 1);
      if (utf8_.invalid()) return ConflictMarkerScan::NoMarkers;
      if (marker_line_) return ConflictMarkerScan::MarkersPresent;
      matcher_.feed('\n');
      p = newline + 1;
    }
    return std::nullopt;
  }

  // The answer at the end of the content: the last line, if unterminated, is tested too.
  ConflictMarkerScan result() const {
    if (encoding_ == Encoding::Bytes && marker_line_ && utf8_.valid_at_end()) return ConflictMarkerScan::MarkersPresent;
    return ConflictMarkerScan::NoMarkers;
  }

 private:
  Encoding encoding_;
  detail::MarkerLineMatcher matcher_;
  detail::Utf8Validator utf8_;
  detail::Utf16Units utf16_;
  bool marker_line_ = false;  // the current raw line starts with a marker prefix
};

}  // namespace

asio::awaitable<std::expected<ConflictMarkerScan, io::IoError>> scan_file_for_conflict_markers(
    std::filesystem::path path, io::IoDriver driver) {
  // Non-blocking, as the content opener does: a named pipe left at the path
  // is refused below instead of holding the open until a writer appears.
  io::FileOpenOptions options = io::FileOpenOptions::read_only();
  options.custom_flags |= O_NONBLOCK;
  auto opened = co_await io::io_driver_open(driver, path, options);
  // A file that cannot be opened (or is not a regular file) cannot hold
  // markers the caller could resolve; only its absence is told apart.
  if (!opened) co_return opened.error().is_not_found() ? ConflictMarkerScan::FileMissing : ConflictMarkerScan::NoMarkers;
  const io::IoFile file = std::move(*opened);
  auto metadata = co_await file.metadata();
  if (!metadata || !metadata->is_file()) co_return ConflictMarkerScan::NoMarkers;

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
      if (encoding == Encoding::Utf16Le || encoding == Encoding::Utf16Be) skip = 2;  // the mark itself is not text
    }
    if (auto answer = scan->feed(bytes.data() + skip, bytes.size() - skip)) co_return *answer;
    offset += length;
  }
  if (!scan) co_return ConflictMarkerScan::NoMarkers;  // an empty file
  co_return scan->result();
}

}  // namespace vossel::util
