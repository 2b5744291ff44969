#pragma once
// The login item: an XDG autostart entry, "<product name>.desktop" in
// `$XDG_CONFIG_HOME/autostart` (default "<home>/.config/autostart"), that
// starts the program when the user logs in, optionally minimized.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tw2::desktop {

enum class OpenAtLogin { No = 0, Yes = 1, Minimized = 2 };

struct LoginItemJob {
  std::string product_name;
  std::optional<std::filesystem::path> executable;
  OpenAtLogin mode = OpenAtLogin::No;
};

// The autostart folder; an error without a home folder.
std::expected<std::filesystem::path, std::string> autostart_folder();

// Removes the entry (mode No; nothing when absent) or writes it through a
// temporary file and a rename, so a reader never sees half a file.
std::expected<void, std::string> update_login_item(const LoginItemJob& job);

// The entry's text for `executable` and `mode`.
std::string autostart_entry(const std::string& product_name, const std::filesystem::path& executable,
                            OpenAtLogin mode);

}  // namespace tw2::desktop
