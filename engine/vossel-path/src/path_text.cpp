/*
 * Basic operations on '/'-separated path text: prefix tests, splitting, joining and ordering.
 * Apart from the join, functions that return text return views into their argument, which must
 * outlive the result. Bytes are compared exactly, so a caller that wants letter case ignored has
 * to pass folded keys.
 */
#include "vossel/path/path_text.hpp"

namespace vossel::path {

// Matches whole components: "a/b" has the prefix "a", "ab" does not. The prefix must not end in
// '/'. An empty prefix matches only an empty path or one starting with '/', so the functions below
// that take it as the root test for it first.
bool vossel_path_has_dir_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// nullopt means the path lies outside the prefix; an empty view means the two are equal.
std::optional<std::string_view> vossel_path_strip_dir_prefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return path;
  if (!vossel_path_has_dir_prefix(path, prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// This compares display text, so a difference in letter case counts as outside.
std::optional<std::string_view> vossel_path_strip_dir_prefix(const VosselPath& path, const VosselPath& prefix) {
  return vossel_path_strip_dir_prefix(path_ref_as_str(path), path_ref_as_str(prefix));
}

bool vossel_path_has_parent_component(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// "a/b" gives "a". A single name such as "a" has no parent and gives nullopt, while "/a" gives an
// empty parent.
std::optional<std::string_view> vossel_path_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

std::string_view vossel_path_parent_or_empty(std::string_view path) {
  return vossel_path_parent(path).value_or(std::string_view());
}

std::string_view vossel_path_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool vossel_paths_overlap(std::string_view a, std::string_view b) {
  // An empty path is the root, which overlaps everything.
  if (a.empty() || b.empty()) return true;
  return vossel_path_has_dir_prefix(a, b) || vossel_path_has_dir_prefix(b, a);
}

// At most one '/' is taken off each side, so "a/" and "/b" give "a/b". If one side is empty the
// other is returned with no separator.
std::string join_vossel_paths(std::string_view base, std::string_view relative) {
  if (base.ends_with('/')) base.remove_suffix(1);
  if (relative.starts_with('/')) relative.remove_prefix(1);
  std::string joined(base);
  if (relative.empty()) return joined;
  if (base.empty()) return std::string(relative);
  joined.reserve(base.size() + relative.size() + 1);
  joined.push_back('/');
  joined.append(relative);
  return joined;
}

std::strong_ordering compare_path_order(std::string_view a, std::string_view b) {
  const auto rank = [](char c) -> unsigned {
    // Adding 1 leaves rank 0 to '/' alone; otherwise a NUL byte would tie with it and two
    // different texts could compare as equal.
    return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u;
  };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return rank(a[i]) <=> rank(b[i]);
  }
  // A text that begins the other sorts first, which puts a folder before its contents.
  return a.size() <=> b.size();
}

// Stops at the first differing component or when either text ends: "a/b/c" and "a/bc" share 1.
std::size_t count_common_components(std::string_view a, std::string_view b) {
  std::size_t count = 0;
  std::size_t ia = 0;
  std::size_t ib = 0;
  for (;;) {
    const std::size_t ea = a.find('/', ia);
    const std::size_t eb = b.find('/', ib);
    const std::string_view ca = a.substr(ia, ea == std::string_view::npos ? std::string_view::npos : ea - ia);
    const std::string_view cb = b.substr(ib, eb == std::string_view::npos ? std::string_view::npos : eb - ib);
    if (ca != cb) return count;
    ++count;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return count;
    ia = ea + 1;
    ib = eb + 1;
  }
}

}  // namespace vossel::path
