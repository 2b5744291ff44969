#include "tw2/git/repo_paths.hpp"

#include <algorithm>

#include "tw2/git/git_dir.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (auto part : split(path, '/'))
    if (!part.empty() && part != ".") out.emplace_back(part);
  return out;
}

// `inner` lies inside `outer` (or is it), component by component.
bool inside(std::string_view inner, std::string_view outer) {
  const auto i = components(inner), o = components(outer);
  return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

}  // namespace

std::vector<std::string> top_level_ignored_entries(std::string_view output) {
  std::vector<std::string> pieces;
  for (auto piece : split(output, '\0'))
    if (!piece.empty()) pieces.emplace_back(piece);
  std::sort(pieces.begin(), pieces.end());
  std::vector<std::string> kept;
  for (std::string& p : pieces)
    if (kept.empty() || !inside(p, kept.back())) kept.push_back(std::move(p));
  return kept;
}

std::vector<std::string> ignored_outside_sparse(std::vector<std::string> entries,
                                                const std::vector<std::string>& sparse_folders,
                                                const std::vector<std::string>& excluded_folders) {
  std::vector<std::string> out;
  for (std::string& entry : entries) {
    const auto parts = components(entry);
    if (parts.empty() || parts.back() == "..") continue;
    bool keep = true;
    for (const std::string& folder : sparse_folders) {
      std::string_view f = folder;
      while (f.starts_with('/')) f.remove_prefix(1);
      while (f.ends_with('/')) f.remove_suffix(1);
      if (inside(entry, f) || inside(f, entry)) keep = false;
    }
    for (const std::string& folder : excluded_folders)
      if (inside(entry, folder)) keep = false;
    if (keep) out.push_back(std::move(entry));
  }
  return out;
}

bool same_canonical_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path ca = fs::canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

SubmoduleRowCondition submodule_row_condition(bool initialized, bool detached, bool sparse,
                                              const std::optional<std::string>& current_commit,
                                              const std::optional<std::string>& head_branch) {
  namespace c = submodule_conditions;
  if (!initialized) return c::NotInitialized{};
  if (!detached) return c::AttachedToBranch{};
  if (!head_branch && !current_commit) return c::CommitUnreadable{};
  if (sparse) return c::DetachedSparse{};
  return c::DetachedAtCommit{};
}

std::pair<fs::path, std::string> common_git_dir_with_suffix(const fs::path& work_dir, std::string_view suffix) {
  const fs::path common = resolve_common_git_dir(resolve_git_dir(work_dir));
  std::error_code ec;
  fs::path canonical = fs::canonical(common, ec);
  return {ec ? common : canonical, std::string(suffix)};
}

std::expected<void, std::error_code> move_aside_non_repository(const std::filesystem::path& superproject,
                                                              std::string_view name) {
  const auto place = submodule_modules_dir(superproject, name);
  std::error_code ec;
  if (!place || !fs::is_directory(*place, ec)) return {};
  // A HEAD that cannot be looked at may still be there: moving a repository
  // aside on that guess would lose it. A HEAD link is not followed: an old
  // repository's HEAD links to a branch that may not exist yet.
  const fs::file_type head = fs::symlink_status(*place / "HEAD", ec).type();
  if (head == fs::file_type::none) return std::unexpected(ec);
  if (head != fs::file_type::not_found) return {};
  const std::string last = place->filename().native();
  fs::path target = place->parent_path() / (last + ".leftover");
  // Any answer but "not found" ends the search: an error (a name too long)
  // would give the same answer for every candidate.
  for (std::uint64_t n = 2;; ++n) {
    const fs::file_type type = fs::symlink_status(target, ec).type();
    if (type == fs::file_type::not_found) break;
    if (type == fs::file_type::none) return std::unexpected(ec);
    target = place->parent_path() / (last + ".leftover-" + std::to_string(n));
  }
  logging::log(logging::Level::Info, "app",
               "submodules: moved aside a folder that is no repository where a submodule's repository goes",
               {{"path", path_to_text(*place)}, {"target", path_to_text(target)}});
  fs::rename(*place, target, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::vector<std::string> format_attr_tree_parameter(const std::optional<std::string>& tree_ish) {
  if (!tree_ish) return {};
  return {"-c", "attr.tree=" + *tree_ish};
}

}  // namespace tw2::git
