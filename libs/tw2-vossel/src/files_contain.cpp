/*
 * Decides whether a path given by a caller stays inside the project folder, and returns the
 * resolved path to work on. It checks twice: first on the text alone, then with links resolved on
 * both sides, since a path that looks inside can lead out through a link.
 */
#include "tw2/vossel/files_contain.hpp"

#include <system_error>

#include "tw2/settings/contained_path.hpp"

namespace tw2::vossel {

namespace {

namespace fs = std::filesystem;

// Normalised, without the empty last component a trailing "/" leaves.
fs::path contain_normal_form(const fs::path& path) {
  // "/srv/p/" becomes "/srv/p", while "/" has no relative part and stays as it is.
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Compares whole components, so "/srv/p2" is not below "/srv/p" as a text prefix would suggest.
// The base itself does not count as below either; the second loop wants at least one further
// non-empty component.
bool contain_lies_below(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

}  // namespace

std::expected<fs::path, std::string> contain_in_root(const fs::path& root, std::string_view path, ContainUse use) {
  if (path.empty()) return std::unexpected(std::string("the path is empty"));
  const fs::path given(path);
  if (!given.is_absolute()) {
    // A relative path with ".." is refused even when it would end inside, as "a/../b" does. An
    // absolute one is normalised first and judged by where it ends.
    for (const auto& part : given) {
      if (part == "..") return std::unexpected(std::string("the path leaves the project folder"));
    }
  }
  const fs::path root_normal = contain_normal_form(root);
  const fs::path target = contain_normal_form(given.is_absolute() ? given : root / given);
  if (!contain_lies_below(root_normal, target)) {
    return std::unexpected(std::string("the path lies outside the project folder"));
  }
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root_normal, ec);
  if (ec) return std::unexpected("the project folder cannot be resolved: " + ec.message());
  fs::path real_target;
  if (use == ContainUse::Remove) {
    // For a removal only the parent is resolved and the last name is put back unresolved, so a
    // link yields its own path and not that of its target.
    const fs::path real_parent = fs::weakly_canonical(target.parent_path(), ec);
    if (ec) return std::unexpected("the path cannot be resolved: " + ec.message());
    real_target = real_parent / target.filename();
  } else {
    // A dangling link is followed too: opening it for writing creates its
    // target, wherever that is.
    auto followed = settings::followed_for_write(target);
    if (!followed) return std::unexpected(std::string("the path cannot be resolved: a link loops or cannot be read"));
    real_target = std::move(*followed);
  }
  // The resolved root is the one to compare with: when the root is itself reached through a link,
  // the resolved target no longer starts with the root as given.
  if (!contain_lies_below(real_root, real_target)) {
    return std::unexpected(std::string("the path leads outside the project folder through a link"));
  }
  return real_target;
}

}  // namespace tw2::vossel
