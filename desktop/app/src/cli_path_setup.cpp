#include "tw2/desktop/cli_path_setup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "tw2/core/cli_path.hpp"

namespace tw2::desktop {

namespace fs = std::filesystem;

namespace {

// Equal by components: a trailing separator does not matter.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto strip = [](const fs::path& p) { return p.has_filename() ? p : p.parent_path(); };
  return strip(a) == strip(b);
}

void report(const std::string& error) { std::fprintf(stderr, "could not set up tw on PATH: %s\n", error.c_str()); }

}  // namespace

bool counts_as_installed(const fs::path& executable, const fs::path& home) {
  const fs::path container = executable.parent_path().parent_path();
  return same_folder(container, "/opt") || same_folder(container, home / "Applications");
}

void start_cli_path_thread(const fs::path& data_dir) {
  // Without HOME the home folder is passed on empty: a present tool needs no
  // home folder, and a removal reports the folder as not absolute.
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env ? home_env : "";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return report(ec.message());
  if (!counts_as_installed(exe, home)) return;
  try {
    std::thread([home, tool = exe.parent_path(), marker = data_dir / "shell-path"] {
      pthread_setname_np(pthread_self(), "cli-path");
      tw2::core::install_cli_path_block(home, tool, marker, false);
    }).detach();
  } catch (const std::system_error& e) {
    report(e.what());
  }
}

}  // namespace tw2::desktop
