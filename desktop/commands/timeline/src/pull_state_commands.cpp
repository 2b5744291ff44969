// Where a repository stands: its pull state and the commits since a given one.

#include "command_support.hpp"
#include "tw2/command_helpers/command_helpers.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/timeline/changed_entries.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using support::fail;

namespace {

// Answers from the stored pull state when there is one and computes it on the first request;
// Vossel projects are asked through the seam each time. Both ways fill the same record, so the
// paths and the JSON are handled once at the end.
CommandResult get_pull_state(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  git::PullStateInfo info;
  if (repo->is_vossel()) {
    auto seam = support::vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    auto state = (*seam)->pull_state(*repo);
    if (!state) return fail(state.error());
    info = std::move(*state);
  } else {
    auto& service = *repo->git;
    auto stored = git_service::pull_state(service.state());
    if (!stored) {
      // A refresh that reads the status after this one stores the newer state.
      const std::uint64_t ticket = service.state().pull_state.begin_load();
      // By its name this read is shared between callers that ask at the same time; the
      // cancellation token is a fresh one that nothing here cancels.
      auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
      if (!status) return fail(status.error().display());
      auto computed = git_service::refresh_pull_state(service, *status, ticket);
      if (!computed) return fail(computed.error().display());
      // Read back from the state and not taken from the computed value, so that a newer state
      // stored in the meantime is the one that goes out.
      stored = git_service::pull_state(service.state());
      if (!stored) return fail("pull state unavailable after load");
    }
    info = std::move(*stored);
  }
  // Only a nested repository passes an id for the prefix; the project's own one passes none.
  command_helpers::prefix_record_paths(support::nested_repo_id(*repo), info);
  return pull_state_json(info);
}

CommandResult get_commits_since(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto since = dispatch::read_string(a, "since");
  if (!since) return std::unexpected(since.error());
  // Checked before the text becomes part of a Git range: "main", "HEAD~2" and anything starting
  // with a dash are refused here, with a message that names the input.
  if (!support::is_commit_id(*since)) return fail("not a commit id: " + *since);
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  // Comes after the resolution, so a project that is not open still gives an error and not an
  // empty list.
  if (repo->is_vossel()) return json::array();
  // A failed run is reported rather than read as "no commits since".
  auto ids = git::rev_list_set(repo->git->provider(), repo->git->root(), git::format_rev_range(*since, "HEAD"));
  if (!ids) return fail(ids.error().display());
  json out = json::array();
  for (const auto& c : *ids) out.push_back(c);
  return out;
}

}  // namespace

void install_pull_state_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  auto bind = [&](const char* name, CommandResult (*body)(const TimelineEnv&, const CommandArgs&)) {
    // The name is bound to a handler that shares ownership of the environment, so the dispatcher
    // may call it long after this function has returned.
    d.set_body(name, [env, body](const CommandArgs& a) { return body(*env, a); });
  };
  bind("get_pull_state", get_pull_state);
  bind("get_commits_since", get_commits_since);
}

}  // namespace tw2::commands::timeline
