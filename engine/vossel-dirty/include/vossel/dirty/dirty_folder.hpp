#pragma once
// Dirty marking of a working folder's entries: every entry the working copy
// lists in the folder is decided like a single path (dirty_marks.hpp), then
// the revision folder's children that the listing no longer holds are
// decided as gone. A folder the revision tree does not hold (a new folder)
// gets no second pass. Entries naming the engine folder are skipped in every
// folder. Children are matched to entries by name hash, so a child whose
// entry only changed letter case is present.

#include <asio/awaitable.hpp>

#include "vossel/dirty/dirty_marks.hpp"

namespace vossel::dirty {

// Errors: "Failed to read directory {}", "Failed to read directory entry",
// "Failed to get directory children", "Failed to get child name", "Failed to
// read a node the staged tree may hold elsewhere", and the decisions'.
asio::awaitable<StateResult<void>> mark_directory_entries_dirty(std::shared_ptr<DirtyRunContext> context,
                                                                NodePair folder, PathValue path,
                                                                filter::FilterPosition position);

}  // namespace vossel::dirty
