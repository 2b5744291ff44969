/*
 * Decides whether a file is binary from its extension first and its leading bytes second.
 * is_binary_file is the full check: a listed extension settles it, then a UTF-16 byte order mark
 * means text, and only then does content_looks_binary search for a NUL byte.
 */
#include "tw2/git/binary_detector.hpp"

#include <optional>
#include <string>
#include <unordered_set>

#include "tw2/git/text.hpp"

namespace tw2::git {

const std::unordered_set<std::string_view>& known_binary_extensions() {
  // Entries are lower case without a dot, because lookups pass the lowered text after the last
  // dot.
  static const std::unordered_set<std::string_view> set = {
      "exe", "dll",  "so",   "dylib", "bin",  "zip",      "tar",    "gz",     "rar",    "7z",     "jpg",
      "jpeg", "png", "gif",  "bmp",   "tiff", "tif",      "tga",    "webp",   "mp3",    "mp4",    "avi",
      "mov", "wav",  "pdf",  "doc",   "docx", "xls",      "xlsx",   "obj",    "fbx",    "blend",  "psd",
      "c4d", "umap", "uasset", "exr", "abc",  "ai",       "iff",    "ma",     "dat",    "afdesign", "sldprt",
      "sldasm", "slddrw", "dwg", "fcstd", "schdoc", "pcbdoc", "laz", "vdb"};
  return set;
}

namespace {

const std::unordered_set<std::string_view>& binary_extensions() { return known_binary_extensions(); }

// The lower-cased extension of the last component; nothing when there is none
// or it is not valid UTF-8.
std::optional<std::string> lowered_extension(const std::filesystem::path& path) {
  // A trailing separator or "." names the same last component ("a/b.png/"
  // is b.png), which filename() would report as empty.
  std::string_view rest = path.native();
  while (rest.size() > 1 && (rest.ends_with('/') || rest.ends_with("/.")))
    rest.remove_suffix(rest.ends_with('/') ? 1 : 2);
  const std::string_view name = rest.substr(rest.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" has none, while "a.png" gives
  // "png".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return lower_for_matching(ext);
}

}  // namespace

bool is_binary_extension(const std::filesystem::path& path) {
  auto ext = lowered_extension(path);
  // "spine" counts only here; content_looks_binary still judges such a file by its bytes.
  return ext && (binary_extensions().contains(*ext) || *ext == "spine");
}

bool content_looks_binary(const std::filesystem::path& path, std::string_view content) {
  auto ext = lowered_extension(path);
  if (ext && binary_extensions().contains(*ext)) return true;
  // A NUL after the first 8192 bytes goes unnoticed, which bounds the cost for large files.
  return content.substr(0, 8192).find('\0') != std::string_view::npos;
}

bool is_binary_file(const std::filesystem::path& path, std::string_view content) {
  if (is_binary_extension(path)) return true;
  // UTF-16 text is full of NUL bytes, so this must come before the content check.
  if (content.size() >= 2 && ((content[0] == '\xFF' && content[1] == '\xFE') || (content[0] == '\xFE' && content[1] == '\xFF')))
    return false;
  return content_looks_binary(path, content);
}

}  // namespace tw2::git
