/*
 * Small helpers for repository paths, conflict and rebase markers, restore errors and node lists.
 * The path helpers share one component-wise comparison that works on the text alone: it never
 * touches the disk, so links and ".." are not resolved. Repository lookup and the folder test for
 * file nodes both build on it, while the marker checks do look into the git directory.
 */
#include "tw2/git_service/utility.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tw2/git/git_dir.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;

// The empty part a trailing separator leaves and a "." inside a path name
// nothing: "/p/" and "/p/./sub" mean "/p" and "/p/sub".
bool names_nothing(const fs::path& part, bool leading) { return part.empty() || (!leading && part == "."); }

void skip_unnamed(fs::path::iterator& it, const fs::path& path) {
  while (it != path.end() && names_nothing(*it, it == path.begin())) ++it;
}

// Compares whole parts: "/p/a" leads "/p/a/b" but not "/p/ab". An empty prefix leads any path.
bool path_components_lead(const fs::path& prefix, const fs::path& path) {
  auto p = prefix.begin();
  auto q = path.begin();
  for (;; ++p, ++q) {
    skip_unnamed(p, prefix);
    skip_unnamed(q, path);
    // The end of the prefix is tested first, so equal paths count as leading too.
    if (p == prefix.end()) return true;
    if (q == path.end() || *p != *q) return false;
  }
}

// If each leads the other, neither has a part left over.
bool same_components(const fs::path& a, const fs::path& b) {
  return path_components_lead(a, b) && path_components_lead(b, a);
}

// The last part that names a file or folder; none for a root, "." or "..".
std::optional<std::string> final_name(const fs::path& path) {
  std::optional<std::string> name;
  // The last part that names something wins, so "/p/sub/" and "/p/sub/." both give "sub".
  for (auto it = path.begin(); it != path.end(); ++it)
    if (!names_nothing(*it, it == path.begin())) name = it->native();
  // The root directory check catches "/", whose only part is the root itself.
  if (!name || *name == "." || *name == ".." || fs::path(*name).has_root_directory()) return std::nullopt;
  return name;
}

}  // namespace

bool git_operation_markers_present(const fs::path& work_tree) {
  const fs::path git_dir = git::resolve_git_dir(work_tree);
  std::error_code ec;
  // The error_code overloads make an unreadable marker count as absent instead of throwing.
  for (const char* marker : {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"})
    if (fs::is_regular_file(git_dir / marker, ec)) return true;
  for (const char* folder : {"rebase-merge", "rebase-apply"})
    if (fs::is_directory(git_dir / folder, ec)) return true;
  return false;
}

std::optional<std::string> read_rebase_orig_head(const fs::path& work_tree) {
  return git::read_rebase_orig_head(work_tree);
}

// Kept in the target's own folder, so that a rename onto the target need not cross file systems.
// The fresh UUID keeps two restores of one file apart.
fs::path restore_temp_path(const fs::path& target) {
  return target.parent_path() / (".tw2-restore-" + vcs::new_uuid_v4() + ".tmp");
}

vcs::VcsError restore_replace_error(std::string_view target, const std::error_code& error) {
  // Only the number is compared, not the error category.
  const int code = error.value();
  if (code == 5 || code == 13 || code == 32)
    return vcs::VcsError(
        vcs::vcs_errors::Internal{"Cannot restore: file is locked by another application: " + std::string(target)});
  return vcs::VcsError(vcs::vcs_errors::Internal{"restore: replace " + std::string(target) + ": " + error.message()});
}

std::string join_names_with_and(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  std::string out;
  // Stops before the last name, which is joined with "and": a, b, c becomes "a, b and c".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

// Returns the first match in the map's key order, not the closest one. With include_nested, a
// repository lying below one of the paths matches too; a path inside a repository does not.
std::shared_ptr<GitRepoService> find_repository_for_paths(
    const std::map<std::string, std::shared_ptr<GitRepoService>>& repositories, const std::vector<fs::path>& paths,
    bool include_nested) {
  for (const auto& [id, repo] : repositories) {
    if (!repo) continue;
    const fs::path& root = repo->root();
    for (const fs::path& path : paths) {
      // Compares the exact text, so "/p/" does not equal "/p" here, and the nested test leaves it
      // out as well because the components are the same.
      if (path.native() == root.native()) return repo;
      if (include_nested && !same_components(path, root) && path_components_lead(path, root))
        return repo;
    }
  }
  return nullptr;
}

std::vector<std::string> file_node_paths(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const TreeNode& n : nodes)
    if (n.kind == git::TreeNodeKind::File) out.push_back(n.path);
  return out;
}

bool is_file_node_under(const TreeNode& node, std::string_view folder) {
  if (node.kind != git::TreeNodeKind::File) return false;
  return path_components_lead(fs::path(std::string(folder)), fs::path(node.path));
}

// The prefix is tested against the final name, but the full path is returned. Names that are not
// valid UTF-8 are passed over.
std::optional<std::string> first_path_with_name_prefix(const std::vector<fs::path>& paths, std::string_view prefix) {
  for (const fs::path& path : paths) {
    const std::optional<std::string> name = final_name(path);
    if (!name || !git::is_valid_utf8(*name)) continue;
    if (name->starts_with(prefix)) return path.native();
  }
  return std::nullopt;
}

std::optional<std::tuple<std::string, std::string, std::string>> submodule_pointer_change(
    const SubmodulePointerRecord& record) {
  // A record with only one of the two commits has no pair to report.
  if (!record.old_commit || !record.new_commit) return std::nullopt;
  return std::tuple{record.path, *record.old_commit, *record.new_commit};
}

ChangesState empty_changes_state() {
  ChangesState state;
  state.tree = arena_tree_build_from_paths({});
  return state;
}

}  // namespace tw2::git_service
