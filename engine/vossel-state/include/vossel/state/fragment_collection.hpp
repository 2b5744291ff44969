#pragma once
// The records a pushed revision needs and the server may lack:
// `collect_state_fragments` gives, ascending and without repeats, every
// address the new state reaches and the base state does not (roots, node
// blocks and their name tables, changed file-metadata blocks and their
// blobs), plus the addresses reached from the new revision's metadata, from
// the branch's metadata and from every file that changed (changed_files.hpp),
// each expanded (fragment_expansion.hpp).
//
// The base tree is never listed: block lists are compared as sorted sets or
// position by position, only new node blocks' headers and changed
// file-metadata blocks are read. Each source runs as its own task.
//
// Errors: the first failing step's error, returned once every task ended
// (everything collected is dropped); later errors are dropped. The branch
// metadata lookup never fails the collection, only its expansion can.
// Contexts: "Failed to deserialize node block list", "Failed to deserialize
// file metadata block list", "Failed to deserialize node block" and "Task
// failure". Both states and the access are only read and must outlive the
// call; log lines go to target `vossel_revision::state` at debug level.

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vossel/state/fragment_expansion.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

// The address of the current branch's "branch-metadata" record, read from
// the repository's current anchor; an error or none drops that source.
using BranchMetadataLookup = std::function<asio::awaitable<StateResult<std::optional<Hash32>>>()>;

asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_state_fragments(
    const StoreAccess& access, State& base, State& fresh, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters, const BranchMetadataLookup& branch_metadata = {});

// The link list, revision metadata and tree addresses of the header, the
// tree's node block list, file metadata block list and delta block (and old
// name table when set), then the state's own address; unsorted, zero hashes
// included.
asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_state_root_addresses(State& state,
                                                                                        const StoreAccess& access);

// The state's node (or file-metadata) block list in block order: every whole
// 32-byte piece of the stored list; none when the list address is zero.
asio::awaitable<StateResult<std::vector<FragmentAddress>>> list_node_block_addresses(State& state,
                                                                                     const StoreAccess& access);
asio::awaitable<StateResult<std::vector<FragmentAddress>>> list_file_metadata_block_addresses(
    State& state, const StoreAccess& access);

// The addresses of ascending `fresh` that ascending `base` lacks, in order.
std::vector<FragmentAddress> diff_sorted_addresses(std::span<const FragmentAddress> base,
                                                   std::span<const FragmentAddress> fresh);

// The name table address of the node block stored at `block`: header offset
// 32 in the current and the intermediate layout; zero for the oldest layout,
// whose names live in the old name table, and for the zero address (an empty
// block). A record of another length, or a
// failed read: the error with the context "Failed to deserialize node block".
asio::awaitable<StateResult<Hash32>> read_node_block_name_address(const StoreAccess& access, Hash32 block);

// The non-zero name table addresses of `blocks`, expanded, ascending.
asio::awaitable<StateResult<std::vector<FragmentAddress>>> collect_name_block_addresses(
    const StoreAccess& access, std::vector<FragmentAddress> blocks, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters);

}  // namespace vossel::state
