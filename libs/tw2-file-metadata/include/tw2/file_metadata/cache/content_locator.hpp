#pragma once
// Names of one version of a file's content, as the preview cache and the
// thumbnail scheduler receive them, and the resolution names of thumbnails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::file_metadata {

struct ContentLocator {
  enum class Kind : std::uint8_t { revision = 0, content_id = 1, working_copy = 2 };
  Kind kind = Kind::content_id;
  // revision: the revision text; content id: the id; working copy: the
  // fingerprint (size in bytes, "_", modification time in milliseconds).
  std::string first;
  // revision: the path; working copy: the relative path with "/"; content id: empty.
  std::string second;

  static ContentLocator revision(std::string rev, std::string path) {
    return {Kind::revision, std::move(rev), std::move(path)};
  }
  static ContentLocator content(std::string id) { return {Kind::content_id, std::move(id), {}}; }
  static ContentLocator working_copy(std::string fingerprint, std::string path) {
    return {Kind::working_copy, std::move(fingerprint), std::move(path)};
  }
  bool operator==(const ContentLocator&) const = default;
  auto operator<=>(const ContentLocator&) const = default;
};

// "ver:{rev}|{path}", "blob:{id}", "wc:{fingerprint}:{path}"; any other text
// gives none.
std::optional<ContentLocator> parse_content_locator(std::string_view text);
// The text form that parse_content_locator reads back.
std::string format_content_locator(const ContentLocator& locator);

// A thumbnail resolution: the small one ("low") or a large one of `size`
// pixels ("high_{size}").
struct ThumbnailResolution {
  bool high = false;
  std::uint32_t size = 0;

  static ThumbnailResolution low() { return {}; }
  static ThumbnailResolution high_of(std::uint32_t pixels) { return {true, pixels}; }
  std::string name() const { return high ? "high_" + std::to_string(size) : std::string("low"); }
  // The edge length a picture of this resolution is encoded at.
  std::uint32_t pixels() const { return high ? size : 256; }
  bool operator==(const ThumbnailResolution&) const = default;
};

// A project's 16-byte identifier.
using ProjectId = std::array<std::uint8_t, 16>;
// The 36-character hyphenated lower-case form.
std::string project_id_text(const ProjectId& id);

// A file of a project whose chosen thumbnail may apply.
struct FileThumbnailRef {
  std::string rel_path;  // every "\" is read as "/"
  ProjectId project{};
  bool operator==(const FileThumbnailRef&) const = default;
};

}  // namespace tw2::file_metadata

#include <sys/stat.h>

#include <filesystem>
namespace tw2::file_metadata {
// `text` with every backslash turned into "/".
std::string normalize_relative_path(std::string_view text);
// The working-copy locator of a file on disk: fingerprint "{size}_{mtime ms}"
// and `rel_path` with "/" separators; none when the file cannot be read or
// the path holds a NUL byte.
std::optional<ContentLocator> working_copy_locator(const std::filesystem::path& root, const std::string& rel_path);
// The same locator from a status already read (an fstat of an open file, so
// that the facts are those of the bytes read through it); none unless it is
// a regular file.
std::optional<ContentLocator> working_copy_locator_of(const struct stat& st, const std::string& rel_path);
}  // namespace tw2::file_metadata
