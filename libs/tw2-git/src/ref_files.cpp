#include "tw2/git/ref_files.hpp"

#include <sys/stat.h>

#include "file_util.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool packed_refs_list(RefLookupContext& context, const std::filesystem::path& common, std::string_view candidate) {
  const auto file = common / "packed-refs";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    context.packed_refs.reset();
    context.packed_refs_stamp.reset();
    return false;
  }
  const RefLookupContext::Stamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
  if (!context.packed_refs || context.packed_refs_stamp != stamp) {
    auto text = detail::read_file_bytes(file);
    if (!text) {
      context.packed_refs.reset();
      context.packed_refs_stamp.reset();
      return false;
    }
    context.packed_refs = std::move(*text);
    context.packed_refs_stamp = stamp;
  }
  for (auto line : split(*context.packed_refs, '\n')) {
    if (line.starts_with("#") || line.starts_with("^")) continue;
    line = trim_end(line);
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank + 1) == candidate) return true;
  }
  return false;
}

}  // namespace

bool ref_exists_in_git_dir(RefLookupContext& context, const std::filesystem::path& git_dir, std::string_view name) {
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

}  // namespace tw2::git
