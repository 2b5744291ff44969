/*
 * Collects the fragment addresses of files that are new or changed between two states of a folder
 * tree. Both folders are listed in name-hash order and merged; children with equal addresses are
 * skipped, files are expanded into fragments, and folders recurse as tasks. Names found in the
 * base alone add nothing. The result is neither sorted nor freed of duplicates.
 */
#include "vossel/state/changed_files.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::state {

namespace {

using AddressList = StateResult<std::vector<FragmentAddress>>;

// A node address is 48 bytes: the 32-byte hash, then the 16-byte tail.
FragmentAddress address_of_node(const Node& node) {
  FragmentAddress address;
  std::copy_n(node.address.begin(), 32, address.hash.begin());
  std::copy_n(node.address.begin() + 32, 16, address.tail.begin());
  return address;
}

asio::awaitable<StateResult<std::vector<ChildEntry>>> list_sorted(State& state, const StoreAccess& access,
                                                                  NodeId folder) {
  // Links are not followed, so no opener is needed.
  auto listed = co_await collect_child_entries(state, access, folder, false, false, LinkOpener{});
  if (!listed) co_return std::unexpected(std::move(listed).error());
  // The merge in collect_changed_file_addresses relies on this order in both listings.
  std::sort(listed->entries.begin(), listed->entries.end(),
            [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; });
  co_return std::move(listed->entries);
}

}  // namespace

asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_changed_file_addresses(
    const StoreAccess& access, State& base, State& fresh, NodeId base_folder, NodeId new_folder,
    FragmentCollectionMode mode, FragmentCollectionCounters& counters) {
  auto executor = co_await asio::this_coro::executor;
  // Both listings at once: the base one in a task, the new one here.
  TaskGroup<StateResult<std::vector<ChildEntry>>> listing(executor);
  listing.spawn(list_sorted(base, access, base_folder));
  auto new_children = co_await list_sorted(fresh, access, new_folder);
  // Awaited before any return, even if the new listing failed, because the task borrows the
  // caller's references. If both fail, the base error is the one returned.
  auto base_outcome = *co_await listing.next();
  if (!base_outcome) co_return std::unexpected(internal_error("the task ended abnormally").context("Task failure"));
  if (!*base_outcome) co_return std::unexpected(std::move(*base_outcome).error());
  if (!new_children) co_return std::unexpected(std::move(new_children).error());
  const auto& base_children = **base_outcome;

  std::vector<FragmentAddress> out;
  std::optional<StateErrorSet> first_error;
  TaskGroup<AddressList> tasks(executor);
  auto keep_first = [&](StateErrorSet error) {
    if (!first_error) first_error = std::move(error);
  };
  // Gathers one task's addresses. A failure does not stop the other tasks; it only decides the
  // final result.
  auto take = [&](std::optional<AddressList> outcome) {
    if (!outcome) {
      keep_first(internal_error("the task ended abnormally").context("Task failure"));
    } else if (!*outcome) {
      keep_first(std::move(*outcome).error());
    } else {
      out.insert(out.end(), (*outcome)->begin(), (*outcome)->end());
    }
  };
  auto drain = [&]() -> asio::awaitable<void> {
    while (auto outcome = co_await tasks.next()) take(std::move(*outcome));
  };

  // Moves forward only, so the merge is a single pass. With base hashes 2, 5, 9 and new hashes 5,
  // 7, the 5 skips 2 and matches, and the 7 stops at 9 without a match.
  std::size_t cursor = 0;
  for (const ChildEntry& child : *new_children) {
    auto record = co_await read_state_node(fresh, access, child.node);
    if (!record) {
      keep_first(std::move(record).error());
      // Leaves the loop but still reaches the drain below, so running tasks finish first.
      break;
    }
    while (cursor < base_children.size() && base_children[cursor].name_hash < child.name_hash) ++cursor;
    // Stays invalid for a new name. The recursion then gets an empty base listing, and so
    // everything below counts as new.
    NodeId base_child = INVALID_NODE;
    if (cursor < base_children.size() && base_children[cursor].name_hash == child.name_hash) {
      base_child = base_children[cursor].node;
      ++cursor;
      auto base_record = co_await read_state_node(base, access, base_child);
      if (!base_record) {
        // Spawned tasks borrow this frame: they end before it does.
        tasks.stop();
        co_await drain();
        co_return std::unexpected(std::move(base_record).error());
      }
      // Equal addresses mean equal content, so a whole unchanged subtree is passed over without
      // being read.
      if (!is_no_node(base_child) && base_record->address == record->address) continue;
    }
    if (record->is_file()) {
      std::vector<FragmentAddress> one(1, address_of_node(*record));
      tasks.spawn(expand_fragment_addresses(access, std::move(one), mode, counters));
    } else {
      // Links come here too. Since listings do not follow them, a changed link lists no children
      // and adds nothing.
      tasks.spawn(collect_changed_file_addresses(access, base, fresh, base_child, child.node, mode, counters));
    }
  }
  co_await drain();
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return out;
}

}  // namespace vossel::state
