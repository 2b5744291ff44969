#pragma once
// The file tree the front end browses: every node in one vector, referred to
// by id (the index; 0 is the root), and an index from path to id.
//
// Invariants: every id in `children`, `parent` and `path_index` is below
// nodes.size(); every node's path is indexed (the root under ""); a parent
// lists each child exactly once; ids never change. The tree has no lock of its
// own: it is changed only by its owner before it is stored in the state.

#include <cstdint>
#include <filesystem>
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
  bool is_staged = false;
  std::optional<git::SubmoduleInfo> submodule;
  std::optional<git::UntrackedRepositoryKind> untracked_repository;
  bool operator==(const TreeNode&) const = default;
};

struct ArenaTree {
  std::vector<TreeNode> nodes;
  std::unordered_map<std::string, NodeId> path_index;
  std::uint64_t stamp = 0;
  // Node for node, in id order (the index follows from the nodes).
  bool operator==(const ArenaTree& other) const { return stamp == other.stamp && nodes == other.nodes; }
};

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

// Every node below `path` (and the node itself) that is not a Directory,
// depth first in children order; empty for an unknown path.
std::vector<const TreeNode*> arena_tree_files_under(const ArenaTree& tree, std::string_view path);

// For every node of `tree` whose path `earlier` holds: size and mtime when the
// earlier node has an mtime, display name and object class when present.
void copy_file_metadata(ArenaTree& tree, const ArenaTree& earlier);

// Bottom-up folder summaries: size = sum of the children's sizes, mtime =
// the newest, status = the child status ranked best (conflicted, modified,
// renamed, deleted, added, untracked, copied; else unchanged).
void arena_tree_aggregate_folders(ArenaTree& tree);

// The JSON form the front end receives: the nodes in id order with their
// fields by name ("kind" and "status" as words), and the stamp.
void to_json(nlohmann::json& out, const ArenaTree& tree);
void to_json(nlohmann::json& out, const TreeNode& node);
// A node's "submodule" object: the record's fields under their JSON names
// ("recorded", "head", "relation" as a word, "ahead", "behind", "branch",
// "detached", "initialized", "sparse", "newCommits", "modified", "untracked",
// "addedOrRemoved").
nlohmann::json submodule_info_json(const git::SubmoduleInfo& info);
// The inverse; nothing when `json` is not such an object.
std::optional<git::SubmoduleInfo> submodule_info_from_json(const nlohmann::json& json);

}  // namespace tw2::git_service
