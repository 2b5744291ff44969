#pragma once
// Making a new working copy with one continuous progress range: clone, an
// optional sparse start, local LFS set-up, the LFS download, and either the
// submodules' initialisation or the recorded choice not to connect them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

struct CloneRequest {
  GitRunnerHandles handles;
  std::string url;                    // passed to git unchanged, after "--"
  std::filesystem::path destination;  // must not exist yet, or be empty
  std::optional<std::string> branch;
  std::optional<std::uint32_t> depth;
  bool sparse = false;
  bool download_lfs = false;
  bool init_submodules = false;
  ProgressRelay context;
};

// Cancelled, or the classified failure of the clone, the sparse step or the
// configuration step; LFS and submodule problems are tolerated, and only
// logged. The partial working copy stays on disk on every path.
GitExpected<void> git_clone_with_progress(const CloneRequest& request);

}  // namespace tw2::git
