#include "tw2/file_metadata/cache/content_locator.hpp"

namespace tw2::file_metadata {

std::optional<ContentLocator> parse_content_locator(std::string_view text) {
  if (text.starts_with("ver:")) {
    const auto rest = text.substr(4);
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return ContentLocator::revision(std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)));
  }
  if (text.starts_with("blob:")) return ContentLocator::content(std::string(text.substr(5)));
  if (text.starts_with("wc:")) {
    const auto rest = text.substr(3);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return ContentLocator::working_copy(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string format_content_locator(const ContentLocator& locator) {
  switch (locator.kind) {
    case ContentLocator::Kind::revision: return "ver:" + locator.first + "|" + locator.second;
    case ContentLocator::Kind::content_id: return "blob:" + locator.first;
    case ContentLocator::Kind::working_copy: return "wc:" + locator.first + ":" + locator.second;
  }
  return {};
}

std::string project_id_text(const ProjectId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 15]);
  }
  return out;
}

}  // namespace tw2::file_metadata

#include <sys/stat.h>

#include <algorithm>

namespace tw2::file_metadata {

namespace {

// Whole milliseconds since 1970 of a modification time, 0 before it. Built as
// text so no time a file system can hold overflows or fails.
std::string milliseconds_text(const struct timespec& t) {
  if (t.tv_sec < 0) return "0";
  const auto millis = std::to_string(t.tv_nsec / 1'000'000);
  if (t.tv_sec == 0) return millis;
  return std::to_string(t.tv_sec) + std::string(3 - millis.size(), '0') + millis;
}

}  // namespace

std::optional<ContentLocator> working_copy_locator(const std::filesystem::path& root, const std::string& rel_path) {
  const auto file = root / rel_path;
  // The system calls would cut the path at a NUL byte and stamp another file.
  if (file.native().find('\0') != std::string::npos) return std::nullopt;
  // One reading, so size and time describe the same state of the file.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return working_copy_locator_of(st, rel_path);
}

std::optional<ContentLocator> working_copy_locator_of(const struct stat& st, const std::string& rel_path) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return ContentLocator::working_copy(std::to_string(st.st_size) + "_" + milliseconds_text(st.st_mtim),
                                      normalize_relative_path(rel_path));
}

std::string normalize_relative_path(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace tw2::file_metadata
