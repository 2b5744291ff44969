#include "vossel/storage/store_file_helpers.hpp"

#include <string>
#include <utility>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::storage {

namespace {

std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

// The path without its last component, or nullopt when there is none. Unlike
// std::filesystem::path::parent_path, "/" has no parent, "name" has none, and
// a trailing separator does not count as a last (empty) component.
std::optional<std::string> parent_directory_of(const std::string& text) {
  std::size_t end = text.size();
  while (end > 1 && text[end - 1] == '/') --end;
  if (end == 0 || (end == 1 && text[0] == '/')) return std::nullopt;
  const std::size_t slash = text.rfind('/', end - 1);
  if (slash == std::string::npos) return std::nullopt;
  std::size_t parent_end = slash;
  while (parent_end > 0 && text[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return text.substr(0, parent_end);
}

}  // namespace

error_set::StorageError invalid_item_offset_error(std::uint64_t offset, std::uint64_t content_size,
                                                  std::source_location location) {
  std::string reason = "item offset " + std::to_string(offset) + " starts past the " + std::to_string(content_size) +
                       " byte content";
  return error_set::StorageError::make(error_set::InvalidArguments{std::move(reason)}, location);
}

asio::awaitable<std::expected<void, error_set::StorageError>> ensure_parent_directory(std::filesystem::path target) {
  const std::optional<std::string> parent = parent_directory_of(target.string());
  if (!parent) co_return std::expected<void, error_set::StorageError>();
  auto created = co_await io::io_driver_create_dir_all(io::default_io_driver(), std::filesystem::path(*parent));
  if (created) co_return std::expected<void, error_set::StorageError>();
  // The context reaches logs and the interface as text, so the path is shown
  // as it is everywhere else: invalid UTF-8 replaced.
  co_return std::unexpected(error_set::StorageError(io::io_error_into_traced(
      created.error(), "creating the directory of " + error_set::decode_utf8_lossy(target.native()))));
}

asio::awaitable<io::IoResult<bool>> store_path_exists(std::filesystem::path path) {
  auto status = co_await io::io_driver_file_stat(io::default_io_driver(), std::move(path));
  if (status) co_return true;
  if (status.error().is_not_found()) co_return false;
  co_return std::unexpected(std::move(status).error());
}

std::optional<std::uint8_t> parse_hex_byte_name(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  const auto high = hex_digit_value(text[0]);
  const auto low = hex_digit_value(text[1]);
  if (!high || !low) return std::nullopt;
  return static_cast<std::uint8_t>(*high * 16 + *low);
}

}  // namespace vossel::storage
