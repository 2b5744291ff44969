#pragma once
// Submodule operations with progress: initialisation and clone set-up,
// the LFS download of a submodule, and adding a submodule with undo.
//
// Clones and checkouts leave Git LFS pointers in place (GIT_LFS_SKIP_SMUDGE);
// content comes in a separate download. URLs that come from repository
// content are fetched with git's transports restricted to file, git, http(s)
// and ssh, and always follow the end-of-options marker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/submodule_rules.hpp"

namespace tw2::git {

// The lines every fresh submodule clone ignores, in order.
inline constexpr std::string_view kSubmoduleExcludeLines[] = {".tw/project.json", "*.twproj", ".DS_Store"};

// Appends to <target>/.git/info/exclude the exclude lines it lacks (each on a
// line of its own); a file that holds them all is not written. Failures are
// ignored.
void complete_submodule_exclude_file(const std::filesystem::path& target);

struct SubmoduleInitRequest {
  std::optional<std::uint32_t> depth;  // absent: full clone
  GitRunnerHandles handles;
  std::filesystem::path parent_dir;
  GitmodulesEntry entry;
  ProgressRelay context;
  bool sparse = false;
};

// Registers the submodule, then checks it out from its existing module
// repository or clones it afresh. After a failed fresh clone, what it left in a
// target folder that was missing or empty before is removed (the folder stays):
// its ".git", the files at the paths of the trees it checks out and the
// folders this leaves empty; what another program wrote there while the clone
// ran stays.
GitExpected<void> init_submodule(const SubmoduleInitRequest& request);

// Clones without checkout or LFS content, installs LFS locally, completes the
// exclude file, optionally starts a cone sparse checkout, checks out the
// parent's recorded commit and absorbs the git directory into the parent's.
GitExpected<void> clone_and_set_up_submodule(const std::filesystem::path& parent_dir, const GitRunnerHandles& handles,
                                             bool sparse, std::optional<std::uint32_t> depth,
                                             const ProgressRelay& context, std::string_view url,
                                             const std::filesystem::path& target, std::string_view pathspec);

// "lfs pull" with up to 3 attempts, 0.5 s before the second and third; a
// cancelled attempt is never retried; the last failure comes back classified.
GitExpected<void> lfs_pull_with_retry(const std::filesystem::path& dir, const GitRunnerHandles& handles,
                                      const ProgressRelay& context);

// The LFS content of a (sub)module: everything for a full working copy, only
// the present LFS files of a sparse one (fetched at HEAD, then checked out in
// batches that keep command lines short).
GitExpected<void> download_submodule_lfs(const std::filesystem::path& dir, const GitRunnerHandles& handles,
                                         const ProgressRelay& context);

// Adds `url` as a submodule at `folder` (relative to `work_dir`) with clone
// progress, then its LFS content (all of it, or with `download` false only
// that of a cone sparse checkout's present files). A failed add takes back the
// folders, the module's git directory and the registration it created, never
// touching what existed before. A folder outside the project is NothingToDo.
GitExpected<void> add_submodule_with_progress(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                              std::string_view url, std::string_view folder, bool download,
                                              const ProgressRelay& context);

// The clone's submodule step: initialises every declared submodule; the
// report lists those that could not be initialised. Cancelled when cancelled.
struct SubmoduleInitReport {
  std::vector<std::string> failed;
};
GitExpected<SubmoduleInitReport> initialize_submodules(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& dir,
                                                       std::optional<std::uint32_t> depth, bool sparse,
                                                       const ProgressRelay& context);

}  // namespace tw2::git
