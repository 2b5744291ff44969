#pragma once
// A branch's metadata block: the bytes of a metadata blob, read entry by entry
// and changed in memory before the caller stores it as a new blob. Layout: an
// 8-byte header (u32 magic 0x6D657461, u32 version 1, little-endian), then
// entries of u32 key length, u32 value length, u32 value type, the key bytes
// and the value bytes, with no alignment. A block of length 0 is empty.
//
// The single-entry getters judge a value by its length or UTF-8 validity
// only; the stored type code is not looked at (except by
// `metadata_text_entry_blank`). Getters return views into the block. Keys
// compare byte for byte and the first entry with a key is the one seen.
//
// Every scan checks each length against the block before it reads, so a
// damaged block ends the scan instead of reading past it. Not locked: one
// task owns a block while it changes it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vossel/branch/branch_records.hpp"

namespace vossel::branch {

using error_set::MetadataError;
template <class T>
using MetadataResult = std::expected<T, MetadataError>;
using MetadataBlock = std::vector<std::uint8_t>;
using MetadataView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kMetadataMagic = 0x6D657461;
inline constexpr std::uint32_t kMetadataVersion = 1;
inline constexpr std::size_t kMetadataHeaderSize = 8;
inline constexpr std::size_t kMetadataEntryHeaderSize = 12;
// One entry with its header and the blob header must fit one 1 MiB blob.
inline constexpr std::size_t kMetadataEntryLimit = 1048576;
inline constexpr std::size_t kMetadataGrowth = 4000;

// Value type codes of entries.
inline constexpr std::uint32_t kMetadataAddress48 = 1;
inline constexpr std::uint32_t kMetadataFlag = 2;
inline constexpr std::uint32_t kMetadataId16 = 3;
inline constexpr std::uint32_t kMetadataHash32 = 4;
inline constexpr std::uint32_t kMetadataU64 = 5;
inline constexpr std::uint32_t kMetadataText = 6;
inline constexpr std::uint32_t kMetadataRaw = 255;

// Keys of a branch's blob.
inline constexpr std::string_view kMetaId = "id";
inline constexpr std::string_view kMetaName = "name";
inline constexpr std::string_view kMetaCategory = "category";
inline constexpr std::string_view kMetaCreator = "creator";
inline constexpr std::string_view kMetaCreated = "created";
inline constexpr std::string_view kMetaProtect = "protect";
inline constexpr std::string_view kMetaStack = "stack";
inline constexpr std::string_view kMetaParent = "parent";
inline constexpr std::string_view kMetaBranchPoint = "branch-point";
inline constexpr std::string_view kMetaArchived = "archived";
inline constexpr std::string_view kMetaRestored = "restored";
inline constexpr std::string_view kMetaReleased = "released";
inline constexpr std::string_view kMetaRestoring = "restoring";

// One item of a branch's stack: where the branch started on its parent.
// Stored as 48 bytes: the revision, then the parent branch's id.
struct BranchPoint {
  Hash32 revision{};
  BranchId branch{};
  bool operator==(const BranchPoint&) const = default;
};
inline constexpr std::size_t kBranchPointSize = 48;

// The value of the first entry under `key`; absent: `FileNotFound` "metadata key".
MetadataResult<MetadataView> find_metadata_value(MetadataView block, std::string_view key);
// The stored type code of that entry as well.
MetadataResult<std::pair<std::uint32_t, MetadataView>> find_metadata_entry(MetadataView block, std::string_view key);

// Typed reads; a value of the wrong length, or text that is not UTF-8, is
// `Internal` "metadata type mismatch".
MetadataResult<std::string_view> get_metadata_text_value(MetadataView block, std::string_view key);
MetadataResult<std::uint64_t> get_metadata_u64_value(MetadataView block, std::string_view key);
MetadataResult<BranchId> get_metadata_id16_value(MetadataView block, std::string_view key);
MetadataResult<Hash32> read_branch_point_metadata(MetadataView block);

// "category" and "creator" as text, failures in the branch set with the
// contexts "reading branch category from metadata" / "reading branch creator
// from metadata"; `read_branch_name` the same with "reading branch name from
// metadata".
BranchResult<std::string_view> read_branch_category(MetadataView block);
BranchResult<std::string_view> read_branch_creator(MetadataView block);
BranchResult<std::string_view> read_branch_name(MetadataView block);
// "created"; 0 when absent or malformed.
std::uint64_t read_branch_created_time(MetadataView block);

// The stack rule: "stack" as 48-byte items (a shorter tail ignored); without
// it, one item from "parent" (non-zero) and "branch-point", each read by its
// leading 16 / 32 bytes (zero when shorter or missing); else empty. Never fails.
std::vector<BranchPoint> read_branch_parent_metadata(MetadataView block);
std::vector<BranchPoint> decode_branch_stack(MetadataView stack);
// The items as a "stack" value.
std::vector<std::uint8_t> encode_branch_stack(std::span<const BranchPoint> stack);

// "restoring" / "released" as text; none when absent or not text.
std::optional<std::string_view> read_restoring_entry(MetadataView block);
std::optional<std::string_view> read_released_entry(MetadataView block);
// True unless "released" is text equal to `text` byte for byte.
bool released_entry_differs(MetadataView block, std::string_view text);

// True when the key cannot be found (block unreadable included); false for
// an entry of another type than text or text that is not UTF-8; else whether
// the text is empty.
bool metadata_text_entry_blank(MetadataView block, std::string_view key);

// ASCII letters compared without case; texts with bytes of 0x80 or more that
// differ so are compared in their full Unicode lower-case forms.
bool names_equal_ignoring_case(std::string_view a, std::string_view b);

// True when the block has "archived" and no "restored".
bool is_branch_archived(MetadataView block);
// True when "released" equals `name` ignoring case; else false when
// archived; else whether "name" equals `name` ignoring case.
bool holds_branch_name(MetadataView block, std::string_view name);

// Fills in "category", "creator" and "created" where the block has no
// readable one; failures carry "Failed to patch CATEGORY metadata", "Failed
// to patch CREATOR metadata", "Failed to patch CREATED metadata".
BranchResult<void> patch_missing_branch_identity(MetadataBlock& block, std::string_view category,
                                                 std::string_view creator, std::uint64_t created);

// The flag entry `key`; a value that is not one byte is "metadata type
// mismatch".
MetadataResult<bool> read_metadata_bool_entry(MetadataView block, std::string_view key);

// Sets the first entry under `key` (in place when the length is unchanged,
// else every entry of the key is cut out and the new one appended). Bytes after the last complete entry, which no
// reader reaches, are dropped first, so the entry set is always found; a
// block shorter than its header starts over with one. An entry over the 1 MiB limit is `Oversized`
// and leaves the block unchanged. An empty block first gets its header and
// room for 4,000 bytes; later growth is at least 4,000 bytes.
MetadataResult<void> set_metadata_entry(MetadataBlock& block, std::string_view key, std::span<const std::uint8_t> value,
                                        std::uint32_t type);
MetadataResult<void> set_metadata_text(MetadataBlock& block, std::string_view key, std::string_view text);
MetadataResult<void> set_metadata_u64(MetadataBlock& block, std::string_view key, std::uint64_t value);

// Removes every entry under `key`; true when one was removed. Bytes after
// the last complete entry are dropped.
bool remove_metadata_entries(MetadataBlock& block, std::string_view key);

// Sets a time entry (type 5) to the current time in milliseconds, but at
// least one more than its value before (2^64 - 1 stays), so it never goes
// backwards. Failures: context "Failed to set a time in branch metadata".
BranchResult<void> set_metadata_time(MetadataBlock& block, std::string_view key);
// As `set_metadata_time` with `now_ms` in place of the clock.
BranchResult<void> set_metadata_time_at(MetadataBlock& block, std::string_view key, std::uint64_t now_ms);

// Moves block[start, end) to `destination` (ranges may overlap); returns
// destination + (end - start). The caller keeps all positions inside.
std::size_t move_metadata_bytes(MetadataBlock& block, std::size_t start, std::size_t end, std::size_t destination);

// Milliseconds since the Unix epoch, UTC.
std::uint64_t current_time_unix_millis();

}  // namespace vossel::branch
