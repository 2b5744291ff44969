/*
 * Keeps a sorted table of keys and values that is changed in batches. Updates and defaults pile up
 * in two lists until merge folds them into the sorted entries; find searches those entries alone,
 * so pending changes stay invisible until then. Value 0 means absent: merge drops such entries,
 * and the check on decoded files rejects them.
 */
#include "vossel/base/record_map.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace vossel::base {
namespace {

// Keys compare as unsigned bytes, first byte first. Sorting, merging, searching and the file check
// must all share this order.
int compare_keys(const RecordKey& a, const RecordKey& b) { return std::memcmp(a.data(), b.data(), a.size()); }

bool key_less(const RecordEntry& a, const RecordEntry& b) { return compare_keys(a.key, b.key) < 0; }
bool key_equal(const RecordEntry& a, const RecordEntry& b) { return compare_keys(a.key, b.key) == 0; }

// Sorted by key keeping, for each key, the entry that came first in `list`.
void sort_keep_first(std::vector<RecordEntry>& list) {
  // Stability matters: unique keeps the first of each run of equal keys, which is the earliest in
  // the list only if the sort leaves ties in place.
  std::stable_sort(list.begin(), list.end(), key_less);
  list.erase(std::unique(list.begin(), list.end(), key_equal), list.end());
}

}  // namespace

// position depends on the kind: a byte length for BadLength, an entry index counted from 0 for the
// other kinds that print it.
std::string RecordMapError::display() const {
  switch (kind) {
    case RecordMapErrorKind::Os:
      return std::system_category().message(os_error) + " (os error " + std::to_string(os_error) + ")";
    case RecordMapErrorKind::WriteZero:
      return "file refused further writes";
    case RecordMapErrorKind::TempNotBesideTarget:
      return "the temporary file must be in the same folder as the file it replaces";
    case RecordMapErrorKind::TempIsTarget:
      return "the temporary file must not be the file it replaces";
    case RecordMapErrorKind::PathHasNul:
      return "path contains a NUL byte";
    case RecordMapErrorKind::BadLength:
      return "record file length " + std::to_string(position) + " is not 8 plus a multiple of 24";
    case RecordMapErrorKind::EndedEarly:
      return "record file ended before all its entries were read";
    case RecordMapErrorKind::KeysOutOfOrder:
      return "record file entry " + std::to_string(position) + " is not above the entry before it";
    case RecordMapErrorKind::ZeroValue:
      return "record file entry " + std::to_string(position) + " holds value 0";
  }
  return "record file error";
}

void RecordMap::update(const RecordKey& key, std::uint64_t value) { updates_.push_back(RecordEntry{key, value}); }

void RecordMap::set_default(const RecordKey& key, std::uint64_t value) {
  defaults_.push_back(RecordEntry{key, value});
}

// Walks three sorted lists side by side, each round taking the smallest key at their heads. It
// needs entries_ to be strictly rising and leaves it so.
void RecordMap::merge() {
  if (merged()) return;
  std::vector<RecordEntry> updates = std::exchange(updates_, {});
  std::vector<RecordEntry> defaults = std::exchange(defaults_, {});
  // Reversed first, so that keeping the first of equal keys keeps the last update.
  std::reverse(updates.begin(), updates.end());
  sort_keep_first(updates);
  sort_keep_first(defaults);

  RecordEntries merged_entries;
  auto e = entries_.begin();
  auto u = updates.cbegin();
  auto d = defaults.cbegin();
  const auto e_end = std::default_sentinel;
  while (e != e_end || u != updates.cend() || d != defaults.cend()) {
    const RecordKey* key = nullptr;
    const auto consider = [&key](const RecordKey& k) {
      if (key == nullptr || compare_keys(k, *key) < 0) key = &k;
    };
    if (e != e_end) consider(e->key);
    if (u != updates.cend()) consider(u->key);
    if (d != defaults.cend()) consider(d->key);
    const RecordKey chosen = *key;
    // Rising precedence: default, then the stored entry, then the update.
    std::uint64_t value = 0;
    // Each source holding the chosen key moves on, even when its value is overridden, or the key
    // would come up again next round. Default 5, stored 7 and update 0 end as 0, so the key is
    // dropped below.
    if (d != defaults.cend() && compare_keys(d->key, chosen) == 0) value = (d++)->value;
    if (e != e_end && compare_keys(e->key, chosen) == 0) value = (e++)->value;
    if (u != updates.cend() && compare_keys(u->key, chosen) == 0) value = (u++)->value;
    if (value != 0) merged_entries.push(RecordEntry{chosen, value});
  }
  entries_ = std::move(merged_entries);
  changed_ = 0;
}

std::optional<std::uint64_t> RecordMap::find(const RecordKey& key) const {
  std::uint64_t lo = 0;
  std::uint64_t hi = entries_.length();
  while (lo < hi) {
    // With 5 entries the first probe is index 2; a larger key moves lo to 3 and the next probe to
    // 4, as hi is exclusive.
    const std::uint64_t m = lo + (hi - lo) / 2;
    const RecordEntry& entry = entries_.get(m);
    const int c = compare_keys(key, entry.key);
    // from_sorted_entries does not inspect its input, so a stored 0 is still treated as absent
    // here.
    if (c == 0) return entry.value == 0 ? std::nullopt : std::optional<std::uint64_t>(entry.value);
    if (c < 0)
      hi = m;
    else
      lo = m + 1;
  }
  return std::nullopt;
}

// The entries must already be in strictly rising key order, or find can miss keys that are
// present.
RecordMap RecordMap::from_sorted_entries(RecordEntries entries) {
  RecordMap map;
  map.entries_ = std::move(entries);
  return map;
}

std::expected<void, RecordMapError> check_record_entries(const RecordEntries& entries) {
  const RecordEntry* previous = nullptr;
  std::uint64_t index = 0;
  for (const RecordEntry& entry : entries) {
    if (entry.value == 0) return std::unexpected(RecordMapError{RecordMapErrorKind::ZeroValue, 0, index});
    // Equal keys fail too, so duplicates are refused.
    if (previous != nullptr && compare_keys(previous->key, entry.key) >= 0) {
      return std::unexpected(RecordMapError{RecordMapErrorKind::KeysOutOfOrder, 0, index});
    }
    previous = &entry;
    ++index;
  }
  return {};
}

std::expected<RecordFile, RecordMapError> decode_record_file(std::span<const std::uint8_t> bytes) {
  // The length test comes first because the unsigned subtraction would wrap on input shorter than
  // the header. With an 8-byte header and 24-byte entries, 56 bytes hold two entries, while 60
  // leave a rest of 4 and are refused.
  if (bytes.size() < kRecordFileHeaderBytes || (bytes.size() - kRecordFileHeaderBytes) % sizeof(RecordEntry) != 0) {
    return std::unexpected(RecordMapError{RecordMapErrorKind::BadLength, 0, bytes.size()});
  }
  RecordFile file;
  std::memcpy(file.header.data(), bytes.data(), kRecordFileHeaderBytes);
  bytes = bytes.subspan(kRecordFileHeaderBytes);
  auto entries = RecordEntries::fill_from_bytes(bytes, bytes.size() / sizeof(RecordEntry));
  if (!entries) return std::unexpected(RecordMapError{RecordMapErrorKind::BadLength, 0, bytes.size()});
  if (auto ok = check_record_entries(*entries); !ok) return std::unexpected(ok.error());
  file.map = RecordMap::from_sorted_entries(std::move(*entries));
  return file;
}

}  // namespace vossel::base
