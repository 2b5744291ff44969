#pragma once
// Whether a working-copy file still holds text conflict markers after a
// three-way merge. A marker line is a line whose first 8 bytes are seven '<',
// seven '|' or seven '>' and one space; a trailing "\r" of a line does not
// count, and marker characters anywhere but at a line's start are text.
//
// The file is scanned line by line in 64 KiB chunks and the scan stops at the
// first marker line or at the first line that is not valid UTF-8 (a binary
// file counts as free of markers, whatever follows); a file that starts with
// a UTF-16 byte-order mark (FF FE or FE FF, but not FF FE 00 00) is scanned
// as UTF-16 code units, and one that starts with the UTF-32 mark FF FE 00 00
// (whose units are not decoded) is searched for marker lines throughout,
// lines that are not UTF-8 included. Nothing is shared between scans.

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
  NoMarkers = 1,       // no marker line: also not UTF-8 text, or a path that cannot be opened as a regular file
  FileMissing = 2,     // the path does not exist
};

// Scans the file at `path`. Opening never fails the scan: a path that is not
// found gives FileMissing, any other open failure and a path that is not a
// regular file give NoMarkers. A failed or short read after opening is
// returned as its error.
asio::awaitable<std::expected<ConflictMarkerScan, io::IoError>> scan_file_for_conflict_markers(
    std::filesystem::path path, io::IoDriver driver = io::default_io_driver());

}  // namespace vossel::util
