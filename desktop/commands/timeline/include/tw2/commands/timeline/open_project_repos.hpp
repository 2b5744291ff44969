#pragma once
// The repositories of the open projects as this build has them: a Vossel
// project is its root repository (it has no nested ones); Git projects are
// not opened by this build, so none resolves. Thread-safe: reads the
// registry under its own lock.

#include <memory>

#include "tw2/commands/open_project.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::commands::timeline {

std::shared_ptr<operations::ProjectRepos> make_open_project_repos(std::shared_ptr<OpenProjectRegistry> registry);

}  // namespace tw2::commands::timeline
