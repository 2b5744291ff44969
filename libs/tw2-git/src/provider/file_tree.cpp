#include "tw2/git/file_tree.hpp"

#include "tw2/git/command.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/history.hpp"

namespace tw2::git {
namespace {

TreeNodeKind node_kind(TreeEntryKind kind) {
  switch (kind) {
    case TreeEntryKind::Directory: return TreeNodeKind::Directory;
    case TreeEntryKind::Submodule: return TreeNodeKind::Submodule;
    case TreeEntryKind::Symlink: return TreeNodeKind::Symlink;
    case TreeEntryKind::File: break;
  }
  return TreeNodeKind::File;
}

}  // namespace

GitExpected<std::vector<TreeEntry>> list_tree_at(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                 std::string_view revision, std::optional<std::string_view> path,
                                                 const vcs::CancellationToken& cancel) {
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  GitCommand c = git_command_literal_pathspecs(new_git_command(handles, work_dir));
  c.add_args({"ls-tree", "-r", "-t", "-l", "--full-tree", "--end-of-options"});
  c.arg(revision);
  if (path) c.add_args({"--", *path});
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), cancel);
  if (out) return parse_ls_tree_long(out->stdout_text);
  if (out.error().is<vcs::vcs_errors::CommandFailed>()) {
    if (auto unborn = head_is_unborn(handles, work_dir); unborn && *unborn) return std::vector<TreeEntry>{};
  }
  return std::unexpected(attach_git_error_class(std::move(out.error())));
}

std::vector<TreePathRecord> to_tree_path_records(std::vector<TreeEntry> entries, const std::filesystem::path& work_dir,
                                                 bool chosen_ref) {
  std::vector<TreePathRecord> out;
  out.reserve(entries.size());
  for (TreeEntry& e : entries) {
    TreePathRecord r;
    r.kind = node_kind(e.kind);
    r.status = WorkingCopyFileStatus::Kind::Unchanged;
    if (r.kind == TreeNodeKind::File) r.thumbnail_key = version_thumbnail_key(e.object_id, e.path);
    if (!chosen_ref) r.size = e.size;
    r.absolute_path = work_dir / e.path;
    r.blob_id = std::move(e.object_id);
    r.name = std::move(e.name);
    r.path = std::move(e.path);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tw2::git
