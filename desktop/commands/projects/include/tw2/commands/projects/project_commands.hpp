#pragma once
// The project commands: list, open, create, rename, set the remote, delete,
// state snapshots, relink and reclone a folder, and the folder probes
// (`detect_local_repo`, `get_repo_info`), and the clone preflight of a
// Vossel address into a folder (`preflight_vossel_clone`, which replaces the
// main module's stand-in when installed after it). Bodies run on command tasks and
// block them; they keep no state beyond the command context.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands {

void install_project_commands(dispatch::Dispatcher& dispatcher, CommandContext& context);

// A project folder can be used: the path is not empty, names a directory
// (following links) and holds a Git or Vossel state directory.
bool is_project_folder_available(const std::string& path);

// What a folder holds.
struct LocalRepoProbe {
  std::optional<tw2::vcs::VcsKind> vcs_type;
  std::optional<std::string> remote_url;
  std::optional<std::string> remote_error;  // why origin could not be read; remote_url is then unknown
  bool empty = true;  // no entry, cannot be listed, or missing
};
// The Git remote "origin" is read only when `git` is given; a Vossel folder's
// remote comes from the Vossel back end when one is registered. A repository
// without origin has no remote_url and no remote_error.
LocalRepoProbe probe_folder(const CommandContext& context, const std::filesystem::path& folder,
                            const std::optional<git::GitRunnerConfig>& git);
nlohmann::ordered_json local_repo_probe_json(const LocalRepoProbe& probe);

// Succeeds when both texts read as remotes with the same repository key;
// otherwise "URL {expected} does not match the folder's configured remote
// {folder}", also when either text gives no key.
std::expected<void, std::string> check_same_remote(const std::string& expected_url, const std::string& folder_remote);
// A relinked Git folder's remote against the project's: no mismatch when
// either is absent, when they are the same text after trimming ASCII white
// space, or when `check_same_remote` accepts them.
bool git_remote_mismatch(const std::optional<std::string>& project_remote,
                         const std::optional<std::string>& folder_remote);

// Removes the project from the open-project registry; its service stops
// following the server and its pending questions are answered Abort.
void close_open_project(CommandContext& context, const std::string& project_id);

// `<data>/vcs-cache/<id>-git.snap` or `...-vossel.snap`.
std::filesystem::path snapshot_path(const std::filesystem::path& data_dir, const std::string& project_id,
                                    ProjectKind kind);
// Writes `bytes` whole by temp+rename, creating the folder; the error texts
// are the kind's ("vossel snapshot mkdir: ..." / "IO error: ...").
std::expected<void, std::string> write_state_snapshot(const std::string& bytes, const std::filesystem::path& path,
                                                      ProjectKind kind);

// Writes the snapshot of an open project's state: the text of what failed.
std::expected<void, std::string> save_open_project_snapshot(const std::filesystem::path& data_dir,
                                                            const OpenProject& project);
// Every open project's snapshot, as the last window closes; a project whose
// state cannot be written is reported on standard error ("failed to save
// snapshot for <root>: <error>") and the others go on.
void save_open_project_snapshots(const std::filesystem::path& data_dir, const OpenProjectRegistry& registry);

// "This folder already contains files the repository would replace: a, b,
// c, d, e and 2 more. Move them somewhere else, or choose an empty folder."
std::string files_in_the_way_text(const std::vector<std::string>& paths);

// "a-b" slugs for new repository paths: ASCII letters and digits kept in
// lower case, other runs as one "-", no "-" at the ends.
std::string slugify(std::string_view text);

}  // namespace tw2::commands
