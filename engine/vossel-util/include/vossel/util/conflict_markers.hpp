#pragma once
// Whether a working-copy file still holds text conflict markers after a
// three-way merge. A marker line is a line whose first 8 bytes are seven '<',
// seven '|' or seven '>' and one space; a trailing "\r" of a line does not
// count, and marker characters anywhere but at a line's start are text.
//
// The file is scanned as bytes in 64 KiB chunks, so invalid UTF-8 in one
// place never hides a marker line in another; a file that starts with a
// UTF-16 byte-order mark (FF FE or FE FF, but not FF FE 00 00) is scanned as
// UTF-16 code units. Nothing is shared between scans.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "vossel/io/io_error.hpp"
#include "vossel/io/io_file.hpp"

namespace vossel::util {

inline constexpr std::size_t kConflictScanChunk = 65536;

enum class ConflictMarkerScan : std::uint8_t {
  MarkersPresent = 0,  // at least one marker line
  NoMarkers = 1,       // valid text without a marker line
  FileMissing = 2,     // the path does not exist
  NotText = 3,         // no marker line, and the content is not valid UTF-8 (or UTF-16 after its mark)
};

// Scans the file at `path`. An open that fails for any reason but "not
// found", a path that is not a regular file ("not a regular file: " and the
// path, kind InvalidInput) and a failed or short read are returned as errors.
asio::awaitable<std::expected<ConflictMarkerScan, io::IoError>> scan_file_for_conflict_markers(
    std::filesystem::path path, io::IoDriver driver = io::default_io_driver());

}  // namespace vossel::util
