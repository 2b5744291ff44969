/*
 * Creates a folder with its parents; if that fails, renames the entry in the way and tries once
 * more. The search for a blocker passes over folders and links to folders, so these are not moved.
 */
#include "tw2/core/app_folder.hpp"

#include <chrono>
#include <optional>

#include "tw2/logging/event.hpp"

namespace tw2::core {

namespace fs = std::filesystem;

namespace {

// The first entry from `folder` upwards that exists and is no folder (a link
// counts by what it leads to).
std::optional<fs::path> find_blocker(const fs::path& folder) {
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    auto own = fs::symlink_status(p, ec);
    if (!ec && own.type() != fs::file_type::not_found) {
      auto target = fs::status(p, ec);
      if (ec || target.type() != fs::file_type::directory) return p;
    }
    // The root is its own parent, so an absolute path must stop here; a relative one ends at the
    // empty path.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> ensure_app_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return {};
  auto blocker = find_blocker(folder);
  if (!blocker) return std::unexpected(folder.string() + ": " + ec.message());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock before 1970 counts as 0, which keeps a minus sign out of the name: at 1700000000 s
  // "db" becomes "db.blocked-1700000000".
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const fs::path moved = blocker->string() + ".blocked-" + std::to_string(seconds);
  fs::rename(*blocker, moved, ec);
  if (ec) return std::unexpected(blocker->string() + ": " + ec.message());
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  tw2::logging::log(tw2::logging::Level::Warn, "app",
                    "an entry that was not a folder blocked an app data folder; moved it aside",
                    {{"dir", folder.string()}, {"moved_to", moved.string()}});
  return {};
}

}  // namespace tw2::core
