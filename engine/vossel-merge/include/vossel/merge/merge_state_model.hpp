#pragma once
// A merge in progress is nothing but the staged state's header: its flag
// word's merge marks, its base state id (first parent of the commit to come),
// its merge source id (second parent) and the address of the link merge
// state, the list of links a merge across linked repositories has merged.
//
// Flag word bits: 0x01 changed (in memory only), 0x02 conflicts left,
// 0x04 branch merge, 0x08 cherry-pick, 0x10 revert.
//
// Each operation takes the state's header lock once, for its one read or
// write; a test and a later setter are not atomic together (one merge runs
// per repository, under the write token).
//
// Link merge state blob, little-endian: u64 entry count, then 84 bytes per
// entry: u32 link node id, u32 reserved (zero), the 76-byte link entry.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/merge/merge_services.hpp"
#include "vossel/state/state.hpp"

namespace vossel::merge {

enum class MergeKind : std::uint8_t { None = 0, Merge = 1, CherryPick = 2, Revert = 3 };

inline constexpr std::uint32_t kHeaderChanged = 0x01;
inline constexpr std::uint32_t kMergeConflictsMark = 0x02;
inline constexpr std::uint32_t kMergeMark = 0x04;
inline constexpr std::uint32_t kCherryPickMark = 0x08;
inline constexpr std::uint32_t kRevertMark = 0x10;
inline constexpr std::uint32_t kMergeInProgressMarks = kMergeMark | kCherryPickMark | kRevertMark;

// CherryPick for 0x08, else Revert for 0x10, else Merge for 0x04 or a link
// merge state, else None.
MergeKind merge_kind_of_state(const state::State& state);

// A merge mark (0x1c) is set or a link merge state is attached: an
// interrupted merge across links leaves only the latter.
bool is_merge_in_progress(const state::State& state);
bool is_merge_in_progress(const state::StateHeader& header);

bool has_merge_conflicts(const state::State& state);

// Setters; each sets 0x01. A non-zero merge source id sets 0x04, a zero one
// clears it.
void set_base_state_id(state::State& state, const Hash32& id);
void set_merge_source_id(state::State& state, const Hash32& id);
void mark_cherry_pick(state::State& state);  // 0x08 only
void mark_revert(state::State& state);       // 0x10 only
void mark_merge_conflicts(state::State& state);  // 0x07
void set_link_merge_state_address(state::State& state, const Hash32& address);

inline constexpr std::size_t kLinkEntrySize = 76;
inline constexpr std::size_t kLinkMergeStateEntrySize = 84;

struct LinkMergeStateEntry {
  std::uint32_t link_node = 0;
  std::array<std::uint8_t, kLinkEntrySize> link_entry{};
  bool operator==(const LinkMergeStateEntry&) const = default;
};

// The blob of `entries`.
std::vector<std::uint8_t> encode_link_merge_state(std::span<const LinkMergeStateEntry> entries);
// The complete entries of `blob`: a blob under 8 bytes is empty, the count's
// low 32 bits bound the entries, a short tail is dropped without error.
std::vector<LinkMergeStateEntry> decode_link_merge_state(std::span<const std::uint8_t> blob);

// The attached list (empty for a zero address); a failed read is "Failed to
// read link merge state".
asio::awaitable<MergeResult<std::vector<LinkMergeStateEntry>>> read_link_merge_state(state::State& state,
                                                                                     const state::StoreAccess& access);

// Stores the list and attaches it; a failed store is "Failed to serialize
// link merge state" and leaves the header as it was.
asio::awaitable<MergeResult<Hash32>> serialize_link_merge_state(state::State& state, const state::StoreAccess& access,
                                                                std::span<const LinkMergeStateEntry> entries);

// One record per non-zero id, in order: the id followed by 16 zero bytes.
std::vector<std::array<std::uint8_t, 48>> collect_nonzero_ids(std::span<const Hash32> ids);

}  // namespace vossel::merge
