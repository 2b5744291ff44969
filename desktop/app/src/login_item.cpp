#include "tw2/desktop/login_item.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tw2::desktop {

namespace fs = std::filesystem;

namespace {

// Desktop-entry Exec quoting: every argument in double quotes, with the
// characters that keep a meaning inside them escaped.
std::string quote_exec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // A backslash is escaped by the quoting rule and each of the two then by
    // the string rule, which the reader applies first: four in the file.
    if (c == '\\') out += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$') out += "\\\\" + std::string(1, c);
    // A launcher expands field codes even inside quotes, and a raw line break
    // would end the key and start a new one.
    else if (c == '%') out += "%%";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "\"";
}

}  // namespace

std::expected<fs::path, std::string> autostart_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && fs::path(config).is_absolute())
    return fs::path(config) / "autostart";
  // A relative HOME would put the entry under whatever folder the program
  // was started in, where no desktop looks for it.
  const char* home = std::getenv("HOME");
  if (!home || !*home || !fs::path(home).is_absolute())
    return std::unexpected(std::string("Failed to find home directory"));
  return fs::path(home) / ".config" / "autostart";
}

std::string autostart_entry(const std::string& product_name, const fs::path& executable, OpenAtLogin mode) {
  std::string exec = quote_exec(executable.string());
  if (mode == OpenAtLogin::Minimized) exec += " --minimized";
  return "[Desktop Entry]\nType=Application\nName=" + product_name + "\nExec=" + exec +
         "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

std::expected<void, std::string> update_login_item(const LoginItemJob& job) {
  if (!job.executable) return std::unexpected(std::string("the program's own path is unknown"));
  auto folder = autostart_folder();
  if (!folder) return std::unexpected(folder.error());
  const fs::path entry = *folder / (job.product_name + ".desktop");
  std::error_code ec;
  if (job.mode == OpenAtLogin::No) {
    fs::remove(entry, ec);
    if (ec) return std::unexpected("cannot remove " + entry.string() + ": " + ec.message());
    return {};
  }
  if (!job.executable->is_absolute() || !fs::exists(*job.executable))
    return std::unexpected("the program's path " + job.executable->string() + " is not an existing absolute path");
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected("cannot create " + folder->string() + ": " + ec.message());
  // Jobs of one process can overlap: each needs a temporary file of its own.
  static std::atomic<unsigned> jobs{0};
  const fs::path temporary = *folder / ("." + job.product_name + ".desktop." + std::to_string(getpid()) + "." +
                                        std::to_string(jobs.fetch_add(1)));
  {
    errno = 0;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << autostart_entry(job.product_name, *job.executable, job.mode);
    out.close();
    if (!out) {
      // Read before the removal below can change it.
      const std::string reason = std::strerror(errno ? errno : EIO);
      fs::remove(temporary, ec);
      return std::unexpected("cannot write " + temporary.string() + ": " + reason);
    }
  }
  fs::rename(temporary, entry, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected("cannot replace " + entry.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace tw2::desktop
