/*
 * Turns an instance path into a canonical mount path, and a mount path into a NUL-terminated
 * buffer for C calls. Both reject text with a NUL where a C string would be cut short.
 */
#include "vossel/working_copy/fs/swfs/paths.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace vossel::working_copy {

namespace {

error_set::PathError invalid(std::string_view text) {
  return error_set::PathError::make(error_set::InvalidPath{std::string(text)});
}

}  // namespace

std::expected<std::string, error_set::PathError> make_mount_path(std::string_view instance_path) {
  // Components as the path names them: a trailing separator or a "." after
  // the first component names nothing, so "/a/inst/" and "/a/inst/." are
  // the instance "inst" below "/a".
  std::vector<std::filesystem::path> components;
  for (const std::filesystem::path& component : std::filesystem::path{std::string(instance_path)}) {
    // A leading "." is kept, so "./inst" still has a parent to resolve.
    if (component.empty() || (component == "." && !components.empty())) continue;
    components.push_back(component);
  }
  if (components.empty()) return std::unexpected(invalid(instance_path));
  const std::filesystem::path last = components.back();
  // The last component must be a real name: "/", "." and "/a/.." all fail here.
  if (last == "." || last == ".." || last.has_root_path()) return std::unexpected(invalid(instance_path));
  components.pop_back();
  // A bare name has no parent to resolve and comes back as a relative path.
  if (components.empty()) return last.string();
  std::filesystem::path parent;
  for (const std::filesystem::path& component : components) parent /= component;
  // realpath stops at a NUL and would canonicalize some other folder.
  if (parent.native().find('\0') != std::string::npos) return std::unexpected(invalid(instance_path));
  // Only the parent is resolved, so it must exist while the instance itself need not. With a null
  // buffer realpath allocates the result, which has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(parent.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(invalid(instance_path));
  // The name is appended unresolved: if "/a" links to "/b", "/a/inst" becomes "/b/inst", even when
  // "inst" is itself a link.
  return (std::filesystem::path(canonical.get()) / last).string();
}

std::expected<std::vector<char>, error_set::FilesystemProviderError> mount_path_to_c_string(
    std::string_view mount_path) {
  constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
  if (mount_path.starts_with(kVerbatimPrefix)) {
    mount_path.remove_prefix(kVerbatimPrefix.size());
    if (mount_path.empty())
      return std::unexpected(error_set::FilesystemProviderError::internal("Unable to strip prefix off mount path"));
  }
  if (mount_path.find('\0') != std::string_view::npos)
    return std::unexpected(error_set::FilesystemProviderError::internal("nul byte in mount path")
                               .context("Turning mount path into a CString"));
  // The vector owns the bytes, and its size counts the terminator: "/a" gives three chars.
  std::vector<char> out(mount_path.begin(), mount_path.end());
  out.push_back('\0');
  return out;
}

}  // namespace vossel::working_copy
