/*
 * Locates the engine's folder under a project root and reads the remote URL from the config.toml
 * inside it. Missing folders, files and keys all come back as nullopt.
 */
#include "tw2/vossel_service/engine_folder.hpp"

namespace tw2::vossel_service {

std::optional<std::filesystem::path> find_engine_folder(const std::filesystem::path& root) {
  // The order is the precedence: with both folders present, .vossel wins. The error_code overload
  // makes an unreadable path count as absent instead of throwing.
  for (const char* name : {".vossel", ".kvt"}) {
    std::error_code ec;
    std::filesystem::path folder = root / name;
    if (std::filesystem::is_directory(folder, ec)) return folder;
  }
  return std::nullopt;
}

}  // namespace tw2::vossel_service

#include <fstream>

namespace tw2::vossel_service {
namespace {

std::string_view trim_blanks(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::string> read_remote_url_from_config(const std::filesystem::path& root) {
  auto folder = find_engine_folder(root);
  if (!folder) return std::nullopt;
  std::ifstream in(*folder / "config.toml");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = trim_blanks(line);
    if (!text.starts_with("remote_url")) continue;
    // Drops the 10 characters of the key. The line remote_url = "abc" becomes = "abc", then "abc"
    // in quotes, then abc. If no equals sign follows the key, the search ends with nullopt.
    text.remove_prefix(10);
    text = trim_blanks(text);
    if (!text.starts_with('=')) return std::nullopt;
    text = trim_blanks(text.substr(1));
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    // The view points into line, which is local, so the result has to be a copy.
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace tw2::vossel_service
