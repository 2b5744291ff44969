#include "vossel/reset/file_destination.hpp"

#include <filesystem>

#include "vossel/path/relativize.hpp"

namespace vossel::reset {

namespace {

error_set::FileWriteError invalid_path(std::string_view text) {
  return error_set::FileWriteError::make(error_set::InvalidPath{std::string(text)});
}

}  // namespace

std::optional<path::VosselPath> relative_path_under_root(std::string_view root, std::string_view path,
                                                         std::optional<std::string_view> current_dir) {
  auto relative = path::relativize_path_under_root(root, path, path::RootCaseRule::Exact, current_dir);
  if (!relative) return std::nullopt;
  return std::move(*relative);
}

WriteResult<void> check_destination_write_access(std::string_view root, std::string_view output, bool write_access,
                                                 std::optional<std::string_view> current_dir) {
  if (write_access) return {};
  const bool inside = output.empty() || output == "." || relative_path_under_root(root, output, current_dir).has_value();
  if (inside)
    return std::unexpected(error_set::FileWriteError::make(error_set::WriteRequired{}).context("Operation requires write access"));
  return {};
}

WriteResult<Destination> resolve_output_destination(std::string_view root, std::string_view output,
                                                    std::optional<std::string_view> current_dir) {
  Destination out;
  if (output.starts_with('/')) {
    out.absolute = std::string(output);
  } else {
    std::error_code ec;
    const std::filesystem::path base = current_dir ? std::filesystem::path(*current_dir) : std::filesystem::current_path(ec);
    if (ec) return std::unexpected(invalid_path(output));
    out.absolute = (base / output).lexically_normal().string();
  }
  out.relative = relative_path_under_root(root, output, current_dir);
  return out;
}

WriteResult<void> check_destination_kind(std::uint8_t kind, std::string_view destination, bool force) {
  if (kind == 0) return {};
  if (kind == 1 || !force) return std::unexpected(invalid_path(destination));
  return {};
}

WriteResult<void> require_file_kind(std::uint8_t kind) {
  if (kind == 2) return {};
  return std::unexpected(error_set::FileWriteError::internal("path is not a file"));
}

}  // namespace vossel::reset
