/*
 * Reads and edits branch metadata kept in one flat byte block: a header with magic and version,
 * then entries end to end, each holding key length, value length and type as little-endian 32-bit
 * numbers before its key and value bytes. Lookups walk from the front, return the first match and
 * stop at the first entry that does not fit. They hand out views into the block, which are good
 * only until the block is changed or freed. Setters overwrite a value of equal length in place and
 * otherwise remove the key and append it at the end. The branch-level readers for names, parents
 * and archive state all rest on these lookups.
 */
#include "vossel/branch/metadata_block.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "vossel/error_set/utf8.hpp"
#include "vossel/path/case_fold.hpp"

namespace vossel::branch {

namespace {

// Does no bounds check: four bytes must exist at `at`. The bytes 2C 01 00 00 read as 300. Each
// byte is widened before its shift, since a promoted int would overflow for a top byte of 0x80 or
// more.
std::uint32_t read_le32(MetadataView block, std::size_t at) {
  return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
         static_cast<std::uint32_t>(block[at + 2]) << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
}

void write_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One entry's place in a block.
struct EntrySpan {
  // Offsets count from the start of the block, not from the first entry.
  std::size_t start = 0;
  std::size_t key_length = 0;
  std::size_t value_length = 0;
  std::uint32_t type = 0;
  std::size_t value_start() const { return start + kMetadataEntryHeaderSize + key_length; }
  std::size_t end() const { return value_start() + value_length; }
};

// The entry at `at` when its header and bytes lie inside the block.
std::optional<EntrySpan> entry_at(MetadataView block, std::size_t at) {
  if (at + kMetadataEntryHeaderSize > block.size()) return std::nullopt;
  EntrySpan e;
  e.start = at;
  e.key_length = read_le32(block, at);
  e.value_length = read_le32(block, at + 4);
  e.type = read_le32(block, at + 8);
  // Each length is compared with the block size before end() adds them up: where size_t has 32
  // bits, two lengths near 0xFFFFFFFF would wrap to a small sum and pass.
  if (e.key_length > block.size() || e.value_length > block.size() || e.end() > block.size()) return std::nullopt;
  return e;
}

std::optional<EntrySpan> find_entry(MetadataView block, std::string_view key) {
  if (block.size() < kMetadataHeaderSize + 1) return std::nullopt;
  for (std::size_t at = kMetadataHeaderSize; at < block.size();) {
    auto e = entry_at(block, at);
    // A broken entry gives no way to find the next one, so keys behind it read as absent.
    if (!e) return std::nullopt;
    // Comparing lengths first keeps "name" from matching "names" and keeps memcmp inside the
    // entry.
    if (e->key_length == key.size() &&
        std::memcmp(block.data() + at + kMetadataEntryHeaderSize, key.data(), key.size()) == 0)
      return e;
    at = e->end();
  }
  return std::nullopt;
}

// Where the readable entries end: bytes after the last complete entry are
// never read, so an entry appended behind them would never be found.
std::size_t readable_end(MetadataView block) {
  // For a block shorter than its header the result lies past the block's end, so
  // set_metadata_entry writes the header before it asks.
  std::size_t at = kMetadataHeaderSize;
  while (auto e = entry_at(block, at)) at = e->end();
  return at;
}

// A missing key and a malformed value give different error kinds, so callers can tell them apart.
MetadataError absent_key() { return MetadataError::make(error_set::FileNotFound{"metadata key"}); }
MetadataError type_mismatch() { return MetadataError::internal("metadata type mismatch"); }

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto seq = error_set::decode_utf8_at(text, at);
    if (!seq.valid) return false;
    at += seq.length;
  }
  return true;
}

std::string_view as_text(MetadataView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Room for `needed` more bytes; growth is at least 4,000 bytes at a time.
void reserve_for(MetadataBlock& block, std::size_t needed) {
  // With 500 bytes in a full block and 50 needed, capacity is asked to reach 4,500, not 550. Only
  // capacity changes; the caller still has to resize.
  if (block.capacity() - block.size() < needed) block.reserve(block.size() + std::max(needed, kMetadataGrowth));
}

}  // namespace

MetadataResult<std::pair<std::uint32_t, MetadataView>> find_metadata_entry(MetadataView block, std::string_view key) {
  auto e = find_entry(block, key);
  if (!e) return std::unexpected(absent_key());
  return std::pair<std::uint32_t, MetadataView>{e->type, block.subspan(e->value_start(), e->value_length)};
}

MetadataResult<MetadataView> find_metadata_value(MetadataView block, std::string_view key) {
  auto found = find_metadata_entry(block, key);
  if (!found) return std::unexpected(std::move(found).error());
  return found->second;
}

// The stored type is not consulted: any value that is valid UTF-8, an empty one included, is
// returned as text.
MetadataResult<std::string_view> get_metadata_text_value(MetadataView block, std::string_view key) {
  auto value = find_metadata_value(block, key);
  if (!value) return std::unexpected(std::move(value).error());
  const std::string_view text = as_text(*value);
  if (!valid_utf8(text)) return std::unexpected(type_mismatch());
  return text;
}

MetadataResult<std::uint64_t> get_metadata_u64_value(MetadataView block, std::string_view key) {
  auto value = find_metadata_value(block, key);
  if (!value) return std::unexpected(std::move(value).error());
  if (value->size() != 8) return std::unexpected(type_mismatch());
  std::uint64_t out = 0;
  // Runs from the last byte to the first, so the first stored byte ends up lowest: 2C 01 followed
  // by six zero bytes gives 1, then 1 << 8 | 0x2C = 300.
  for (int i = 7; i >= 0; --i) out = out << 8 | (*value)[static_cast<std::size_t>(i)];
  return out;
}

MetadataResult<BranchId> get_metadata_id16_value(MetadataView block, std::string_view key) {
  auto value = find_metadata_value(block, key);
  if (!value) return std::unexpected(std::move(value).error());
  if (value->size() != 16) return std::unexpected(type_mismatch());
  BranchId out{};
  std::copy(value->begin(), value->end(), out.begin());
  return out;
}

MetadataResult<Hash32> read_branch_point_metadata(MetadataView block) {
  auto value = find_metadata_value(block, kMetaBranchPoint);
  if (!value) return std::unexpected(std::move(value).error());
  // Strict about the length, unlike leading_id_value, which accepts a longer value for the same
  // key.
  if (value->size() != 32) return std::unexpected(type_mismatch());
  Hash32 out{};
  std::copy(value->begin(), value->end(), out.begin());
  return out;
}

namespace {
BranchResult<std::string_view> text_with_context(MetadataView block, std::string_view key, std::string_view context) {
  auto text = get_metadata_text_value(block, key);
  if (!text) return std::unexpected(BranchError(std::move(text).error()).context(context));
  return *text;
}
}  // namespace

BranchResult<std::string_view> read_branch_category(MetadataView block) {
  return text_with_context(block, kMetaCategory, "reading branch category from metadata");
}
BranchResult<std::string_view> read_branch_creator(MetadataView block) {
  return text_with_context(block, kMetaCreator, "reading branch creator from metadata");
}
BranchResult<std::string_view> read_branch_name(MetadataView block) {
  return text_with_context(block, kMetaName, "reading branch name from metadata");
}

// A missing or malformed time reads as 0, so this cannot tell an unset time from a stored zero.
std::uint64_t read_branch_created_time(MetadataView block) {
  return get_metadata_u64_value(block, kMetaCreated).value_or(0);
}

std::vector<BranchPoint> decode_branch_stack(MetadataView stack) {
  std::vector<BranchPoint> out;
  // Only whole items are read. At 32 + 16 bytes each, a 100-byte value gives two points and its
  // last 4 bytes are ignored.
  for (std::size_t k = 0; (k + 1) * kBranchPointSize <= stack.size(); ++k) {
    BranchPoint item;
    const auto* at = stack.data() + k * kBranchPointSize;
    std::copy_n(at, 32, item.revision.begin());
    std::copy_n(at + 32, 16, item.branch.begin());
    out.push_back(item);
  }
  return out;
}

// Must write the revision before the branch id, with nothing between items, because
// decode_branch_stack reads them at those fixed offsets.
std::vector<std::uint8_t> encode_branch_stack(std::span<const BranchPoint> stack) {
  std::vector<std::uint8_t> out;
  out.reserve(stack.size() * kBranchPointSize);
  for (const auto& item : stack) {
    out.insert(out.end(), item.revision.begin(), item.revision.end());
    out.insert(out.end(), item.branch.begin(), item.branch.end());
  }
  return out;
}

namespace {
// The single-parent entries: a shorter value reads as zero, a longer one by
// its leading bytes, so blocks that padded them still keep their chain.
template <typename Id>
Id leading_id_value(MetadataView block, std::string_view key) {
  Id out{};
  auto value = find_metadata_value(block, key);
  if (value && value->size() >= out.size()) std::copy_n(value->begin(), out.size(), out.begin());
  return out;
}
}  // namespace

std::vector<BranchPoint> read_branch_parent_metadata(MetadataView block) {
  // A stack entry settles the question even when it is empty or too short for one item; the
  // single-parent entries are then not looked at.
  if (auto stack = find_metadata_value(block, kMetaStack)) return decode_branch_stack(*stack);
  const auto parent = leading_id_value<BranchId>(block, kMetaParent);
  // A missing or too short parent reads as zero and means no parent. A missing branch point does
  // not: the parent is kept with a zero revision.
  if (parent == BranchId{}) return {};
  return {BranchPoint{leading_id_value<Hash32>(block, kMetaBranchPoint), parent}};
}

std::optional<std::string_view> read_restoring_entry(MetadataView block) {
  auto text = get_metadata_text_value(block, kMetaRestoring);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string_view> read_released_entry(MetadataView block) {
  auto text = get_metadata_text_value(block, kMetaReleased);
  if (!text) return std::nullopt;
  return *text;
}

// An absent or unreadable entry counts as different from any text.
bool released_entry_differs(MetadataView block, std::string_view text) {
  auto released = read_released_entry(block);
  return !released || *released != text;
}

// Blank means missing or an empty text. An entry of another type, or one that is not valid UTF-8,
// holds something and is not blank, even though the text readers may reject it.
bool metadata_text_entry_blank(MetadataView block, std::string_view key) {
  auto entry = find_metadata_entry(block, key);
  if (!entry) return true;
  if (entry->first != kMetadataText) return false;
  const std::string_view text = as_text(entry->second);
  if (!valid_utf8(text)) return false;
  return text.empty();
}

// Only the presence of the two entries counts, not their values. A restored entry outweighs an
// archived one, so a branch reads as archived again only once the restored entry is gone.
bool is_branch_archived(MetadataView block) {
  return find_metadata_value(block, kMetaArchived).has_value() && !find_metadata_value(block, kMetaRestored).has_value();
}

bool names_equal_ignoring_case(std::string_view a, std::string_view b) {
  auto ascii_equal = [&] {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  if (ascii_equal()) return true;
  auto wide = [](std::string_view t) {
    for (char c : t)
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
  };
  // Two pure ASCII names were fully decided above, as with "feature" and "features". One name with
  // a byte of 0x80 or more is enough to need real case folding, which may also change byte
  // lengths.
  if (!wide(a) && !wide(b)) return false;
  std::string fa;
  std::string fb;
  path::vossel_path_push_case_folded(fa, a);
  path::vossel_path_push_case_folded(fb, b);
  return fa == fb;
}

bool holds_branch_name(MetadataView block, std::string_view name) {
  // Checked before the archive state: an archived branch gives up its current name but still holds
  // the one in its released entry.
  if (auto released = get_metadata_text_value(block, kMetaReleased); released && names_equal_ignoring_case(*released, name))
    return true;
  if (is_branch_archived(block)) return false;
  auto current = get_metadata_text_value(block, kMetaName);
  return current && names_equal_ignoring_case(*current, name);
}

std::size_t move_metadata_bytes(MetadataBlock& block, std::size_t start, std::size_t end, std::size_t destination) {
  if (start == end) return destination;
  // The ranges may overlap when an entry slides down by less than its own length, hence memmove.
  // Moving 60..90 to 40 returns 70, the place for the next entry.
  if (destination != start) std::memmove(block.data() + destination, block.data() + start, end - start);
  return destination + (end - start);
}

// Neither key nor value may point into the block, because removal shifts its bytes and growth can
// reallocate them. The size limit is tested before anything is changed and covers this entry
// alone, not the block as a whole.
MetadataResult<void> set_metadata_entry(MetadataBlock& block, std::string_view key, std::span<const std::uint8_t> value,
                                        std::uint32_t type) {
  const std::size_t needed = key.size() + value.size() + 20;
  if (needed > kMetadataEntryLimit)
    return std::unexpected(MetadataError::make(error_set::Oversized{
        "metadata entry needing " + std::to_string(needed) + " bytes exceeds the whole " +
        std::to_string(kMetadataEntryLimit) +
        " byte metadata limit; store large values as separate blobs and reference them via hash"}));
  // A block too short for its header holds nothing readable: it starts over.
  if (block.size() < kMetadataHeaderSize) {
    if (block.capacity() < kMetadataGrowth) block.reserve(kMetadataGrowth);
    block.resize(kMetadataHeaderSize);
    write_le32(block.data(), kMetadataMagic);
    write_le32(block.data() + 4, kMetadataVersion);
  }
  if (block.size() > kMetadataHeaderSize) {
    if (auto found = find_entry(block, key)) {
      // Equal length lets the value be replaced where it stands, so the entry keeps its place and
      // no other bytes move; the type is still rewritten.
      if (found->value_length == value.size()) {
        write_le32(block.data() + found->start + 8, type);
        std::copy(value.begin(), value.end(), block.begin() + static_cast<std::ptrdiff_t>(found->value_start()));
        return {};
      }
      // Every entry of the key goes: a later duplicate left behind would be
      // the first one seen once this one moves to the end.
      remove_metadata_entries(block, key);
    }
  }
  // The block has at least a full header here, so this can only shrink it, cutting off any
  // unreadable tail.
  block.resize(readable_end(block));
  const std::size_t entry_size = kMetadataEntryHeaderSize + key.size() + value.size();
  reserve_for(block, entry_size);
  const std::size_t at = block.size();
  block.resize(at + entry_size);
  write_le32(block.data() + at, static_cast<std::uint32_t>(key.size()));
  write_le32(block.data() + at + 4, static_cast<std::uint32_t>(value.size()));
  write_le32(block.data() + at + 8, type);
  std::memcpy(block.data() + at + kMetadataEntryHeaderSize, key.data(), key.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!value.empty()) std::memcpy(block.data() + at + kMetadataEntryHeaderSize + key.size(), value.data(), value.size());
  return {};
}

MetadataResult<void> set_metadata_text(MetadataBlock& block, std::string_view key, std::string_view text) {
  return set_metadata_entry(block, key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                            kMetadataText);
}

MetadataResult<void> set_metadata_u64(MetadataBlock& block, std::string_view key, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return set_metadata_entry(block, key, bytes, kMetadataU64);
}

bool remove_metadata_entries(MetadataBlock& block, std::string_view key) {
  if (block.empty()) return false;
  // Too short for any entry: stray bytes behind the header are cut off, and a block shorter than
  // its header is left alone.
  if (block.size() < kMetadataHeaderSize + kMetadataEntryHeaderSize) {
    if (block.size() >= kMetadataHeaderSize) block.resize(kMetadataHeaderSize);
    return false;
  }
  bool removed = false;
  std::size_t write_at = kMetadataHeaderSize;
  std::size_t at = kMetadataHeaderSize;
  while (auto e = entry_at(block, at)) {
    const bool matches = e->key_length == key.size() &&
                         std::memcmp(block.data() + at + kMetadataEntryHeaderSize, key.data(), key.size()) == 0;
    if (matches) {
      removed = true;
    } else {
      // Kept entries slide down over removed ones. The write position never passes the entry being
      // read, so the next header is still intact when the loop reaches it. With entries at 20..50,
      // 50..80 and 80..100, removing the first leaves 20..50 and 50..70.
      write_at = move_metadata_bytes(block, e->start, e->end(), write_at);
    }
    at = e->end();
  }
  // Also drops bytes behind the last readable entry, so the block can shrink even when the result
  // is false.
  block.resize(write_at);
  return removed;
}

// Fills in what is missing or unreadable and leaves readable values alone; an empty text counts as
// present. The steps are not undone: if a later one fails, the earlier entries stay set in the
// block.
BranchResult<void> patch_missing_branch_identity(MetadataBlock& block, std::string_view category,
                                                 std::string_view creator, std::uint64_t created) {
  if (!get_metadata_text_value(block, kMetaCategory))
    if (auto set = set_metadata_text(block, kMetaCategory, category); !set)
      return std::unexpected(BranchError(std::move(set).error()).context("Failed to patch CATEGORY metadata"));
  if (!get_metadata_text_value(block, kMetaCreator))
    if (auto set = set_metadata_text(block, kMetaCreator, creator); !set)
      return std::unexpected(BranchError(std::move(set).error()).context("Failed to patch CREATOR metadata"));
  if (!get_metadata_u64_value(block, kMetaCreated))
    if (auto set = set_metadata_u64(block, kMetaCreated, created); !set)
      return std::unexpected(BranchError(std::move(set).error()).context("Failed to patch CREATED metadata"));
  return {};
}

// A missing entry is an error, not false, so the caller has to choose the default.
MetadataResult<bool> read_metadata_bool_entry(MetadataView block, std::string_view key) {
  auto value = find_metadata_value(block, key);
  if (!value) return std::unexpected(std::move(value).error());
  if (value->size() != 1) return std::unexpected(type_mismatch());
  return (*value)[0] != 0;
}

std::uint64_t current_time_unix_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Keeps the stored time strictly rising even if the wall clock steps back: with 1000 stored and a
// clock of 990 it writes 1001, with a clock of 1500 it writes 1500. At the largest value it stays
// put, since adding one would wrap to 0.
BranchResult<void> set_metadata_time_at(MetadataBlock& block, std::string_view key, std::uint64_t now_ms) {
  std::uint64_t floor = 0;
  if (auto before = get_metadata_u64_value(block, key))
    floor = *before == std::numeric_limits<std::uint64_t>::max() ? *before : *before + 1;
  auto set = set_metadata_u64(block, key, std::max(now_ms, floor));
  if (!set) return std::unexpected(BranchError(std::move(set).error()).context("Failed to set a time in branch metadata"));
  return {};
}

BranchResult<void> set_metadata_time(MetadataBlock& block, std::string_view key) {
  return set_metadata_time_at(block, key, current_time_unix_millis());
}

}  // namespace vossel::branch
