// The update check loop's hand-over and installing a ready update.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tw2/desktop/desktop_app.hpp"
#include "tw2/desktop/environment.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::desktop {

void DesktopApp::start_update_checker(CheckLoopSettings settings) {
  auto config = options_.updater;
  update_loop_ = std::make_unique<UpdateCheckLoop>(
      settings,
      [config](std::stop_token stop) {
        auto stoppable = config;
        stoppable.stop = std::move(stop);
        return tw2::updater::check_and_download_update(stoppable);
      },
      [this](tw2::updater::ReadyRelease release) {
        const std::string version = release.release.version;
        ready_slot_.store(std::move(release));
        tw2::logging::log(tw2::logging::Level::Info, "app", "an update is downloaded and ready to install",
                          {{"version", version}});
        emit("app://update-ready", nlohmann::json{{"version", version}});
        send_system_notification("An Tarnwick update is ready", "It is installed when you restart or quit Tarnwick.",
                                 std::nullopt);
      });
}

std::expected<void, std::string> DesktopApp::install_ready_update(bool restart) {
  const auto marker = restart_marker_path(options_.data_dir);
  auto ready = ready_slot_.take();
  if (!ready) return std::unexpected(std::string("No update is ready to install."));
  if (restart) {
    // The restarted program only shows its window for a fresh marker; without
    // one it still starts, so a failure is logged and the installation goes on.
    // A link at that name is replaced, never written through: the file it
    // points to would otherwise be emptied.
    ::unlink(marker.c_str());
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      const std::string error = std::system_category().message(errno);
      tw2::logging::log(tw2::logging::Level::Warn, "app", "marking the restart failed",
                        {{"path", marker.string()}, {"error", error}});
    } else {
      ::close(fd);
    }
  }
  auto installed = tw2::updater::install_archive(ready->payload, options_.install_dir, "tw2-desktop");
  if (!installed) {
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    ready_slot_.store(std::move(*ready));
    return std::unexpected(installed.error());
  }
  if (restart) {
    restart_requested_ = true;
    post_to_main([this] {
      quitting_.store(true, std::memory_order_release);
      for (const auto& label : shell_->labels()) shell_->destroy(label);
      quit();
    });
  }
  return {};
}

std::expected<void, std::string> DesktopApp::run_update_installer() {
  try {
    return update_installer_ ? update_installer_() : install_ready_update(true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the command failed with an unknown error"));
  }
}

}  // namespace tw2::desktop
