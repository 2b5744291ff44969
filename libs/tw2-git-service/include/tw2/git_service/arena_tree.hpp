#pragma once
// The file tree the front end browses: every node in one vector, referred to
// by id (the index; 0 is the root), and an index from path to id.
//
// Invariants: every id in `children`, `parent` and `path_index` is below
// nodes.size(); every node's path is indexed (the root under ""); a parent
// lists each child exactly once; ids never change. The tree has no lock of its
// own: it is changed only by its owner before it is stored in the state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nlohmann/json_fwd.hpp"
#include "tw2/git/status.hpp"
#include "tw2/git/submodule_info.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git/untracked_repositories.hpp"

namespace tw2::git_service {

using NodeId = std::uint64_t;
using NodeStatus = git::WorkingCopyFileStatus::Kind;

// Per-status count of the files below a folder (merged folder listings only).
struct ChildStatusCount {
  NodeStatus status = NodeStatus::Unchanged;
  std::uint32_t count = 0;
  bool operator==(const ChildStatusCount&) const = default;
};

struct TreeNode {
  std::optional<NodeId> parent;  // absent only for the root
  std::string name;              // last component; empty for the root
  std::string path;              // relative, "/"-separated; empty for the root
  git::TreeNodeKind kind = git::TreeNodeKind::File;
  std::vector<NodeId> children;  // in first-attachment order
  std::optional<std::uint64_t> size;   // a folder's: sum over its children
  std::optional<std::uint64_t> mtime;  // ms since the epoch; a folder's: newest child
  NodeStatus status = NodeStatus::Unchanged;
  bool is_binary = false;
  bool is_lfs = false;
  std::optional<std::string> blob_id;
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> absolute_path;
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  bool has_subfolders = false;
  bool is_sparse = false;   // outside the sparse selection
  bool is_partial = false;  // a folder with both sparse and kept files below
  std::vector<ChildStatusCount> child_status_counts;
  bool is_staged = false;
  std::optional<git::SubmoduleInfo> submodule;
  std::optional<git::UntrackedRepositoryKind> untracked_repository;
  bool operator==(const TreeNode&) const = default;
};

// The case- and separator-insensitive path index of a tree: built once, on
// the first folded lookup that misses the exact index, then fixed (paths never
// change). Concurrent readers under the state's read lock build it once and
// all see the same map. A copy carries the map only when it was built.
class FoldedPathIndex {
 public:
  FoldedPathIndex() = default;
  FoldedPathIndex(const FoldedPathIndex& other);
  FoldedPathIndex& operator=(const FoldedPathIndex& other);
  FoldedPathIndex(FoldedPathIndex&&) noexcept = default;
  FoldedPathIndex& operator=(FoldedPathIndex&&) noexcept = default;

  // Builds the map from `nodes` on first use (one entry per node in id order,
  // a later node replacing an earlier one with the same key).
  const std::unordered_map<std::string, NodeId>& get(const std::vector<TreeNode>& nodes) const;
  bool built() const;

 private:
  struct Cell {
    std::once_flag once;
    std::unordered_map<std::string, NodeId> map;
    std::atomic<bool> ready{false};
  };
  mutable std::unique_ptr<Cell> cell_ = std::make_unique<Cell>();
};

struct ArenaTree {
  std::vector<TreeNode> nodes;
  std::unordered_map<std::string, NodeId> path_index;
  std::uint64_t stamp = 0;
  FoldedPathIndex folded_index;  // not persisted
  // Node for node, in id order (the indexes follow from the nodes). The stamp
  // says nothing about the content: a tree that differs only in it is no
  // change to store or announce.
  bool operator==(const ArenaTree& other) const { return nodes == other.nodes; }
};

// A path turned into the folded index's key: decoded as UTF-8 (bad bytes as
// U+FFFD), every "\" turned into "/", then fully Unicode lower-cased.
std::string fold_path_key(std::string_view path);

// `text` decoded as UTF-8 (bad bytes as U+FFFD) and fully Unicode lower-cased.
std::string unicode_lower(std::string_view text);

// Builds a tree in one pass over `records`, in their order: missing folders
// are created as Directory nodes, a repeated path updates its node's data
// (name, display name and object class stay), records with no path component
// are skipped, an entry for a folder already on the way of the previous entry
// is skipped. Children keep first-appearance order; nothing is sorted. Folder
// nodes get `absolute_path` = `root`/path when a root is given. The records'
// texts are moved into the nodes.
ArenaTree arena_tree_build_from_paths(std::vector<git::TreePathRecord> records,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

// The node at `path` ("a//b", "a/b/" and "a/b" are one path); null when none.
const TreeNode* arena_tree_lookup_path(const ArenaTree& tree, std::string_view path);
TreeNode* arena_tree_lookup_path_mut(ArenaTree& tree, std::string_view path);

// The exact lookup first; on a miss the folded key of `path` in the folded
// index (built here on first use). Safe under a shared read of the tree.
const TreeNode* arena_tree_lookup_path_folded(const ArenaTree& tree, std::string_view path);

// The children of the node at `path`, in order; nothing for an unknown path.
std::optional<std::vector<const TreeNode*>> arena_tree_children_of(const ArenaTree& tree, std::string_view path);

// The File nodes of `nodes`, in order.
std::vector<const TreeNode*> collect_file_nodes(std::span<const TreeNode* const> nodes);
std::vector<const TreeNode*> collect_file_nodes(std::span<const TreeNode> nodes);

// Stores size and mtime (both present) on the node at `path`. True unless the
// node already had both, equal to these; false for an unknown path.
bool arena_tree_set_file_stat(ArenaTree& tree, std::string_view path, std::uint64_t size, std::uint64_t mtime);

// Stores each present argument that differs from the node's value (an absent
// node value differs from every value). True when either changed; false for
// an unknown path.
bool arena_tree_set_display_info(ArenaTree& tree, std::string_view path, const std::optional<std::string>& display_name,
                                 const std::optional<std::string>& object_class);

// (object id, path with every "\" turned into "/"), or nothing when the id is
// non-empty and all "0" (git's null id). An empty id is kept.
std::optional<std::pair<std::string, std::string>> object_ref_unless_null(std::string_view object_id,
                                                                          std::string_view path);

// Every node below `path` (and the node itself) that is not a Directory,
// depth first in children order; empty for an unknown path.
std::vector<const TreeNode*> arena_tree_files_under(const ArenaTree& tree, std::string_view path);

// For every node of `tree` whose path `earlier` holds: size and mtime when the
// earlier node has an mtime, display name and object class when present.
void arena_tree_carry_metadata(ArenaTree& tree, const ArenaTree& earlier);

// Bottom-up folder summaries: size = wrapping sum of the children's sizes,
// mtime = the newest, status = the child status ranked best (conflicted,
// modified, renamed, deleted, added, untracked, copied; else unchanged), the
// first child winning among equals; child status counts emptied. Returns the
// pass's duration (diagnostics only).
std::chrono::nanoseconds arena_tree_aggregate_folders(ArenaTree& tree);

// The JSON form the front end receives: the nodes in id order with their
// fields by name ("kind" and "status" as words), and the stamp.
void to_json(nlohmann::json& out, const ArenaTree& tree);
void to_json(nlohmann::json& out, const TreeNode& node);
// A node as the listings send it to the front end: the record's keys in
// their order ("name", "path", "kind", "children", "size", "mtime",
// "status", "is_binary", "is_lfs", "blob_id", "thumbnail_key",
// "absolute_path", "display_name", "object_class", "has_subfolders",
// "is_sparse", "is_partial", "child_status_counts", "is_staged",
// "submodule", "untracked_repository"), absent values as null. Unlike the
// arena form above it has no "parent": a listing's nodes are not an arena.
nlohmann::ordered_json tree_node_json(const TreeNode& node);
// A node's "submodule" object: the record's fields under their JSON names,
// in this order: "recorded", "head", "relation" as a word, "ahead", "behind",
// "branch", "detached", "initialized", "sparse", "newCommits", "modified",
// "untracked", "addedOrRemoved".
nlohmann::ordered_json submodule_info_json(const git::SubmoduleInfo& info);
// The inverse; nothing when `json` is not such an object.
std::optional<git::SubmoduleInfo> submodule_info_from_json(const nlohmann::json& json);

}  // namespace tw2::git_service
