#pragma once
// Small helpers shared by several command groups; no state of their own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "tw2/vcs/cancellation.hpp"

namespace tw2::commands {

// Creates the folder and its missing parents (an existing one is fine); the
// path and the caller's value come back, or the file-system error.
template <typename T>
std::expected<std::pair<std::filesystem::path, T>, std::error_code> ensure_dir_exists(std::filesystem::path folder,
                                                                                      T value) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder made by someone else meanwhile is no error; the check must not
  // throw where the creation could not even look (a name too long, no access).
  std::error_code exists;
  if (ec && !std::filesystem::is_directory(folder, exists)) return std::unexpected(ec);
  return std::pair{std::move(folder), std::move(value)};
}

// Marks an existing file as used now (modification time only); every
// failure is ignored, and a missing file is never created.
void touch_file(const std::filesystem::path& folder, const std::string& name);

// One key's cancellation token at a time: the same key gets the same token;
// another key cancels the old token and gets a fresh one. The caller locks
// the slot.
using KeyedCancelSlot = std::optional<std::pair<std::string, tw2::vcs::CancellationToken>>;
tw2::vcs::CancellationToken keyed_cancel_token(KeyedCancelSlot& slot, const std::string& key);

}  // namespace tw2::commands
