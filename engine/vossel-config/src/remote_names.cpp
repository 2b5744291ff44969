#include "vossel/config/remote_names.hpp"

namespace vossel::config {

namespace {

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

ConfigResult<std::string> safe_folder_name(std::string_view text, std::string_view url) {
  std::string name = sanitize_path_component(text);
  // Joined onto the base folder, these would name the base itself or its parent.
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(ConfigError::make(error_set::InvalidPath{std::string(url)}));
  return name;
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
  std::string name;
  name.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        name.push_back('_');
        continue;
      default:
        break;
    }
    name.push_back(byte < 32 || byte == 127 ? '_' : c);
  }
  return name;
}

std::string shared_store_url_key(std::string_view url) {
  url = trim_trailing_slashes(url);
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url);
}

ConfigResult<std::string> remote_folder_name(std::string_view url) { return safe_folder_name(shared_store_url_key(url), url); }

ConfigResult<std::string> legacy_remote_folder_name(std::string_view url) {
  return safe_folder_name(trim_trailing_slashes(url), url);
}

ConfigResult<bool> check_shared_store_remote(const std::optional<std::string>& shared_store_url,
                                               const std::optional<std::string>& repository_url) {
  // The store's own remote is asked for first: a store without one is the fault
  // to report even when the repository lacks one too.
  if (!shared_store_url) return std::unexpected(ConfigError::internal("No shared store remote URL"));
  if (!repository_url) return std::unexpected(ConfigError::internal("No repository remote URL"));
  return shared_store_url_key(*shared_store_url) == shared_store_url_key(*repository_url);
}

}  // namespace vossel::config
