#pragma once
// `extract_media_at_rev`: one version of a project file as a file in the
// media cache, found through the open projects of the application state.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tw2/desktop/app_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::vcs {
class VcsProjects;
}

namespace tw2::desktop {

// Reads of a Vossel project (by id) at a revision: the content address of
// a file's version, and the writing of that version into a file; the
// error's text.
using VosselRevisionRead =
    std::function<std::expected<std::string, std::string>(const std::string& project_id, const std::string& revision,
                                                          const std::string& path)>;
using VosselRevisionWrite = std::function<std::expected<void, std::string>(
    const std::string& project_id, const std::string& revision, const std::string& path,
    const std::filesystem::path& destination)>;
struct VosselMediaReads {
  VosselRevisionWrite write;
  VosselRevisionRead address;
};

// `repos` finds the repository (root or nested) holding a project path.
// Without `vossel` reads, Vossel projects answer that extraction is not
// available.
void install_media_commands(dispatch::Dispatcher& dispatcher, AppState& state,
                            std::shared_ptr<commands::vcs::VcsProjects> repos, std::filesystem::path data_dir,
                            VosselMediaReads vossel = {});

}  // namespace tw2::desktop
