#pragma once
// The state's link list (its "state data"): one 76-byte `StateLink` per link
// node that mounts a state of another repository, stored back to back as a
// record whose address is the state header's link-list address; and the
// link merge state, a u64 count and 84-byte `LinkMergeRecord`s.
//
// A state opened from a header does not hold its list; the first add, update
// or remove reads it (no lock held while reading) and installs it under the
// table lock, where every later change happens. Each change marks the state
// dirty, so the next `store_state` writes the list.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vossel/state/state.hpp"

namespace vossel::state {

inline constexpr std::size_t kStateLinkSize = 76;
inline constexpr std::size_t kLinkMergeRecordSize = 84;

struct StateLink {
  std::array<std::uint8_t, 16> link_id{};
  std::array<std::uint8_t, 16> branch{};
  std::array<std::uint8_t, 32> signature{};
  NodeId local_node = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;
  bool operator==(const StateLink&) const = default;
};

// Whole entries only; a shorter tail is ignored.
std::vector<StateLink> decode_link_list(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_link_list(std::span<const StateLink> links);

struct LinkMergeRecord {
  std::uint32_t kind = 0;
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  bool operator==(const LinkMergeRecord&) const = default;
};

std::vector<std::uint8_t> encode_link_merge_state(std::span<const LinkMergeRecord> records);
// Nothing when the count does not match the record's length.
std::optional<std::vector<LinkMergeRecord>> decode_link_merge_state(std::span<const std::uint8_t> bytes);

// The list the state holds, else the stored list (not kept). Read errors
// carry the context "Failed to read state data".
asio::awaitable<StateResult<std::vector<StateLink>>> get_state_data(State& state, const StoreAccess& access);
// The first entry with this link id and local node; `LinkNotFound` without one.
asio::awaitable<StateResult<StateLink>> find_state_link(State& state, const StoreAccess& access,
                                                        const std::array<std::uint8_t, 16>& link_id,
                                                        NodeId local_node);
// Appends an entry unless one with this link id and local node exists;
// `Internal` "Link divergence" when an entry of the link id has another
// signature.
asio::awaitable<StateResult<void>> add_state_link(State& state, const StoreAccess& access, const StateLink& link);
asio::awaitable<StateResult<void>> update_state_link(State& state, const StoreAccess& access,
                                                     const std::array<std::uint8_t, 16>& link_id, NodeId local_node,
                                                     const std::array<std::uint8_t, 32>& signature,
                                                     const std::array<std::uint8_t, 16>& branch);
asio::awaitable<StateResult<void>> remove_state_link(State& state, const StoreAccess& access,
                                                     const std::array<std::uint8_t, 16>& link_id, NodeId local_node);
// Stores the records and points the header at them (context "Failed to
// serialize link merge state"); marks the state dirty.
asio::awaitable<StateResult<void>> store_link_merge_state(State& state, const StoreAccess& access,
                                                          std::span<const LinkMergeRecord> records);

}  // namespace vossel::state
