/*
 * Turns loosely written path text into path values and joins such values onto a base directory.
 * parse_repo_relative_path tidies outer slashes and separators and refuses what it cannot accept.
 * It does not apply the per-component rules of refused_path_component; those are run by
 * repo_path_is_refused and, just before a path is joined, by join_repo_path_onto_base. Errors
 * carry the text and the location handed in by the caller.
 */
#include "vossel/path/parse_path.hpp"

#include <utility>

#include "vossel/path/path_text.hpp"
#include "vossel/path/reserved_names.hpp"

namespace vossel::path {

namespace {

error_set::PathError invalid_path(std::string_view text, std::source_location location) {
  return error_set::PathError::make(error_set::InvalidPath{std::string(text)}, location);
}

constexpr std::size_t kMaxPathTextBytes = 0xFFFFFFFFu;

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// bytes.
bool is_control_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    if (is_control_byte(c)) return true;
  }
  return false;
}

// Byte length of the first UTF-8 character; 1 for a stray byte.
std::size_t first_char_length(std::string_view text) {
  const auto b = static_cast<unsigned char>(text[0]);
  std::size_t len = 1;
  // The high bits of the lead byte give the length; the bytes after it are not examined. In "é:"
  // the lead byte 0xC3 gives 2, so the colon is looked for at offset 2.
  if ((b & 0xE0) == 0xC0) {
    len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
  }
  // A character cut off by the end of the text counts as one byte, so the length stays within the
  // text. The text must not be empty, which second_char_is_colon checks first.
  return len <= text.size() ? len : 1;
}

// A drive-letter form: "C:", "C:/x", any one character followed by ':'.
bool second_char_is_colon(std::string_view text) {
  if (text.empty()) return false;
  const std::size_t first = first_char_length(text);
  return first < text.size() && text[first] == ':';
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// '\' becomes '/', then runs of '/' collapse to one.
std::string unify_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const char s = c == '\\' ? '/' : c;
    if (s == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::expected<VosselPath, error_set::PathError> parse_repo_relative_path(std::string_view text,
                                                                         std::source_location location) {
  // A NUL ends the text early for the operating system, and control bytes
  // have no place in a file name the engine writes.
  if (has_control_byte(text)) return std::unexpected(invalid_path(text, location));
  // Outer slashes are forgiven: "/a/b/" is read as "a/b".
  const std::string_view trimmed = trim_slashes(text);
  if (second_char_is_colon(trimmed)) return std::unexpected(invalid_path(trimmed, location));

  // `current` may come to view this string, so it is declared outside the block that fills it.
  // Text with no '\' and no "//" keeps viewing the input and is not copied here.
  std::string unified;
  std::string_view current = trimmed;
  if (current.find('\\') != std::string_view::npos || current.find("//") != std::string_view::npos) {
    unified = unify_separators(current);
    current = unified;
  }
  while (current.starts_with("./")) current.remove_prefix(2);
  // This runs after the separators are unified, so that the ".." in "a\..\b" is found. Dots inside
  // a name, as in "a..b", pass.
  if (vossel_path_has_parent_component(current)) return std::unexpected(invalid_path(current, location));
  // Slashes were trimmed before '\' became '/': a leading '\' would make the
  // path absolute once joined onto the working copy.
  if (current.starts_with('/')) return std::unexpected(invalid_path(current, location));

  // Offsets are 32-bit; outside text must not be able to end the process,
  // so an oversized text (or its longer fold) is refused, named by its start.
  if (current.size() > kMaxPathTextBytes) {
    return std::unexpected(invalid_path(std::string(current.substr(0, 256)) + "...", location));
  }
  VosselPathBuf buf = new_vossel_path_buf(current.size());
  // An empty text and "." both leave the buffer empty, which is the root. Other text goes in as
  // one segment, with its folded form in the key.
  if (!current.empty() && current != ".") vossel_path_push_segment(buf, current);
  if (buf.key.size() > kMaxPathTextBytes) {
    return std::unexpected(invalid_path(std::string(current.substr(0, 256)) + "...", location));
  }
  return new_shared_path_pair(std::move(buf));
}

// True means the component must not be used. An empty one passes, so callers have to catch a
// leading '/' themselves.
bool refused_path_component(std::string_view component) {
  if (component.empty()) return false;
  if (names_reserved_folder(component)) return true;
  // Callers split at '/' only, so a '\' can still sit inside a component.
  if (component.find_first_of("/\\") != std::string_view::npos) return true;
  if (has_control_byte(component)) return true;
  if (component.find(":$") != std::string_view::npos) return true;
  if (second_char_is_colon(component)) return true;
  // Refusing a final '.' also refuses "." and ".." themselves.
  const char last = component.back();
  return last == ' ' || last == '.' || last == ':';
}

bool repo_path_is_refused(std::string_view path) {
  // Splitting "/a" gives an empty first component, which refused_path_component lets through, so
  // an absolute path is caught here.
  if (path.starts_with('/')) return true;
  if (path.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    if (refused_path_component(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
      return true;
    // An empty path is one empty component and ends here, not refused.
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The whole path is checked before anything is joined, while `base` is taken as it is. Base "/w"
// and path "a/b" give "/w/a/b"; an empty path gives the base unchanged.
std::expected<std::string, error_set::PathError> join_repo_path_onto_base(const VosselPath& path,
                                                                          std::string_view base,
                                                                          std::source_location location) {
  const std::string_view text = path_ref_as_str(path);
  if (text.starts_with('/')) return std::unexpected(invalid_path(text, location));
  std::size_t start = 0;
  // `text` does not change in the loop: the condition only skips it for an empty path, and the
  // break ends it after the last component.
  while (!text.empty()) {
    const std::size_t end = text.find('/', start);
    const std::string_view component =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (refused_path_component(component)) return std::unexpected(invalid_path(text, location));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string joined(base);
  if (text.empty()) return joined;
  // An empty base gets no '/', which would turn the relative result into an absolute one.
  if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
  joined.append(text);
  return joined;
}

}  // namespace vossel::path
