#pragma once
// The walk of a reset: bringing one node, and a directory's whole subtree,
// of the working copy back to a target state. Files go to the file consumer
// (file_consumer.hpp); directories are created, their children reset (child
// directories as tasks of their own while at most 10000 are in flight, in
// place past that), the working copy's added entries that a target entry
// replaces are queued for discard, and with `purge` what the target does not
// hold is removed (purge.hpp).
//
// A working node that is staged is never reset ("Failed to reset staged
// node"); a dirty one loses its dirty marks, unless the view filter keeps it
// out: then it stays as it is and its folders keep their mark above it. A
// working-state block that cannot be read is an error, never taken for "no
// node".

#include <asio/awaitable.hpp>
#include <string>

#include "vossel/filter/filter_admits.hpp"
#include "vossel/reset/reset_context.hpp"

namespace vossel::reset {

// Resets `path` to the target node `node` (id `id`); `parent_position` is the
// filter position of the path's parent. Failures: "Failed to reset staged
// node", "Failed to clear the dirty flags", "File consumer dropped",
// "Failed to keep the marks of an excluded path", "Failed deserializing
// state node block" (an unreadable working block).
asio::awaitable<ResetResult<void>> reset_node_to_target(WalkInputs inputs, std::string name, path::VosselPath path,
                                                        state::Node node, state::NodeId id,
                                                        filter::FilterPosition parent_position);

// Resets the directory `path` to the target directory `node` (id `id`) whose
// own filter position is `position`. Failures: "Failed to create directory
// {path}", "Listing the staged children", "reading a node block" (login
// failures) / "Failed deserializing state node block", "Invalid node
// hierarchy in reset walk", "Failed to get node name", "Recursion task
// failed"; one per directory, after every started child has ended.
asio::awaitable<ResetResult<void>> reset_subtree_walk(WalkInputs inputs, path::VosselPath path, state::Node node,
                                                      state::NodeId id, filter::FilterPosition position);

// reset_node_to_target for a child directory or link, then one recursion
// fewer in flight.
asio::awaitable<ResetResult<void>> reset_recursion_task(WalkInputs inputs, std::string name, path::VosselPath path,
                                                        state::Node node, state::NodeId id,
                                                        filter::FilterPosition parent_position);

}  // namespace vossel::reset
