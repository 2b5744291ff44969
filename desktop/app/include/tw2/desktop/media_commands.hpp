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

// Reads of a Vossel project (by id) at a revision: a file's bytes, or the
// content address of its version; the error's text.
using VosselRevisionRead =
    std::function<std::expected<std::string, std::string>(const std::string& project_id, const std::string& revision,
                                                          const std::string& path)>;
struct VosselMediaReads {
  VosselRevisionRead bytes;
  VosselRevisionRead address;
};

// `repos` finds the repository (root or nested) holding a project path.
// Without `vossel` reads, Vossel projects answer that extraction is not
// available.
void install_media_commands(dispatch::Dispatcher& dispatcher, AppState& state,
                            std::shared_ptr<commands::vcs::VcsProjects> repos, std::filesystem::path data_dir,
                            VosselMediaReads vossel = {});

}  // namespace tw2::desktop
