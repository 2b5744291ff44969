#pragma once
// Staging everything below one directory of a state tree against the same
// directory on disk: each entry on disk is staged against the child of its
// name (stage_entry.hpp), subdirectories are descended into as parallel
// tasks while the process-wide task budget has a free permit (inline
// otherwise), and children no entry matched are staged as deleted, or handed
// to the discard list when no commit ever held them.
//
// Entries whose names differ in letter case only: with the Keep and Rename
// policies directories are merged on disk into one spelling, files are
// refused. A merge never moves an entry over one of the same name in the
// target folder; when it would, nothing is merged and the call fails naming
// the renames it could not make.
//
// A directory that is a link node lists the linked repository's tree, and
// its entries are staged into the linked state that the run's touched set
// shares. Every task a call spawns has ended before the call returns.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/stage/stage_entry.hpp"
#include "vossel/state/child_collections.hpp"

namespace vossel::stage {

using LeftOutSubtrees = std::shared_ptr<const std::vector<std::string>>;

struct DirectoryStageRequest {
  SharedStagingRepository repository;
  state::SharedState state;  // holds the directory node
  std::string absolute_path;  // the directory on disk
  NodeId directory = state::ROOT_NODE;
  state::PathValue directory_path;  // from the working-tree root, also inside links
  filter::FilterPosition parent_filter;  // the directory's own position
  StageOptions options;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::shared_ptr<StagingTally> tally;
  std::shared_ptr<TouchedSet> touched;
  LeftOutSubtrees left_out;  // paths not visited, with everything below them
  std::shared_ptr<DiscardList> discard;  // null: vanished nodes are always deleted
  // The caller gives this directory back when nothing below it is staged, so
  // the walk leaves the empty new folders inside it to that.
  bool given_back_when_empty = false;
};

// Gives whether anything below the directory was staged (an entry the filter
// admitted, a descent that staged, a vanished child). Errors: "Failed to list
// directory node children", "Failed to list directory files in {}",
// "Unusable directory entry", "A name case mismatch was detected", "Failed to
// resolve the child node", "Failed to read the revision the staged tree was
// built on", "Failed to join task", "Recursion task failed", and those of the
// entries.
asio::awaitable<StageResult<bool>> stage_directory_contents(DirectoryStageRequest request);

// What one descent leaves: whether anything below was staged, and the new
// folder that a rule matched and that ended up holding nothing staged, which
// the walk above gives back (INVALID_NODE: none).
struct Descent {
  bool changed = false;
  NodeId given_back = state::INVALID_NODE;
};

// One level below `subdirectory` (a child of `parent`'s directory named
// `name`, just staged): its contents, entering a link. A new directory is
// counted as added here, unless it is to be given back.
asio::awaitable<StageResult<Descent>> descend_into_directory(StagedNodeRef subdirectory, DirectoryStageRequest parent,
                                                             std::string name, bool new_directory);

// Whether a new directory staged below `parent` is given back should nothing
// below it be staged: a rule matched it, the run is not forced, and the
// parent's tree may drop nodes.
bool gives_back_when_empty(const StagedNodeRef& subdirectory, const DirectoryStageRequest& parent,
                           bool new_directory);

// The children of a directory as the entries on disk claim them.
struct ChildTable {
  std::vector<NodeId> ids;                        // child-list order
  std::vector<state::ChildHashEntry> by_hash;     // sorted by (name hash, position)
  std::vector<std::optional<std::string>> names;  // by position; read only for hashes shared by several children
  std::vector<bool> seen;                         // by position
};

struct ChildMatch {
  ChildHint hint = ChildHint::Absent;
  NodeId id = state::INVALID_NODE;
};

// The unclaimed child with `name_hash`, preferring one stored as `name`
// byte for byte; it is marked seen so the vanished pass leaves it alone.
ChildMatch match_entry_to_child(ChildTable& table, std::string_view name, std::uint64_t name_hash);

struct ChildNodeAndName {
  state::Node node;
  std::optional<std::string> name;  // none: not usable in a path
};
// Error context "Failed to resolve the child node".
asio::awaitable<StageResult<ChildNodeAndName>> read_child_node_and_name(state::State& state,
                                                                        const state::StoreAccess& access, NodeId child);

// Whether `path` is one of `listed` or lies below one of them ("a" covers
// "a" and "a/b", not "ab"). Bytes compare as they are; an empty listed path
// stands for no path, so it covers nothing rather than the whole tree.
bool path_at_or_below_any(std::string_view path, std::span<const std::string> listed);

// Whether the directory (below the operation's root) holds a ".vossel"
// directory, another repository's working copy; asked of the operation's
// provider, and an unreadable status counts as no.
asio::awaitable<bool> is_nested_repository(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                           state::PathValue directory);

}  // namespace vossel::stage
