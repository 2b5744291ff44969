#pragma once
// The repository side of the asset metadata resolver: which files of a
// repository's trees are Kestrine assets to resolve (and under which content
// key), and writing resolved display names and object classes back into the
// tree and changes slices, announcing the tree slice when anything changed.
//
// Works on the trees alone, so Git and Vossel states share it. Locks: one
// slice at a time, the tree's released before the changes' is taken.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json_fwd.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/repo_state.hpp"

namespace tw2::git_service {

// True when the text after the last '.' of the file name is "kmap" or
// "kasset" in any ASCII case; a name without '.', or one that is not UTF-8,
// never is.
bool is_kestrine_asset_path(std::string_view path);

struct MetadataCandidate {
  std::string key;   // "wc:{size}_{mtime}:{path}" for a changed file, else "blob:{id}"
  std::string path;  // repository-relative, '/'-separated
  std::optional<std::string> absolute_path;
  bool operator==(const MetadataCandidate&) const = default;
};

// The assets of `folder` (repository-relative, "" the root) to resolve: the
// committed tree's files (none with `tree` null) followed by the changed
// files it lacks; a file the changes tree holds gets its working-copy key
// (needs size and mtime), any other its blob key (needs a blob id); others
// are skipped. Not `recursive`: the folder's direct files; recursive: every
// descendant that is not a folder. A folder that is no node gives nothing.
std::vector<MetadataCandidate> collect_metadata_candidates(const ArenaTree* tree, const ArenaTree* changes,
                                                           std::string_view folder, bool recursive);
// The same over a repository's state, one slice lock at a time; with
// `changes_only` the committed tree is not read.
std::vector<MetadataCandidate> collect_metadata_candidates(const GitRepoState& state, std::string_view folder,
                                                           bool recursive, bool changes_only);

struct MetadataUpdate {
  std::string path;  // repository-relative
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  std::size_t target = 0;  // the repository's position in the request
  bool changes = false;    // for the changes tree (a working-copy key), else the file tree
  bool operator==(const MetadataUpdate&) const = default;
};

// The update a resolved metadata object gives ("actor_label" and
// "object_class" texts); none when it has neither. A key beginning "wc:"
// addresses the changes tree.
std::optional<MetadataUpdate> metadata_update_from(const nlohmann::json& metadata, std::string_view key,
                                                   std::string path, std::size_t target);

// Writes each update into the node at its exact path (missing nodes and an
// unloaded slice drop theirs); true when anything changed.
bool apply_metadata_updates_to_tree(ArenaTree& tree, std::span<const MetadataUpdate> updates);

// The updates of one repository's state: the file-tree part under the tree
// slice's lock, then the changes part under the changes slice's; when either
// changed, the state's listener hears the tree slice. True when anything changed.
bool apply_metadata_updates(GitRepoState& state, std::span<const MetadataUpdate> updates);

// A batch for several repositories: grouped by target (arrival order kept),
// each applied to `states[target]` (null or out of range: dropped). The
// targets that changed, in order.
std::vector<std::size_t> apply_metadata_update_batch(std::span<GitRepoState* const> states,
                                                     std::span<const MetadataUpdate> updates);

}  // namespace tw2::git_service
