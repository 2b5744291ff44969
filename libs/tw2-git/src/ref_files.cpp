#include "tw2/git/ref_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "file_util.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Only a relative name without "." or ".." parts stays a name under the git
// directory: "" or "." would be the directory itself, "/x" or "../x" a path
// elsewhere, and a NUL would cut the name short.
bool is_ref_like_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (auto part : split(name, '/'))
    if (part == "." || part == "..") return false;
  return true;
}

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// packed-refs of `common`, re-read only when its time or size changed;
// nothing when it is missing or unreadable.
const std::string* load_packed_refs(RefLookupContext& context, const std::filesystem::path& common) {
  const auto file = common / "packed-refs";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    context.packed_refs.reset();
    context.packed_refs_stamp.reset();
    return nullptr;
  }
  const RefLookupContext::Stamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
  if (!context.packed_refs || context.packed_refs_stamp != stamp) {
    auto text = detail::read_file_bytes(file);
    if (!text) {
      context.packed_refs.reset();
      context.packed_refs_stamp.reset();
      return nullptr;
    }
    context.packed_refs = std::move(*text);
    context.packed_refs_stamp = stamp;
  }
  return &*context.packed_refs;
}

// The id packed-refs lists for `candidate`.
std::optional<std::string_view> packed_ref_id(RefLookupContext& context, const std::filesystem::path& common,
                                              std::string_view candidate) {
  const std::string* packed = load_packed_refs(context, common);
  if (!packed) return std::nullopt;
  for (auto line : split(*packed, '\n')) {
    if (line.starts_with("#") || line.starts_with("^")) continue;
    line = trim_end(line);
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank + 1) == candidate) return line.substr(0, blank);
  }
  return std::nullopt;
}

bool packed_refs_list(RefLookupContext& context, const std::filesystem::path& common, std::string_view candidate) {
  return packed_ref_id(context, common, candidate).has_value();
}

// A whole object id, as a ref file holds it (SHA-1 or SHA-256).
bool is_full_hex_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_hex_object_id(text);
}

}  // namespace

bool ref_exists_in_git_dir(RefLookupContext& context, const std::filesystem::path& git_dir, std::string_view name) {
  if (!is_ref_like_name(name)) return false;
  const std::filesystem::path common = resolve_common_git_dir(git_dir);
  const std::string n(name);
  if (entry_exists(git_dir / n) || entry_exists(common / n)) return true;
  // A full name ("refs/remotes/origin/main") may live only in packed-refs.
  if (packed_refs_list(context, common, n)) return true;
  const std::string candidates[] = {"refs/" + n, "refs/tags/" + n, "refs/remotes/" + n, "refs/remotes/" + n + "/HEAD"};
  for (const auto& candidate : candidates) {
    if (detail::read_file_bytes(common / candidate)) return true;
    if (packed_refs_list(context, common, candidate)) return true;
  }
  return false;
}

std::optional<std::string> read_ref_id_in_git_dir(RefLookupContext& context, const std::filesystem::path& git_dir,
                                                  std::string_view full_name) {
  const std::filesystem::path common = resolve_common_git_dir(git_dir);
  // A loose ref wins over its packed copy, as in git; a symbolic ref or an
  // unreadable file leaves the answer to git.
  if (auto loose = detail::read_file_bytes(common / std::string(full_name))) {
    const std::string_view id = trim(*loose);
    if (is_full_hex_id(id)) return std::string(id);
    return std::nullopt;
  }
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  auto packed = packed_ref_id(context, common, full_name);
  if (packed && is_full_hex_id(*packed)) return std::string(*packed);
  return std::nullopt;
}

}  // namespace tw2::git
