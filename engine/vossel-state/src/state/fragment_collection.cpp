/*
 * Collects the addresses of stored fragments that a fresh state has beyond a base state, as one
 * sorted list without duplicates. The sources start as separate tasks and their results are taken
 * in a fixed order, since name tables and block fragments can be expanded only once the node block
 * diff is known. Node blocks and state roots are compared as sorted lists, file metadata blocks by
 * position. Failures meet in one error slot: the first is kept, later steps are still taken, and
 * the error replaces the list at the end. Tasks borrow the states, the store access and the
 * counters, which must outlive the call.
 */
#include "vossel/state/fragment_collection.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/block_format.hpp"
#include "vossel/state/changed_files.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::state {

namespace {

constexpr const char* kTarget = "vossel_revision::state";
using AddressList = StateResult<std::vector<FragmentAddress>>;


// Takes a callable instead of a string, so the text is built only when debug logging is on. The
// callable runs before this returns, which is why callers can capture locals by reference.
void debug_log(const std::function<std::string()>& line) {
  if (base::log_enabled(base::kLogDebug)) base::emit_vossel_log_message(base::kLogDebug, kTarget, line());
}

// One step's task; its result is taken once.
class Step {
 public:
  // The work is spawned at construction, so steps declared one after another overlap; result()
  // only waits for the outcome.
  Step(const asio::any_io_executor& executor, asio::awaitable<AddressList> work) : group_(executor) {
    group_.spawn(std::move(work));
  }
  // The outer optional is empty when the group has no task left, the inner one when the task ended
  // without a value; both become task_failure(). A second call would therefore report a failure,
  // not the list again.
  asio::awaitable<AddressList> result() {
    auto outcome = co_await group_.next();
    if (!outcome || !*outcome) co_return std::unexpected(task_failure());
    co_return std::move(**outcome);
  }

 private:
  TaskGroup<AddressList> group_;
};

// The collection's error slot: the first error is kept, a failed step
// continues with an empty list.
struct ErrorSlot {
  std::optional<StateErrorSet> error;
  // Lets the caller go on after a failure without a branch at each step. If one step fails with X
  // and a later one with Y, both give an empty list and X stays in `error`. An empty list can thus
  // mean a failure, so check `error` before drawing conclusions from it.
  std::vector<FragmentAddress> take(AddressList result) {
    if (result) return std::move(*result);
    if (!error) error = std::move(result).error();
    return {};
  }
};

// Gives a list the order diff_sorted_addresses relies on; an error passes through unchanged.
asio::awaitable<AddressList> sorted(asio::awaitable<AddressList> work) {
  auto list = co_await std::move(work);
  if (list) std::sort(list->begin(), list->end());
  co_return list;
}

asio::awaitable<AddressList> expanded_sorted(const StoreAccess& access, asio::awaitable<AddressList> work,
                                             FragmentCollectionMode mode, FragmentCollectionCounters& counters) {
  auto list = co_await std::move(work);
  if (!list) co_return list;
  auto out = co_await expand_fragment_addresses(access, std::move(*list), mode, counters);
  if (out) std::sort(out->begin(), out->end());
  co_return out;
}

// Wraps a list that is already known as an awaitable, the form expanded_sorted takes.
asio::awaitable<AddressList> ready(std::vector<FragmentAddress> list) { co_return list; }

// The tree header names one record that is a plain run of 32-byte hashes, so 96 bytes give three
// addresses. A zero list address means no blocks and is not an error. Entries keep the record's
// order, zero ones included, because for file metadata the position is the block index.
asio::awaitable<AddressList> read_block_list(State& state, const StoreAccess& access, bool metadata) {
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  const Hash32& list_address = metadata ? tree->file_metadata_block_list : tree->node_block_list;
  std::vector<FragmentAddress> out;
  if (is_zero_hash(list_address)) co_return out;
  auto bytes = co_await poll_read_immutable_data(access, list_address, kLargestStateRecord);
  if (!bytes)
    co_return std::unexpected(std::move(bytes).error().context(
        metadata ? "Failed to deserialize file metadata block list" : "Failed to deserialize node block list"));
  out.reserve(bytes->size() / 32);
  for (std::size_t at = 0; at + 32 <= bytes->size(); at += 32) {
    FragmentAddress address;
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(at), 32, address.hash.begin());
    out.push_back(address);
  }
  co_return out;
}

}  // namespace

// Returns the entries of `fresh` that are not matched in `base`, in one pass over both. Both must
// be sorted ascending, or matches are missed. One base entry cancels one fresh entry: base {2, 5}
// and fresh {1, 2, 2, 7} give {1, 2, 7}, as the second 2 finds no partner.
std::vector<FragmentAddress> diff_sorted_addresses(std::span<const FragmentAddress> base,
                                                   std::span<const FragmentAddress> fresh) {
  std::vector<FragmentAddress> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < fresh.size() && j < base.size()) {
    if (base[j] == fresh[i]) {
      ++i;
      ++j;
    } else if (fresh[i] < base[j]) {
      out.push_back(fresh[i++]);
    } else {
      ++j;
    }
  }
  out.insert(out.end(), fresh.begin() + static_cast<std::ptrdiff_t>(i), fresh.end());
  return out;
}

// The list is unsorted and may hold zero hashes; expanded_sorted, which consumes it, sorts the
// result, and the expansion skips zero hashes.
asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_state_root_addresses(State& state,
                                                                                        const StoreAccess& access) {
  const StateHeader header = state.header();
  std::vector<FragmentAddress> out;
  out.push_back(address_of_hash(header.link_list));
  out.push_back(address_of_hash(header.revision_metadata));
  out.push_back(address_of_hash(header.tree));
  auto tree = co_await load_state_tree_header(state, access);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  out.push_back(address_of_hash(tree->node_block_list));
  out.push_back(address_of_hash(tree->file_metadata_block_list));
  out.push_back(address_of_hash(tree->delta_block));
  if (!is_zero_hash(tree->old_name_table)) out.push_back(address_of_hash(tree->old_name_table));
  {
    // The lock covers just this copy and no co_await: a coroutine may resume on another thread,
    // while a shared mutex must be released by the thread that took it.
    std::shared_lock guard(state.table_lock);
    out.push_back(address_of_hash(state.table.address));
  }
  co_return out;
}

asio::awaitable<StateResult<std::vector<FragmentAddress>>> list_node_block_addresses(State& state,
                                                                                     const StoreAccess& access) {
  return read_block_list(state, access, false);
}

asio::awaitable<StateResult<std::vector<FragmentAddress>>> list_file_metadata_block_addresses(
    State& state, const StoreAccess& access) {
  return read_block_list(state, access, true);
}

// A zero result means the block has no name table address to offer, and the caller drops it.
// `block` is taken by value because the task runs on after the call that created it.
asio::awaitable<StateResult<Hash32>> read_node_block_name_address(const StoreAccess& access, Hash32 block) {
  constexpr const char* kContext = "Failed to deserialize node block";
  // A zero entry of a block list is an empty block: it has no name table.
  if (is_zero_hash(block)) co_return Hash32{};
  auto bytes = co_await poll_read_immutable_data(access, block, kOldestBlockSize);
  if (!bytes) co_return std::unexpected(std::move(bytes).error().context(kContext));
  Hash32 names{};
  // The byte count alone tells the layouts apart, so a size that matches none of them is an error.
  switch (bytes->size()) {
    case kNodeBlockSize:
    case kIntermediateBlockSize:
      // Both layouts keep the name table address at header offset 32.
      std::copy_n(bytes->begin() + 32, 32, names.begin());
      co_return names;
    case kOldestBlockSize:
      co_return names;
    default:
      co_return std::unexpected(internal_error("node block of " + std::to_string(bytes->size()) + " bytes")
                                    .context(kContext));
  }
}

// Reads one name table address per block, then expands those found. Blocks may share a table; such
// repeats stay in the list and go only in the final sort_unique_addresses.
asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_name_block_addresses(
    const StoreAccess& access, std::vector<FragmentAddress> blocks, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters) {
  TaskGroup<StateResult<Hash32>> tasks(co_await asio::this_coro::executor);
  for (const auto& block : blocks) tasks.spawn(read_node_block_name_address(access, block.hash));
  std::vector<FragmentAddress> names;
  std::optional<StateErrorSet> first_error;
  // The loop runs until the group is empty even after an error, because the tasks borrow `access`.
  // The first error is the first to finish, not the first in block order.
  while (auto outcome = co_await tasks.next()) {
    if (!*outcome) {
      if (!first_error) first_error = task_failure();
    } else if (!**outcome) {
      if (!first_error) first_error = std::move(**outcome).error();
    } else if (!is_zero_hash(***outcome)) {
      names.push_back(address_of_hash(***outcome));
    }
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  auto out = co_await expand_fragment_addresses(access, std::move(names), mode, counters);
  if (out) std::sort(out->begin(), out->end());
  co_return out;
}

asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_state_fragments(
    const StoreAccess& access, State& base, State& fresh, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters, const BranchMetadataLookup& branch_metadata) {
  const auto executor = co_await asio::this_coro::executor;
  ErrorSlot slot;

  // 1. The eight sources.
  Step base_roots(executor, expanded_sorted(access, collect_state_root_addresses(base, access),
                                            FragmentCollectionMode::KeepAll, counters));
  // Only the fresh side follows the caller's mode. The base roots serve purely for subtraction, so
  // KeepAll keeps addresses there that another mode would leave out as already present on the
  // remote.
  Step new_roots(executor, expanded_sorted(access, collect_state_root_addresses(fresh, access), mode, counters));
  // Block lists are compared before any expansion, so unchanged blocks cost no further reads.
  Step base_blocks(executor, sorted(list_node_block_addresses(base, access)));
  Step new_blocks(executor, sorted(list_node_block_addresses(fresh, access)));
  // Left unsorted on purpose: step 5 pairs the two lists by index, and sorting would pair
  // unrelated blocks.
  Step base_metadata_blocks(executor, list_file_metadata_block_addresses(base, access));
  Step new_metadata_blocks(executor, list_file_metadata_block_addresses(fresh, access));
  Step files(executor, collect_changed_file_addresses(access, base, fresh, ROOT_NODE, ROOT_NODE, mode, counters));
  Step revision_metadata(executor, collect_revision_metadata_addresses(access, read_state_header_digest(fresh),
                                                                       mode, counters));

  // 2. Node blocks.
  const auto c = slot.take(co_await base_blocks.result());
  const auto d = slot.take(co_await new_blocks.result());
  std::vector<FragmentAddress> block_diff;
  // Without this check a failed base list would count as empty, and with 500 fresh blocks all 500
  // would be treated as new and fetched. After an error the diff stays empty and the next steps
  // have nothing to do.
  if (!slot.error) block_diff = diff_sorted_addresses(c, d);
  debug_log([&] {
    return "Collecting fragments, from blocks " + std::to_string(c.size()) + ", to blocks " +
           std::to_string(d.size()) + " -> " + std::to_string(block_diff.size()) + " diff";
  });

  // 3. Their name tables and their own fragments.
  Step name_blocks(executor, collect_name_block_addresses(access, block_diff, mode, counters));
  // Works on the blocks themselves, whereas the step above reads their content to find name
  // tables. Both get a copy of the diff, whose size is still logged later.
  Step node_blocks(executor, expanded_sorted(access, ready(block_diff), mode, counters));

  // 4. State roots.
  const auto a = slot.take(co_await base_roots.result());
  const auto b = slot.take(co_await new_roots.result());
  std::vector<FragmentAddress> roots;
  if (!slot.error) roots = diff_sorted_addresses(a, b);
  debug_log([&] {
    return "Collecting fragments, from state " + std::to_string(a.size()) + ", to state new " +
           std::to_string(b.size()) + " -> " + std::to_string(roots.size()) + " new";
  });

  // 5. File-metadata blocks, compared position by position.
  const auto e = slot.take(co_await base_metadata_blocks.result());
  const auto f = slot.take(co_await new_metadata_blocks.result());
  std::vector<FragmentAddress> changed_blocks;
  TaskGroup<AddressList> blob_tasks(executor);
  if (!slot.error) {
    // With base {A, B} and fresh {A, C, D}, index 0 is skipped, C is collected against B, and D
    // has no base block. A block that moved to another index counts as changed.
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (storage::is_zero_hash(f[k].hash)) continue;
      if (k < e.size() && f[k] == e[k]) continue;
      changed_blocks.push_back(f[k]);
      std::optional<Hash32> base_block;
      if (k < e.size()) base_block = e[k].hash;
      blob_tasks.spawn(collect_file_metadata_blob_addresses(fresh, access, static_cast<std::uint32_t>(k), f[k].hash,
                                                            base_block, mode, counters));
    }
  }
  debug_log([&] {
    return "Collecting fragments, from file metadata " + std::to_string(e.size()) +
           " blocks, to file metadata new " + std::to_string(f.size()) + " blocks -> " +
           std::to_string(changed_blocks.size()) + " new blocks";
  });

  // 6.
  const auto j = slot.take(co_await node_blocks.result());
  const auto i = slot.take(co_await name_blocks.result());
  debug_log([&] {
    return "Collected node block from " + std::to_string(block_diff.size()) + " diff -> " + std::to_string(j.size()) +
           " new";
  });
  debug_log([&] {
    return "Collected name block from " + std::to_string(block_diff.size()) + " diff -> " + std::to_string(i.size()) +
           " new";
  });

  // 7.
  std::vector<FragmentAddress> blobs;
  while (auto outcome = co_await blob_tasks.next()) {
    // A task that ended without a value is turned into an error result, so both kinds of failure
    // go through the slot and the loop still empties the group.
    auto list = slot.take(*outcome ? std::move(**outcome) : AddressList(std::unexpected(task_failure())));
    blobs.insert(blobs.end(), list.begin(), list.end());
  }
  debug_log([&] {
    return "Collected file metadata blobs from " + std::to_string(f.size()) + " blocks -> " +
           std::to_string(blobs.size()) + " new";
  });

  // 8.
  std::vector<FragmentAddress> out;
  out.reserve(roots.size() + j.size() + i.size() + changed_blocks.size() + blobs.size());
  out.insert(out.end(), roots.begin(), roots.end());
  out.insert(out.end(), j.begin(), j.end());
  out.insert(out.end(), i.begin(), i.end());
  out.insert(out.end(), changed_blocks.begin(), changed_blocks.end());
  out.insert(out.end(), blobs.begin(), blobs.end());
  debug_log([&] { return "Collected " + std::to_string(out.size()) + " new addresses from state"; });

  // 9. Branch metadata: a lookup that fails only drops this source.
  if (branch_metadata) {
    auto found = co_await branch_metadata();
    // The outer check covers a failed lookup, the inner one a lookup that found no address.
    if (found && *found) {
      std::vector<FragmentAddress> one(1, address_of_hash(**found));
      auto branch = co_await expand_fragment_addresses(access, std::move(one), mode, counters);
      if (branch) {
        debug_log([&] { return "Collected " + std::to_string(branch->size()) + " new addresses from branch metadata"; });
        out.insert(out.end(), branch->begin(), branch->end());
      } else {
        // Unlike a failed lookup, a failed expansion of a found address fails the whole
        // collection.
        slot.take(std::move(branch));
      }
    }
  }

  // 10, 11.
  const auto g = slot.take(co_await files.result());
  debug_log([&] { return "Collected " + std::to_string(g.size()) + " new addresses from files"; });
  const auto h = slot.take(co_await revision_metadata.result());
  debug_log([&] { return "Collected " + std::to_string(h.size()) + " new addresses from revision metadata"; });

  // 12.
  if (slot.error) co_return std::unexpected(std::move(*slot.error));
  out.insert(out.end(), g.begin(), g.end());
  out.insert(out.end(), h.begin(), h.end());
  // The sources can overlap, and the parts were appended one after another, so order and
  // uniqueness are established here.
  sort_unique_addresses(out);
  debug_log([&] { return "Collected " + std::to_string(out.size()) + " new addresses in total"; });
  co_return out;
}

}  // namespace vossel::state
