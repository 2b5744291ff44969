#pragma once
// RecordMap: a sorted map from 16-byte keys to non-zero 64-bit values, kept in
// a GrowVec of 24-byte entries. Changes are collected in two pending lists
// (updates and defaults) and folded into the sorted entries by one merge pass
// before the map is read in order or written out.
//
// Record file (record_map_writer.hpp writes it, decode_record_file reads it):
//
//   offset   width  field
//        0       8  header, the caller's own bytes
//   8 + 24i     16  key of entry i, entries in strictly rising key order
//  24 + 24i      8  value of entry i, unsigned 64-bit little-endian, never 0
//
// No trailer: the file is 8 + 24 x entries bytes long.
//
// Not synchronised: the owner serialises merge, changes and writes.

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/base/growvec.hpp"

namespace vossel::base {

static_assert(std::endian::native == std::endian::little,
              "record entries are written to disk as they are in memory");

using RecordKey = std::array<std::uint8_t, 16>;

// Keys compare as unsigned bytes from first to last. Value 0 means "no entry".
struct RecordEntry {
  RecordKey key{};
  std::uint64_t value = 0;
  bool operator==(const RecordEntry&) const = default;
};
static_assert(sizeof(RecordEntry) == 24);

using RecordEntries = GrowVec<RecordEntry, 64, alignof(RecordEntry)>;

inline constexpr std::size_t kRecordFileHeaderBytes = 8;
using RecordFileHeader = std::array<std::uint8_t, kRecordFileHeaderBytes>;

enum class RecordMapErrorKind : std::uint8_t {
  Os,                   // a system call failed; `os_error` holds its errno
  WriteZero,            // "file refused further writes"
  TempNotBesideTarget,  // the temporary file is not in the target's folder
  TempIsTarget,         // the temporary path names the target itself
  PathHasNul,           // a path holds a NUL byte
  BadLength,            // the file is not 8 + 24 x n bytes long
  EndedEarly,           // the file shrank while it was read
  KeysOutOfOrder,       // entry `position` does not rise above the one before
  ZeroValue,            // entry `position` holds value 0
};

struct RecordMapError {
  RecordMapErrorKind kind = RecordMapErrorKind::Os;
  int os_error = 0;           // Os only
  std::uint64_t position = 0;  // entry index, or the byte length for BadLength

  static RecordMapError from_errno(int e) { return RecordMapError{RecordMapErrorKind::Os, e, 0}; }
  // Os: the platform's message followed by " (os error N)"; otherwise the kind's text.
  std::string display() const;
  bool operator==(const RecordMapError&) const = default;
};

class RecordMap {
 public:
  RecordMap() = default;
  RecordMap(RecordMap&&) noexcept = default;
  RecordMap& operator=(RecordMap&&) noexcept = default;

  // Sets `key` to `value` at the next merge; 0 deletes the key. For a key
  // updated several times the last update counts.
  void update(const RecordKey& key, std::uint64_t value);

  // Gives `key` the value `value` at the next merge unless the updates or the
  // entries hold the key. For a key defaulted several times the first counts.
  void set_default(const RecordKey& key, std::uint64_t value);

  // The owner's count of changes made in place (through entries_mut); a
  // non-zero count forces the next merge, which resets it.
  void add_changed(std::uint64_t count = 1) { changed_ += count; }
  std::uint64_t changed_count() const { return changed_; }

  // Folds updates and defaults into the entries (dropping zero values) and
  // clears both lists and the changed count. Does nothing when both lists are
  // empty and the changed count is 0.
  void merge();

  // True when both lists are empty and the changed count is 0.
  bool merged() const { return updates_.empty() && defaults_.empty() && changed_ == 0; }

  // The sorted entries as of the last merge.
  const RecordEntries& entries() const { return entries_; }
  // For changing values in place. Keys must not be changed; a value set to 0
  // is dropped by the next merge once the changed count is raised.
  RecordEntries& entries_mut() { return entries_; }

  // The value of `key` among the entries as of the last merge (pending
  // updates and defaults are not consulted).
  std::optional<std::uint64_t> find(const RecordKey& key) const;

  std::size_t pending_updates() const { return updates_.size(); }
  std::size_t pending_defaults() const { return defaults_.size(); }

  // A merged map over `entries`, which must be sorted by key with distinct
  // keys and no zero value (decode_record_file checks exactly that).
  static RecordMap from_sorted_entries(RecordEntries entries);

 private:
  RecordEntries entries_;
  std::vector<RecordEntry> updates_;
  std::vector<RecordEntry> defaults_;
  std::uint64_t changed_ = 0;
};

struct RecordFile {
  RecordFileHeader header{};
  RecordMap map;
};

// Reads a whole record file held in memory. Every length, the key order and
// every value are checked; damaged input is an error, never a crash, and
// nothing is allocated for entries the bytes do not hold.
std::expected<RecordFile, RecordMapError> decode_record_file(std::span<const std::uint8_t> bytes);

// Checks that `entries` rise strictly by key and hold no zero value.
std::expected<void, RecordMapError> check_record_entries(const RecordEntries& entries);

}  // namespace vossel::base
