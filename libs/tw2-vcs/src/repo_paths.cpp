/*
 * Checks, joins, splits and selects repository paths as text or as path components. The text
 * functions work on forward slashes, so parse_repository_id and slash_text turn backslashes into
 * them before anything is compared. The two selecting functions share equals_or_below for their
 * folder test and return the caller's paths as given, not the converted text.
 */
#include "tw2/vcs/repo_paths.hpp"

#include <algorithm>

#include "path_text.hpp"

namespace tw2::vcs {
namespace fs = std::filesystem;
namespace {

std::string slash_text(const fs::path& p) {
  std::string text = detail::lossy_utf8(p.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The slash test keeps a match from ending inside a name: for the folder "src", the text "src/a"
// is below it and "srcx" is not. The folder must come without a trailing slash, or "src/a" would
// not match.
bool equals_or_below(std::string_view text, std::string_view folder) {
  if (text == folder) return true;
  return text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/';
}

}  // namespace

// An empty id is valid and stays empty. Otherwise "libs\core" becomes "libs/core", while "/a",
// "a/", "a//b" and "a/../b" are refused because one of their pieces is empty or a dot name. The
// error quotes the id as it was given.
std::expected<std::string, VcsError> parse_repository_id(std::string_view id) {
  if (id.empty()) return std::string();
  std::string normalised(id);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  std::size_t start = 0;
  for (;;) {
    std::size_t end = normalised.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = normalised.size();
    const std::string_view piece = std::string_view(normalised).substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") {
      return std::unexpected(VcsError::internal("Invalid repository id: " + std::string(id)));
    }
    if (last) break;
    start = end + 1;
  }
  return normalised;
}

std::string join_with_slash(std::string_view prefix, std::string_view relative) {
  if (prefix.empty()) return std::string(relative);
  if (relative.empty()) return std::string(prefix);
  std::string out;
  out.reserve(prefix.size() + 1 + relative.size());
  out.append(prefix).append("/").append(relative);
  return out;
}

fs::path join_optional_path(const fs::path& a, const fs::path& b) {
  if (a.empty()) return b;
  // Without this check, a / b would add a trailing separator to a.
  if (b.empty()) return a;
  return a / b;
}

// The path must lie strictly below the prefix: "a/b" and "a/b/c/d" give "c/d", but two equal paths
// give nothing. An empty prefix returns the path unchanged.
std::optional<fs::path> path_after_prefix(const fs::path& prefix, const fs::path& path) {
  if (prefix.empty()) return path;
  const auto p = detail::path_components(prefix.native());
  const auto q = detail::path_components(path.native());
  if (q.size() <= p.size()) return std::nullopt;
  if (!std::equal(p.begin(), p.end(), q.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t k = p.size(); k < q.size(); ++k) rest /= fs::path(std::string(q[k]));
  return rest;
}

// Text that ends in a slash has an empty last part.
std::string_view last_path_part(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Counts slashes plus one, so "a/b/c" gives 3, and a trailing slash would add an empty part to the
// count.
std::size_t count_path_parts(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

std::vector<fs::path> select_paths_within(std::span<const fs::path> paths, std::span<const std::string> folders) {
  std::vector<fs::path> out;
  if (folders.empty()) return out;
  for (const fs::path& path : paths) {
    const std::string text = slash_text(path);
    const bool within = std::any_of(folders.begin(), folders.end(),
                                    [&](const std::string& folder) { return equals_or_below(text, folder); });
    if (within) out.push_back(path);
  }
  return out;
}

// Picks out ".tw" at the top level and whatever lies below it; "sub/.tw" and ".twx" do not count.
// Actions other than MakeSparse protect nothing.
std::vector<fs::path> protected_project_folder_paths(SparseActionKind kind, std::span<const fs::path> requested) {
  std::vector<fs::path> out;
  if (kind != SparseActionKind::MakeSparse) return out;
  for (const fs::path& path : requested) {
    if (equals_or_below(slash_text(path), ".tw")) out.push_back(path);
  }
  return out;
}

}  // namespace tw2::vcs
