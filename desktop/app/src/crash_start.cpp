/*
 * Starts crash reporting in two processes: the program launches a reporter child and installs a
 * crash handler that holds the socket to it, and the child runs the server. Both need a usable
 * DSN. A deliberate crash can also be asked for on the command line.
 */
#include "tw2/desktop/crash_start.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "tw2/crash/crash_handler.hpp"
#include "tw2/crash/crash_server.hpp"
#include "tw2/logging/log_router.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::desktop {
namespace fs = std::filesystem;

namespace {

// An empty DSN means reporting is off and is no error. The program prints an invalid one; the
// child stays quiet, as the problem was already reported before its launch.
std::optional<crash::Dsn> usable_dsn(bool report_problems) {
  std::string text = crash::configured_dsn();
  if (text.empty()) return std::nullopt;
  auto dsn = crash::parse_dsn(text);
  if (!dsn) {
    if (report_problems)
      std::fprintf(stderr, "crash reporting disabled: invalid DSN: %s\n", dsn.error().c_str());
    return std::nullopt;
  }
  return *dsn;
}

}  // namespace

void start_crash_reporting(const fs::path& data_dir) {
  auto settings = tw2::settings::load_application_settings(data_dir / tw2::settings::kApplicationIniName);
  // A missing setting counts as consent.
  if (!settings.crash_reports.value_or(true)) return;
  if (!usable_dsn(true)) return;
  std::error_code ec;
  // Stays -1 when the child does not start; the handler is installed all the same.
  int socket = -1;
  if (auto child = crash::start_crash_reporter_server(fs::read_symlink("/proc/self/exe", ec)); child)
    socket = child->socket;
  else
    std::fprintf(stderr, "crash reporter failed to start: %s\n", child.error().c_str());
  if (auto installed = crash::install_crash_handler({crash::crash_folder(), socket}); !installed)
    std::fprintf(stderr, "crash reporter failed to start: %s\n", installed.error().c_str());
}

int run_crash_reporter_server_process(const fs::path& data_dir) {
  auto dsn = usable_dsn(false);
  if (!dsn) return 0;
  return crash::run_crash_reporter_server({*dsn, tw2::logging::log_folder(data_dir), data_dir / "crash-user"});
}

std::expected<void, std::string> start_force_crash(std::span<const std::string> args) {
  auto seconds = crash::force_crash_seconds(args);
  if (!seconds) return {};
  std::fprintf(stderr, "--force-crash: native crash in %llus\n", static_cast<unsigned long long>(*seconds));
  try {
    // Detached so that the program's start goes on meanwhile; the seconds are copied because the
    // thread outlives this call.
    std::thread([s = *seconds] { crash::force_native_crash(s); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace tw2::desktop
