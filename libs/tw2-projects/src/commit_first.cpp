/*
 * Commits selected paths of a repository as the first step of a larger operation and returns the
 * new commit's id. The step rescans the working copy, reads the changes back from the service's
 * state, resolves the selection against them and only then commits. That order matters, because a
 * selection resolved before the rescan could miss or invent changes.
 */
#include "tw2/projects/flows/commit_first.hpp"

#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/changes_refresh.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/projects/flows/history_actions.hpp"

namespace tw2::projects {

std::expected<void, vcs::VcsError> rescan_changes_state(git_service::GitRepoService& service,
                                                        const FlowContext& context) {
  // Taken before the status is read, so the ticket passed to the refresh dates from the start of
  // the scan and not from its end.
  const std::uint64_t ticket = service.state().changes.begin_load();
  auto status = git::get_status_single_flight(service.provider(), service.root(), context.token);
  if (!status) return std::unexpected(std::move(status.error()));
  git_service::refresh_changes(service, std::move(*status), ticket);
  return {};
}

std::expected<git_service::ChangesState, vcs::VcsError> get_or_load_changes_state(
    git_service::GitRepoService& service) {
  if (auto loaded = git_service::ensure_changes_state_loaded(service); !loaded)
    return std::unexpected(std::move(loaded.error()));
  auto changes = git_service::read_state_slice_clone(service);
  // Loading can succeed and the slice still be absent on reading; that is reported as an error,
  // not as an empty set of changes.
  if (!changes) return std::unexpected(vcs::VcsError::internal(std::string(kChangesUnavailableText)));
  return std::move(*changes);
}

std::expected<std::string, vcs::VcsError> commit_first_step(git_service::GitRepoService& service,
                                                            const std::vector<std::string>& paths,
                                                            std::string_view message, const FlowContext& context) {
  if (auto rescanned = rescan_changes_state(service, context); !rescanned)
    return std::unexpected(std::move(rescanned.error()));
  auto changes = get_or_load_changes_state(service);
  if (!changes) return std::unexpected(std::move(changes.error()));
  auto [to_commit, unused_a, unused_b] = resolve_flow_selection(*changes, SelectionPaths{paths}, true);
  if (to_commit.empty()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToCommit{}));

  git_service::CommitRequest request;
  const std::string_view trimmed = git::trim(message);
  // A message of only whitespace falls back to the default text.
  request.message = trimmed.empty() ? std::string(kCommitFirstDefaultMessage) : std::string(trimmed);
  request.paths = std::move(to_commit);
  request.progress = flow_progress_relay(context);
  auto committed = git_service::commit_changes_action(service, request);
  if (!committed) return std::unexpected(std::move(committed.error()));

  // A cancellation of the operation after the commit must not hide its id.
  auto head = git::run_git_capture_stdout(service.provider(), service.root(),
                                          {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"});
  const std::string& id = committed->commit_id;
  // The commit already exists, so a failed lookup is no error and the action's own id is returned.
  if (head) {
    const std::string full(git::trim(*head));
    // HEAD is used only to lengthen the id: "a1b2c3d" becomes the full text if HEAD starts with
    // it, but stays short if HEAD has moved on. The empty test is needed because every text starts
    // with "".
    if (!id.empty() && full.starts_with(id)) return full;
  }
  return id;
}

}  // namespace tw2::projects
