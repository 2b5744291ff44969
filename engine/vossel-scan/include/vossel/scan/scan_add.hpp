#pragma once
// Adding the nodes of entries the working state does not hold yet: one
// entry's node, and the chain of folders between a known folder and an entry
// several levels below it. New nodes carry DirtyAdd from the start, their
// parents the Dirty trace; a staging scan also marks the new node StagedAdd
// and gives a new file its identity (the options' `file_id`, else a fresh
// time-ordered UUID).

#include <asio/awaitable.hpp>
#include <string_view>

#include "vossel/scan/scan_types.hpp"

namespace vossel::scan {

// The node of `entry` under its parent (`entry.parent`, else the node of the
// path's parent text, else the root). Errors: the parent lookup's, with the
// context "scan add: parent directory node missing for nested add"; a failed
// attach (never a success without a node); a failed staged mark. A failure
// to mark the parent is dropped.
asio::awaitable<StateResult<NodeId>> scan_add_entry_node(const ScanEntry& entry, bool is_folder);

// The deepest folder of `relative` ('/'-separated, empty segments skipped)
// below the folder `start`, creating the missing ones with DirtyAdd. A
// reserved segment (the engine folder's names) or an existing file or link on
// the way is `NodeNotFound` before anything is created; a name that cannot be
// stored fails with "scan add: entry directory name not storable"; a failed
// creation with "scan add: failed to create entry directory node".
asio::awaitable<StateResult<NodeId>> ensure_entry_directory_chain(const ScanSide& working, NodeId start,
                                                                  std::string_view relative);

}  // namespace vossel::scan
