/*
 * Sorts parsed status entries and raw git output into the path lists that other steps work on. The
 * functions keep no state, and only the search for nested repositories touches the disk. Some
 * paths are passed through git::utf8_lossy on the way out, so a returned path can differ from the
 * bytes git reported. Entries or records that do not fit are skipped without an error.
 */
#include "tw2/git_service/status_selectors.hpp"

#include <algorithm>

#include "tw2/git/gitmodules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git_service {
namespace {

using Kind = git::WorkingCopyFileStatus::Kind;

std::string normalised_text(std::string_view path) {
  std::string out = git::utf8_lossy(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool at_or_below(std::string_view path, std::string_view folder) {
  // Comparing whole path components keeps "src2/a" from passing as below "src", which a plain
  // prefix test would allow. An empty folder has no components and therefore matches every path.
  std::filesystem::path p{std::string(path)}, f{std::string(folder)};
  auto a = f.begin(), b = p.begin();
  for (; a != f.end(); ++a) {
    // A trailing slash, as in "src/", yields an empty last component, which must not be matched
    // against a real name.
    if (a->empty()) continue;
    if (b == p.end() || *a != *b) return false;
    ++b;
  }
  return true;
}

}  // namespace

bool staged_in_selection(const git::WorkingCopyEntry& entry, const std::vector<std::string>& selected) {
  const Kind i = entry.index_status.kind;
  if (i != Kind::Modified && i != Kind::Added && i != Kind::Renamed && i != Kind::Copied) return false;
  // No selection means the whole working copy, not nothing.
  if (selected.empty()) return true;
  return std::any_of(selected.begin(), selected.end(), [&](const std::string& s) { return at_or_below(entry.path, s); });
}

std::vector<std::string> partly_staged_paths(const std::vector<git::WorkingCopyEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const Kind i = e.index_status.kind, w = e.worktree_status.kind;
    // A path is partly staged when the index holds a change and the worktree differs again on top
    // of it; an untracked path has nothing staged.
    if (i == Kind::Unchanged || i == Kind::Untracked || w == Kind::Unchanged) continue;
    if (i == Kind::Conflicted || w == Kind::Conflicted || e.submodule_state) continue;
    out.push_back(git::utf8_lossy(e.path));
  }
  return out;
}

bool holds_git_dir(const std::filesystem::path& work_dir, std::string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error_code overload keeps an unreadable folder from throwing; it then counts as no
  // repository. A .git file is accepted as well as a folder.
  return std::filesystem::exists(work_dir / std::string(path) / ".git", ec);
}

std::vector<std::string> untracked_nested_repositories(const std::filesystem::path& work_dir,
                                                       const std::vector<git::WorkingCopyEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.worktree_status.kind == Kind::Untracked && e.path.ends_with('/') && holds_git_dir(work_dir, e.path))
      out.push_back(git::utf8_lossy(e.path));
  return out;
}

std::vector<std::string> gitlink_paths(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view record : git::split(output, '\0')) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view head = record.substr(0, tab);
    // Mode 160000 marks a gitlink, so "160000 <id> 0<TAB>libs/x" yields "libs/x", while a record
    // with mode 100644 is dropped.
    if (head.size() > 6 && head.starts_with("160000 ")) out.push_back(git::utf8_lossy(record.substr(tab + 1)));
  }
  return out;
}

std::optional<std::string> remote_head_target(std::string_view output) {
  for (std::string_view raw : git::lines(output)) {
    const std::string_view line = git::trim(raw);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view ref = line.substr(0, space);
    const std::string_view target = line.substr(space + 1);
    // The line "refs/remotes/origin/HEAD refs/remotes/origin/main" gives
    // "refs/remotes/origin/main". A HEAD without a target loses its space in the trim and was
    // skipped above.
    if (ref.size() >= 5 && ref.ends_with("/HEAD") && !target.empty()) return std::string(target);
  }
  return std::nullopt;
}

std::vector<std::string> nonempty_trimmed_lines(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view piece : git::split(output, '\n'))
    if (const std::string_view t = git::trim(piece); !t.empty()) out.emplace_back(t);
  return out;
}

std::vector<std::string> exclude_pathspecs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(":(exclude,literal)" + p);
  return out;
}

std::vector<std::pair<std::string, bool>> sparse_excluded_paths(const std::vector<std::pair<std::string, bool>>& paths,
                                                                const SparseMatcher& matcher) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [path, is_dir] : paths)
    if (sparse_path_is_excluded(normalised_text(path), matcher, is_dir)) out.emplace_back(path, is_dir);
  return out;
}

std::vector<std::string> normalised_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(normalised_text(p));
  return out;
}

}  // namespace tw2::git_service
