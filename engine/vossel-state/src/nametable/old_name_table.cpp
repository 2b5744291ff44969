/*
 * Looks up names in the old hash table format, where 16-byte entries hold a key and an offset into
 * a separate data area. make_old_name_table restores the entry count that lookup_old_name depends
 * on, because the search starts at the key modulo that count.
 */
#include "vossel/base/byte_codec.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/state/block_format.hpp"

namespace vossel::state {

namespace {
constexpr std::uint64_t kOldTableSizes[] = {3'943, 33'211, 210'127, 548'579, 1'378'673, 3'222'269, 8'181'421,
                                            26'196'523};
constexpr std::size_t kEntrySize = 16;
}  // namespace

OldNameTable make_old_name_table(std::vector<std::uint8_t> entries, std::vector<std::uint8_t> data) {
  // A trailing partial entry is dropped: 40 bytes become 32, two entries.
  entries.resize(entries.size() - entries.size() % kEntrySize);
  const std::uint64_t n = entries.size() / kEntrySize;
  // Pads with empty entries up to the first listed size that fits: 5,000 entries grow to 33,211. A
  // count above the largest size is kept as it is.
  for (std::uint64_t size : kOldTableSizes) {
    if (size < n) continue;
    entries.resize(size * kEntrySize, 0);
    break;
  }
  return OldNameTable{std::move(entries), std::move(data)};
}

// Probes linearly, wrapping at the end and stopping after one full lap. An unknown key and a
// damaged name both give an empty string.
std::string lookup_old_name(const OldNameTable& table, std::uint64_t key) {
  const std::uint64_t n = table.entries.size() / kEntrySize;
  // Key 0 marks an empty entry; looking it up would match the first empty
  // entry and hand out whatever name sits at data offset 0.
  if (n == 0 || key == 0) return {};
  const std::span<const std::uint8_t> entries(table.entries);
  const std::uint64_t start = key % n;
  std::uint64_t at = start;
  do {
    const std::uint64_t entry_key = base::load_le<std::uint64_t>(entries, at * kEntrySize).value_or(0);
    if (entry_key == key) {
      const std::uint64_t offset = base::load_le<std::uint64_t>(entries, at * kEntrySize + 8).value_or(0);
      if (offset > table.data.size()) return {};
      base::ByteReader r(std::span<const std::uint8_t>(table.data).subspan(offset));
      const std::uint32_t length = r.u32();
      const std::string_view name = r.text(length);
      if (!r.ok() || !error_set::is_valid_utf8(name)) return {};
      return std::string(name);
    }
    // An empty entry ends the chain, as the key would have been stored here or earlier.
    if (entry_key == 0) return {};
    at = (at + 1) % n;
  } while (at != start);
  return {};
}

std::optional<OldNameTableDescriptor> decode_old_name_table_descriptor(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kOldNameTableDescriptorSize) return std::nullopt;
  base::ByteReader r(bytes);
  OldNameTableDescriptor d;
  // Skips 16 bytes before each of the two hashes, so the fields read span 16 + 32 + 16 + 32 = 96
  // bytes.
  r.skip(16);
  d.entries = r.array<32>();
  r.skip(16);
  d.data = r.array<32>();
  if (!r.ok()) return std::nullopt;
  return d;
}

}  // namespace vossel::state
