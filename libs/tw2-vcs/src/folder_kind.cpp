#include "tw2/vcs/folder_kind.hpp"

#include <array>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "path_text.hpp"
#include "tw2/vcs/utf8_pieces.hpp"

namespace tw2::vcs {
namespace fs = std::filesystem;
namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A linked working tree or submodule has a ".git" file pointing at the real
// git folder; only a readable UTF-8 text starting "gitdir:" counts. The file
// is checked piece by piece: any file may sit there, and holding it whole
// would let a large one take all memory.
bool is_gitdir_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::array<char, 65536> buffer;
  std::string head;
  Utf8Pieces text;
  for (;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return false;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (piece.empty()) break;
    if (head.size() < 7) {
      head.append(piece.substr(0, 7 - head.size()));
      if (!std::string_view("gitdir:").starts_with(head)) return false;
    }
    if (!text.add(piece)) return false;
  }
  return head.size() == 7 && text.finish();
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

VcsError internal(std::string text) { return VcsError::internal(std::move(text)); }

bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

std::expected<fs::path, VcsError> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::unexpected(internal("restore: resolve " + detail::display_path(p) + ": " + ec.message()));
  return out;
}

// The components of `inner` below `outer`, or nothing when `inner` is not at
// or below `outer`. Both are canonical.
std::optional<fs::path> relative_below(const fs::path& outer, const fs::path& inner) {
  const auto o = detail::path_components(outer.native());
  const auto i = detail::path_components(inner.native());
  if (i.size() < o.size()) return std::nullopt;
  for (std::size_t k = 0; k < o.size(); ++k) {
    if (o[k] != i[k]) return std::nullopt;
  }
  fs::path rel;
  for (std::size_t k = o.size(); k < i.size(); ++k) rel /= fs::path(std::string(i[k]));
  return rel;
}

}  // namespace

std::expected<VcsKind, VcsError> detect_vcs_kind(const fs::path& folder) {
  // An empty path names no folder; joined, it would ask the process's own.
  if (folder.empty())
    return std::unexpected(internal("no recognized VCS state directory (.git/ or .vossel/) at "));
  // Nor does one holding a NUL byte: the system reads it only up to there,
  // so "x\0y/.git" would ask whether "x" itself is a folder.
  if (holds_nul(folder))
    return std::unexpected(
        internal("no recognized VCS state directory (.git/ or .vossel/) at " + detail::display_path(folder)));
  for (const char* name : {".vossel", ".kvt"}) {
    if (is_dir(folder / name)) return VcsKind::Vossel;
  }
  if (is_dir(folder / ".git")) return VcsKind::Git;
  if (is_gitdir_file(folder / ".git")) return VcsKind::Git;
  return std::unexpected(
      internal("no recognized VCS state directory (.git/ or .vossel/) at " + detail::display_path(folder)));
}

bool is_in_vcs_data_folder(const fs::path& path, VcsKind kind) {
  const auto comps = detail::path_components(path.native());
  if (comps.empty() || comps.front() == "/") return false;
  const std::string_view first = comps.front();
  if (first == "." || first == "..") return false;
  if (kind == VcsKind::Git) return equals_ascii_nocase(first, ".git");
  return equals_ascii_nocase(first, ".vossel") || equals_ascii_nocase(first, ".kvt");
}

std::expected<void, VcsError> check_restore_target(const fs::path& project_root, const fs::path& target,
                                                   std::string_view shown_target, VcsKind kind) {
  // The system reads a path only up to a NUL byte: the file written would be
  // another one than the one judged here.
  if (holds_nul(target))
    return std::unexpected(internal("Cannot restore: " + std::string(shown_target) + " is outside the project"));
  auto root = resolve(project_root);
  if (!root) return std::unexpected(std::move(root.error()));

  // The target and the folders above it may not exist yet; judge by the
  // nearest ancestor that does.
  fs::path folder = target.has_parent_path() ? target.parent_path() : target;
  for (;;) {
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    if (!ec && fs::exists(st)) break;
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  auto resolved = resolve(folder);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  const auto relative = relative_below(*root, *resolved);
  if (!relative) {
    return std::unexpected(internal("Cannot restore: " + std::string(shown_target) + " is outside the project"));
  }
  if (is_in_vcs_data_folder(*relative, kind)) {
    return std::unexpected(
        internal("Cannot restore: " + std::string(shown_target) + " is inside the repository's own data folder"));
  }
  return {};
}

std::expected<void, VcsError> reject_vcs_data_folder_path(const fs::path& relative, VcsKind kind) {
  if (is_in_vcs_data_folder(relative, kind)) {
    return std::unexpected(internal("Cannot restore: " + detail::display_path(relative) +
                                    " is inside the repository's own data folder"));
  }
  return {};
}

namespace {

// The longest final name Linux and macOS accept, in bytes.
constexpr std::size_t kNameMax = 255;

// The longest start of `text` of at most `size` bytes that does not end inside
// a UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// `path` with `tag` inserted before the extension of its final name. A name
// that would pass kNameMax loses the end of its stem (then of its extension),
// never the tag: a copy the file system refuses helps no one.
fs::path tagged_file_name(const fs::path& path, std::string_view tag) {
  const auto comps = detail::path_components(path.native());
  if (comps.empty()) return path;
  const std::string_view name = comps.back();
  if (name == "/" || name == "." || name == "..") return path;

  // The extension is what follows the last "."; a name whose only "." leads
  // (".gitignore") has none, while "a." has an empty one.
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string_view tail = has_extension ? name.substr(dot) : std::string_view();
  const std::size_t room = kNameMax - tag.size();
  tail = cut_at_character(tail, room);
  stem = cut_at_character(stem, room - tail.size());
  const std::string renamed = std::string(stem) + std::string(tag) + std::string(tail);

  fs::path parent;
  for (std::size_t k = 0; k + 1 < comps.size(); ++k) parent /= fs::path(std::string(comps[k]));
  if (parent.empty()) return fs::path(renamed);
  return parent / renamed;
}

}  // namespace

fs::path restored_file_name(const fs::path& path) { return tagged_file_name(path, "_restored"); }

fs::path free_restored_file_name(const fs::path& path) {
  // Every candidate would be looked up as the same truncated name; the
  // restore target check refuses such a path.
  if (holds_nul(path)) return restored_file_name(path);
  const auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  const fs::path first = restored_file_name(path);
  // Without a final name every candidate is the path itself.
  if (first == path || !taken(first)) return first;
  for (int n = 2;; ++n) {
    fs::path candidate = tagged_file_name(path, "_restored-" + std::to_string(n));
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace tw2::vcs
