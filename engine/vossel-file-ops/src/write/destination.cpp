/*
 * Works out where an output path leads and whether a write there is allowed. The output text is
 * made absolute and then expressed relative to the root; a destination without a relative path
 * lies outside the tree. The write-access check and the kind check are separate, so a caller can
 * run each at the point where its input is known.
 */
#include "vossel/file_ops/destination.hpp"

#include <system_error>

#include "vossel/path/path_is_inside.hpp"
#include "vossel/path/relativize.hpp"

namespace vossel::file_ops {

namespace fs = std::filesystem;

namespace {

FileWriteError invalid_path(std::string_view text) {
  return FileWriteError::make(error_set::InvalidPath{std::string(text)});
}

std::optional<fs::path> absolute_output(std::string_view output) {
  if (output.starts_with('/')) return fs::path(output);
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(output), ec);
  if (ec) return std::nullopt;
  return absolute;
}

// Whether `absolute` names the root or lies below it, by its text alone.
bool lexically_under(const fs::path& root, const fs::path& absolute) {
  const fs::path rest = absolute.lexically_normal().lexically_relative(root.lexically_normal());
  // An empty result means the two paths cannot be related, as with an absolute and a relative one.
  // With root /w, /w/a gives "a" and /x gives "../x".
  if (rest.empty()) return false;
  return *rest.begin() != "..";
}

}  // namespace

std::optional<path::VosselPath> relative_path_under_root(const fs::path& root, std::string_view path) {
  auto relative = path::relativize_path_under_root(root.string(), path, path::RootCaseRule::Exact);
  if (!relative) return std::nullopt;
  return std::move(*relative);
}

std::expected<void, FileWriteError> check_destination_write_access(const fs::path& root, std::string_view output,
                                                                   bool write_access) {
  if (write_access) return {};
  // The engine folder counts as inside too: it is the last place a reading
  // call may write to.
  if (path::path_is_inside(output, root.string()))
    return std::unexpected(FileWriteError::make(error_set::WriteRequired{}));
  return {};
}

std::expected<Destination, FileWriteError> resolve_output_destination(const fs::path& root, std::string_view output) {
  auto absolute = absolute_output(output);
  if (!absolute) return std::unexpected(invalid_path(output));
  Destination destination{*absolute, relative_path_under_root(root, absolute->string())};
  // Below the root by its text, yet refused by the relativizer: an error, because without a
  // relative path it would pass for an outside destination.
  if (!destination.relative && lexically_under(root, destination.absolute)) return std::unexpected(invalid_path(output));
  return destination;
}

// Kinds are 0 for nothing there, 1 for a folder, 2 for a file and 3 for any other entry. A folder
// is refused even with force.
std::expected<void, FileWriteError> check_destination_kind(std::uint8_t kind, std::string_view text, bool force) {
  if (kind == 0) return {};
  if (kind == 1 || !force) return std::unexpected(invalid_path(text));
  return {};
}

}  // namespace vossel::file_ops
