// tw2-settings-show [data-folder]
//
// Prints the application settings record of a data folder as pretty JSON:
// every field, absent ones as null. The folder is the argument when given,
// else $TW2_DATA_DIR, else $XDG_DATA_HOME/tarnwick, else
// $HOME/.local/share/tarnwick. A missing or damaged settings file prints the
// all-absent record; the program only reads.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tw2/settings/application_settings.hpp"
#include "tw2/settings/settings_json.hpp"

namespace {

namespace fs = std::filesystem;

// Unset and empty variables count alike, as the XDG rules ask.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_folder() {
  if (auto home = env("HOME")) return fs::path(*home);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> data_folder(int argc, char** argv) {
  if (argc > 1) return fs::path(argv[1]);
  if (auto dir = env("TW2_DATA_DIR")) return fs::path(*dir);
  if (auto xdg = env("XDG_DATA_HOME")) return fs::path(*xdg) / "tarnwick";
  if (auto home = home_folder()) return *home / ".local" / "share" / "tarnwick";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::cerr << "usage: tw2-settings-show [data-folder]\n";
    return argc > 2 ? 2 : 0;
  }
  const auto folder = data_folder(argc, argv);
  if (!folder) {
    std::cerr << "tw2-settings-show: no data folder: give one, or set TW2_DATA_DIR or HOME\n";
    return 2;
  }
  const auto settings = tw2::settings::load_application_settings(*folder / tw2::settings::kApplicationIniName);
  const nlohmann::ordered_json json = settings;
  std::cout << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return std::cout.good() ? 0 : 1;
}
