/*
 * Answers whether a path names a directory or something below it, by comparing normalised absolute
 * texts component by component. Relative texts are resolved against the same current directory,
 * and ASCII letter case is ignored. The named files are not looked up, so symbolic links are not
 * followed. If either text cannot be made absolute, the answer is false.
 */
#include "vossel/path/path_is_inside.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vossel::path {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> inside_check_absolute_text(std::string_view text, std::optional<std::string_view> current_dir) {
  fs::path given(text);
  if (!text.starts_with('/')) {
    fs::path base;
    if (current_dir) {
      base = fs::path(*current_dir);
    } else {
      std::error_code error;
      base = fs::current_path(error);
      if (error) return std::nullopt;
    }
    if (!base.is_absolute()) return std::nullopt;
    given = base / given;
  }
  // Resolving ".." before the comparison matters: "/w/a/../../x" becomes "/x" and no longer begins
  // with "/w".
  return given.lexically_normal().generic_string();
}

std::vector<std::string_view> inside_check_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    // Empty parts are skipped, so the leading '/' and a trailing one add no component.
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool inside_check_same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool path_is_inside(std::string_view path, std::string_view directory, std::optional<std::string_view> current_dir) {
  if (path.empty() || path == ".") return true;
  const auto absolute_path = inside_check_absolute_text(path, current_dir);
  const auto absolute_directory = inside_check_absolute_text(directory, current_dir);
  if (!absolute_path || !absolute_directory) return false;
  const auto inner = inside_check_components(*absolute_path);
  const auto outer = inside_check_components(*absolute_directory);
  // This keeps inner[i] in range below. Whole components are compared, so "/w/ab" is not inside
  // "/w/a", while a directory is inside itself.
  if (inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (!inside_check_same_letters(inner[i], outer[i])) return false;
  return true;
}

}  // namespace vossel::path
