/*
 * Builds path values and reads their display and key texts through one range check that aborts on
 * a broken range. The returned views point into the shared pair, so they stay valid only while
 * some path value still holds it.
 */
#include "vossel/revision/vossel_path.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace vossel::revision {

namespace {

[[noreturn]] void broken_path_range(const char* form, std::size_t start, std::size_t end, std::size_t size) {
  std::fprintf(stderr, "path value %s range %zu..%zu is not a character range of its %zu-byte text\n", form, start,
               end, size);
  std::abort();
}

bool on_char_boundary(std::string_view text, std::size_t offset) {
  // The end of the text counts as a boundary, an offset past it does not; this also keeps the
  // index below in range.
  if (offset == 0 || offset >= text.size()) return offset <= text.size();
  // UTF-8 continuation bytes are 10xxxxxx.
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// A null text reads as empty, which lets a default-constructed root pass with the range 0..0.
std::string_view checked_range(const std::string* text, std::uint32_t start, std::uint32_t end, const char* form) {
  static const std::string empty;
  const std::string& t = text != nullptr ? *text : empty;
  if (start > end || end > t.size() || !on_char_boundary(t, start) || !on_char_boundary(t, end)) {
    broken_path_range(form, start, end, t.size());
  }
  return std::string_view(t).substr(start, end - start);
}

std::uint32_t text_length(const std::string& text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("path text longer than 4294967295 bytes\n", stderr);
    std::abort();
  }
  return static_cast<std::uint32_t>(text.size());
}

}  // namespace

VosselPath VosselPath::from_texts(std::string display, std::string key) {
  VosselPath path;
  // Both lengths must be taken before the texts are moved into the pair.
  path.display_end = text_length(display);
  path.key_end = text_length(key);
  path.pair = std::make_shared<const VosselPathPair>(VosselPathPair{std::move(display), std::move(key)});
  return path;
}

VosselPath VosselPath::from_display(std::string_view display) {
  std::string key(display);
  // Folding replaces single bytes, so both texts keep the same length and the same character
  // boundaries.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return from_texts(std::string(display), std::move(key));
}

std::string_view path_ref_as_str(const VosselPath& path) {
  return checked_range(path.pair ? &path.pair->display : nullptr, path.display_start, path.display_end, "display");
}

std::string_view path_entry_as_str(const VosselPath& path) {
  return checked_range(path.pair ? &path.pair->key : nullptr, path.key_start, path.key_end, "key");
}

std::optional<std::string_view> vossel_path_strip_dir_prefix(std::string_view path, std::string_view directory) {
  if (directory.empty()) return path;
  if (!path.starts_with(directory)) return std::nullopt;
  if (path.size() == directory.size()) return path.substr(path.size());
  // The prefix must end at a separator. For "a/b/c" below "a/b", byte 3 is "/" and the rest starts
  // at byte 4. A directory given as "a/" would not match "a/b".
  if (path[directory.size()] != '/') return std::nullopt;
  return path.substr(directory.size() + 1);
}

}  // namespace vossel::revision
