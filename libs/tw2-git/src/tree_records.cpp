#include "tw2/git/tree_records.hpp"

#include <sys/stat.h>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

using Kind = WorkingCopyFileStatus::Kind;

bool all_zeros(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

std::string_view node_status_text(Kind kind) {
  switch (kind) {
    case Kind::Unchanged: return "unchanged";
    case Kind::Modified: return "modified";
    case Kind::Added: return "added";
    case Kind::Deleted: return "deleted";
    case Kind::Renamed: return "renamed";
    case Kind::Copied: return "copied";
    case Kind::Untracked: return "untracked";
    case Kind::Ignored: return "ignored";
    case Kind::Conflicted: return "conflicted";
  }
  return "unchanged";
}

std::optional<TreePathRecord> working_copy_tree_record(const std::filesystem::path& work_dir,
                                                       const WorkingCopyEntry& entry) {
  const Kind shown =
      entry.worktree_status.kind != Kind::Unchanged ? entry.worktree_status.kind : entry.index_status.kind;
  if (shown == Kind::Unchanged || shown == Kind::Ignored) return std::nullopt;
  TreePathRecord r;
  r.path = entry.path;
  const std::filesystem::path rel(entry.path);
  r.name = rel.has_filename() ? utf8_lossy(rel.filename().string()) : std::string();
  r.absolute_path = work_dir / rel;
  r.kind = entry.submodule_state ? TreeNodeKind::Submodule : TreeNodeKind::File;
  r.status = shown;
  if (shown != Kind::Deleted && !entry.submodule_state) {
    struct stat st {};
    if (::stat(r.absolute_path->c_str(), &st) == 0) {
      r.size = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0)
        r.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
  }
  if (shown == Kind::Deleted && !entry.submodule_state && entry.head_object_id) {
    if (entry.head_object_id->empty() || !all_zeros(*entry.head_object_id))
      r.thumbnail_key = version_thumbnail_key(*entry.head_object_id, entry.path);
  } else if (r.size && r.mtime) {
    r.thumbnail_key = "wc:" + std::to_string(*r.size) + "_" + std::to_string(*r.mtime) + ":" + entry.path;
  }
  return r;
}

std::vector<bool> paths_are_files(const std::vector<std::string>& paths, const TreeKindLookup& tree) {
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    if (tree) {
      if (auto kind = tree(path)) {
        out.push_back(*kind != TreeNodeKind::Directory);
        continue;
      }
    }
    const std::string_view last = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const auto dot = last.rfind('.');
    out.push_back(last != "." && last != ".." && dot != std::string_view::npos && dot != 0);
  }
  return out;
}

}  // namespace tw2::git
