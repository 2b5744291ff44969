/*
 * Holds a state's links as encoded bytes in its table and decodes them afresh for each read or
 * edit. Edits share one path: load the list if the table lacks it, change the decoded copy under
 * the write lock, encode it back and mark the state dirty. Table locks are released before
 * anything is awaited. Link merge records take another route: they are stored as an immutable
 * record whose address goes into the header.
 */
#include "vossel/state/link_list.hpp"

#include <mutex>
#include <string>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

constexpr const char* kLogTarget = "vossel_revision::state";

StateErrorSet link_not_found() { return StateErrorSet::make(error_set::LinkNotFound{}); }

asio::awaitable<StateResult<std::vector<std::uint8_t>>> load_state_link_list(State& state, const StoreAccess& access) {
  // The address is copied before the read suspends, so the whole read works on one address.
  const Hash32 address = state.header().link_list;
  auto bytes = co_await poll_read_immutable_data(access, address, kLargestStateRecord);
  if (!bytes) co_return std::unexpected(std::move(bytes).error().context("Failed to read state data"));
  co_return std::move(*bytes);
}

// Makes the state hold its list, then runs `change` on it under the table
// write lock. A change that reports success marks the state dirty.
template <class Change>
asio::awaitable<StateResult<void>> change_held_list(State& state, const StoreAccess& access, Change change) {
  // This first look only decides whether a load is needed. The lock must be gone before the load
  // is awaited, so the answer is checked again under the write lock.
  bool held = false;
  {
    std::shared_lock table(state.table_lock);
    held = state.table.link_list.has_value();
  }
  std::optional<std::vector<std::uint8_t>> loaded;
  if (!held) {
    auto bytes = co_await load_state_link_list(state, access);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    loaded = std::move(*bytes);
  }
  StateResult<bool> changed = false;
  {
    std::unique_lock table(state.table_lock);
    // Another task may have filled the list during the load. Its version wins and the loaded bytes
    // are dropped, or its edit would be lost.
    if (!state.table.link_list) state.table.link_list = std::move(loaded).value_or(std::vector<std::uint8_t>{});
    auto links = decode_link_list(*state.table.link_list);
    // Runs with the write lock held, so a change must be plain synchronous code. If it reports an
    // error or false, the encoded list stays as it was, even if the decoded copy was touched.
    changed = change(links);
    if (changed && *changed) state.table.link_list = encode_link_list(links);
  }
  if (!changed) co_return std::unexpected(std::move(changed).error());
  // A changed list must reach the next store; it is written only for a dirty state.
  if (*changed) state.mark_dirty();
  co_return StateResult<void>{};
}

}  // namespace

std::vector<StateLink> decode_link_list(std::span<const std::uint8_t> bytes) {
  std::vector<StateLink> out;
  base::ByteReader r(bytes);
  // The reads below take 16 + 16 + 32 + 4 + 4 + 4 = 76 bytes. A tail shorter than one record is
  // ignored: with a record size of 76, 160 bytes give two links and leave 8 bytes unread.
  while (r.remaining() >= kStateLinkSize) {
    StateLink l;
    l.link_id = r.array<16>();
    l.branch = r.array<16>();
    l.signature = r.array<32>();
    l.local_node = r.u32();
    l.flags = r.u32();
    l.reserved = r.u32();
    out.push_back(l);
  }
  return out;
}

std::vector<std::uint8_t> encode_link_list(std::span<const StateLink> links) {
  base::ByteWriter w(links.size() * kStateLinkSize);
  for (const auto& l : links) {
    w.bytes(l.link_id);
    w.bytes(l.branch);
    w.bytes(l.signature);
    w.u32(l.local_node);
    w.u32(l.flags);
    w.u32(l.reserved);
  }
  return w.take();
}

std::vector<std::uint8_t> encode_link_merge_state(std::span<const LinkMergeRecord> records) {
  base::ByteWriter w(8 + records.size() * kLinkMergeRecordSize);
  // Unlike the link list, this format starts with a count, which lets the decoder tell a cut-off
  // record from a complete one.
  w.u64(records.size());
  for (const auto& r : records) {
    w.u32(r.kind);
    w.bytes(r.id);
    w.bytes(r.first);
    w.bytes(r.second);
  }
  return w.take();
}

std::optional<std::vector<LinkMergeRecord>> decode_link_merge_state(std::span<const std::uint8_t> bytes) {
  base::ByteReader r(bytes);
  const std::uint64_t count = r.u64();
  // The count must agree with the bytes present before a vector of that size is allocated. One
  // record is 4 + 16 + 32 + 32 = 84 bytes, so 176 bytes leave 168 after the count and only a count
  // of 2 passes. A count of 0 with nothing behind it gives an empty list.
  if (!r.ok() || count != r.remaining() / kLinkMergeRecordSize || r.remaining() % kLinkMergeRecordSize != 0)
    return std::nullopt;
  std::vector<LinkMergeRecord> out(count);
  for (auto& rec : out) {
    rec.kind = r.u32();
    rec.id = r.array<16>();
    rec.first = r.array<32>();
    rec.second = r.array<32>();
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// A list loaded here is not put into the table, so until an edit or other code fills it, the next
// call reads the store again.
asio::awaitable<StateResult<std::vector<StateLink>>> get_state_data(State& state, const StoreAccess& access) {
  {
    std::shared_lock table(state.table_lock);
    // Decoded while the lock is held, since a writer may replace these bytes as soon as it is
    // released.
    if (state.table.link_list) co_return decode_link_list(*state.table.link_list);
  }
  auto bytes = co_await load_state_link_list(state, access);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return decode_link_list(*bytes);
}

asio::awaitable<StateResult<StateLink>> find_state_link(State& state, const StoreAccess& access,
                                                        const std::array<std::uint8_t, 16>& link_id,
                                                        NodeId local_node) {
  auto links = co_await get_state_data(state, access);
  if (!links) co_return std::unexpected(std::move(links).error());
  // Both parts have to match, because one link ID may be present at several local nodes.
  for (const auto& l : *links)
    if (l.link_id == link_id && l.local_node == local_node) co_return l;
  co_return std::unexpected(link_not_found());
}

// Returns the work without running it, so state and access, which are kept by reference, must
// outlive the await.
asio::awaitable<StateResult<void>> add_state_link(State& state, const StoreAccess& access, const StateLink& link) {
  return change_held_list(state, access, [link](std::vector<StateLink>& links) -> StateResult<bool> {
    for (const auto& l : links) {
      if (l.link_id != link.link_id) continue;
      // One link ID may sit at several nodes but with one signature. With ID A at node 5 and
      // signature S, adding A at node 9 with S appends, adding A at node 5 with S changes nothing
      // and does not mark the state dirty, and adding A with another signature fails.
      if (l.signature != link.signature) return std::unexpected(internal_error("Link divergence"));
      if (l.local_node == link.local_node) return false;
    }
    StateLink added = link;
    added.reserved = 0;
    links.push_back(added);
    return true;
  });
}

asio::awaitable<StateResult<void>> update_state_link(State& state, const StoreAccess& access,
                                                     const std::array<std::uint8_t, 16>& link_id, NodeId local_node,
                                                     const std::array<std::uint8_t, 32>& signature,
                                                     const std::array<std::uint8_t, 16>& branch) {
  // Logged at the call itself, before the returned work is awaited.
  VOSSEL_LOG(base::kLogDebug, kLogTarget,
             "Update link with ID " + hex_lower(link_id) + ", local node " + std::to_string(local_node) +
                 ", new signature " + hex_lower(signature) + ", new branch " + hex_lower(branch));
  // The change runs after this function returned: it keeps copies.
  return change_held_list(state, access, [link_id, local_node, signature, branch](std::vector<StateLink>& links) -> StateResult<bool> {
    for (auto& l : links) {
      if (l.link_id != link_id || l.local_node != local_node) continue;
      l.branch = branch;
      l.signature = signature;
      return true;
    }
    // An error rather than false, so the caller learns that nothing matched.
    return std::unexpected(link_not_found());
  });
}

asio::awaitable<StateResult<void>> remove_state_link(State& state, const StoreAccess& access,
                                                     const std::array<std::uint8_t, 16>& link_id, NodeId local_node) {
  VOSSEL_LOG(base::kLogDebug, kLogTarget,
             "Remove link with ID " + hex_lower(link_id) + ", local node " + std::to_string(local_node));
  return change_held_list(state, access, [link_id, local_node](std::vector<StateLink>& links) -> StateResult<bool> {
    for (auto it = links.begin(); it != links.end(); ++it) {
      if (it->link_id != link_id || it->local_node != local_node) continue;
      // Erasing invalidates the iterator, so the loop is left at once; one call removes at most
      // one link.
      links.erase(it);
      return true;
    }
    return std::unexpected(link_not_found());
  });
}

asio::awaitable<StateResult<void>> store_link_merge_state(State& state, const StoreAccess& access,
                                                          std::span<const LinkMergeRecord> records) {
  const auto bytes = encode_link_merge_state(records);
  // The record is stored before the header names it. If storing fails, the header keeps its former
  // address.
  auto stored = co_await store_state_record(access, bytes);
  if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to serialize link merge state"));
  // Address and dirty flag change in one update, so the new address is not set without the mark
  // that gets it written.
  state.update_header([&](StateHeader& h) {
    h.link_merge_state = *stored;
    h.flags |= kStateFlagDirty;
  });
  co_return StateResult<void>{};
}

}  // namespace vossel::state
