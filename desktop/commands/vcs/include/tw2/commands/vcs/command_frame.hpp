#pragma once
// The skeleton every version-control command follows: the command log
// records around the work (with the log id as the thread's operation scope,
// so git runs and back-end records made for the command carry it), the
// project and repository lookups, the refusal of the project kind a command
// does not serve, the operation frame, and the conversions of errors into
// replies. Command bodies run on their own task and block it.
//
// The Vossel side of a command goes through `VcsCommandEnv::vossel`; while
// that slot is empty every Vossel path replies `vossel_unavailable_text`.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tw2/commands/command_context.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/commands/file_history_flights.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/commands/vcs/vossel_side.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::commands::vcs {

class VcsProjects;  // vcs_projects.hpp

// What the commands share; built once at set-up and read-only afterwards.
using commands::FileHistoryFlights;

struct VcsCommandEnv {
  CommandContext* context = nullptr;  // data folder, project registry, windows, analytics
  std::shared_ptr<operations::OperationEnv> operations;  // the operation bodies' surroundings
  std::shared_ptr<VcsProjects> projects;                 // also `operations->repos`
  // The Vossel side; its defaults answer `vossel_unavailable_text` until the
  // Vossel service is part of the build. `operations->vossel` is its
  // operation bodies' side.
  std::shared_ptr<VosselCommandSide> vossel = std::make_shared<VosselCommandSide>();
  // The fetch records of the repositories, per project and repository id.
  std::shared_ptr<operations::FetchStatusStore> fetch_status = std::make_shared<operations::FetchStatusStore>();
  // Whether the metadata provider makes thumbnails for an extension (without
  // its dot); null until the preview services are open (file histories then
  // report none).
  std::function<bool(std::string_view extension)> makes_thumbnails;
  std::shared_ptr<FileHistoryFlights> file_history_flights = std::make_shared<FileHistoryFlights>();
};


using dispatch::CommandArgs;
using dispatch::CommandResult;
using operations::RepoHandle;

inline constexpr std::string_view kVosselOnlyText = "this operation is Vossel-only";
inline constexpr std::string_view kGitOnlyText = "operation not yet supported on Vossel projects";

// The error reply of a text.
std::unexpected<nlohmann::json> reply_error(std::string text);
// `command_error_to_ipc_error`: a `VcsError` as the JSON text of its
// `message`, `category`, `metadata` and `retriable`; a text as it is.
std::unexpected<nlohmann::json> reply_ipc_error(const operations::CommandError& error);
// The plain display text of an error (a `VcsError`'s, or the text) as the reply.
std::unexpected<nlohmann::json> reply_plain_error(const operations::CommandError& error);
// The plain display text of a `VcsError` as the reply.
std::unexpected<nlohmann::json> reply_display_error(const tw2::vcs::VcsError& error);

// `with_command_log` under the name the VCS commands use.
CommandResult with_vcs_command_log(std::string_view command, const std::function<CommandResult()>& work);

// The repository of an open project: "project {} is not open", "Vossel
// projects have no submodules.", "{} is not downloaded", "Invalid repository
// id: {}" as command errors.
std::expected<RepoHandle, operations::CommandError> resolve_project_repo(const VcsCommandEnv& env,
                                                                         const std::string& project_id,
                                                                         const std::optional<std::string>& repo);

// The repository holding a project-relative path, and the path inside it.
// "Invalid project path: {}" for a path starting with '/', holding a ".."
// part or a part starting with '.' that is "." itself; a Vossel project's
// paths resolve to its root.
std::expected<std::pair<RepoHandle, std::string>, operations::CommandError> resolve_repo_for_path(
    const VcsCommandEnv& env, const std::string& project_id, const std::string& path);

// The handle's Git service, or `kGitOnlyText` for a Vossel project.
std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> require_git(const RepoHandle& handle);

// The Vossel side's operation bodies, or `vossel_unavailable_text`.
std::expected<std::shared_ptr<operations::VosselOperations>, std::string> require_vossel(const VcsCommandEnv& env);

// A scoped operation record of the handle's repository: the title prefixed
// "{last part of repo}: " for a nested repository; exclusive (one working copy takes one
// exclusive operation, Git and Vossel alike);
// not cancelable (callers whose work stops on a cancel say so); the calling
// window's label attached when given.
OperationRecord scoped_record(const RepoHandle& handle, std::string kind, std::string icon, std::string title,
                              const std::optional<std::string>& window);

// Runs `body` as the operation of `record` ("op:started", progress relayed
// from a 64-update channel, "op:finished" or "op:failed"); the body's value
// or the reply error (a refused start is its text, without "op:failed").
std::expected<nlohmann::ordered_json, std::string> run_operation(const VcsCommandEnv& env, OperationRecord record,
                                                         const operations::OperationBody& body);

// Sends one progress text to the operation's channel without waiting; a
// full or missing channel drops it.
void try_send_progress_text(OperationContext& context, std::string text);

// Queues one analytics event (never changes the outcome).
void record_event(const VcsCommandEnv& env, const vcs_analytics::VcsAnalyticsEvent& event);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The path with the repository id and "/" in front; "" leaves it unchanged.
std::string join_with_slash(std::string_view first, std::string_view second);
// `relative_to_nested_repo`: the path inside the repository `repo_id`;
// "{path} is not inside {last part of repo_id}" otherwise.
std::expected<std::string, std::string> relative_to_repo(const std::string& repo_id, const std::string& path);

// Reads a commit selection argument into the operation bodies' form.
dispatch::ArgResult<operations::CommitSelection> read_selection(const CommandArgs& args, std::string_view key);
// A selection that may carry the changes list's filter ("filter" beside the
// selection's keys), which an "all" selection keeps.
operations::CommitSelection selection_of(const dispatch::HighlightSelection& highlight);
dispatch::ArgResult<operations::CommitSelection> read_filtered_selection(const CommandArgs& args, std::string_view key);

}  // namespace tw2::commands::vcs
