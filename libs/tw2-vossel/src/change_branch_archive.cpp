/*
 * Archives a branch on the server and in the local store, and builds the argument lists for
 * deleting git branches. When the server is known to be out of reach, or the first call fails for
 * lack of a connection, the archive is made or confirmed locally and counts as a success, with the
 * server's failure handed back in the outcome. The git helpers run nothing: they check the name
 * and return the arguments.
 */
#include "tw2/vossel/change_branch_archive.hpp"

#include <algorithm>

#include "change_support.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/branch.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;

namespace {

// Runs one archive call, on the local store alone if `local` is set, and logs the two forms under
// different names. The engine call comes in as a parameter, so the fallback logic can be run with
// another callable than client_branch_archive_call.
std::expected<void, vcs::VcsError> run_archive_call(const std::filesystem::path& root, const std::string& identity,
                                                    const std::string& branch, bool local,
                                                    const LogScope& log_scope, const BranchArchiveCall& archive) {
  client::VosselGlobals globals = change_globals(root, identity);
  if (local) globals.local = 1;
  client::branch::VosselBranchArchiveArgs args;
  args.branch = branch;
  auto events = run_change_engine_call(local ? "branch-archive-local" : "branch-archive", log_scope,
                                       [&](client::VosselEventCallback callback) {
                                         return archive(globals, args, std::move(callback));
                                       });
  auto finished = finish_working_copy_op(root, std::move(events));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

std::expected<void, vcs::VcsError> refuse_option_like_branch_name(std::string_view name) {
  // A name such as "-D" could be read by git as an option instead of a branch. An empty name is
  // refused by the same check, which also keeps front() from being called on an empty view.
  if (name.empty() || name.front() == '-') {
    return std::unexpected(vcs::VcsError::internal("branch name must not begin with '-': " + std::string(name)));
  }
  return {};
}

// Why the server cannot take the archive before it is asked: the machine is
// offline or the project's server is marked unreachable. A call made then
// runs local-only and succeeds, while the server's branch stays.
std::optional<vcs::VcsError> known_server_failure(const std::filesystem::path& root) {
  const auto url = configured_remote_url(root);
  // Without a remote there is no server to miss, so this is no known failure even when the machine
  // is offline. The ordinary call is then made, and a status 111 from it leads to the local
  // fallback.
  if (!url) return std::nullopt;
  if (is_machine_offline()) return network_failure_error("No network connection");
  if (is_remote_marked_unreachable(*url)) return server_unreachable_error(*url);
  return std::nullopt;
}

// Whether the local store lists `branch` (by name or identifier); a failed
// listing counts as not listed.
bool listed_locally(const VosselServiceHooks& service, const std::string& branch, const LogScope& log_scope) {
  auto listed = provider_list_branches(service, log_scope);
  if (!listed) return false;
  return std::any_of(listed->begin(), listed->end(),
                     [&](const BranchEntry& row) { return row.name == branch || row.id == branch; });
}

void warn_archive_fallback(const vcs::VcsError& error) {
  logging::log(logging::Level::Warn, "app",
               "vossel branch archive could not reach the server; confirming the local archive",
               {{"error", error.display()}});
}

}  // namespace

client::VosselCall client_branch_archive_call(client::VosselGlobals globals, client::branch::VosselBranchArchiveArgs args,
                                              client::VosselEventCallback callback) {
  return client::branch::archive(std::move(globals), std::move(args), std::move(callback));
}

// The statuses for a lost connection, no connection and no configured remote. Others, such as 17
// for missing rights, are answers that a local archive must not cover up.
bool is_branch_archive_fallback_status(std::int32_t status) { return status == 28 || status == 29 || status == 111; }

// Success means that the branch is archived locally at least. A caller has to look at
// `remote_error` to learn whether the server took the archive too.
std::expected<BranchArchiveOutcome, vcs::VcsError> backend_branch_archive(VosselServiceHooks& service,
                                                                          const std::string& branch,
                                                                          const LogScope& log_scope,
                                                                          const BranchArchiveCall& archive) {
  const std::filesystem::path root = service.repository_root();
  const std::string identity = service.engine_identity();
  BranchArchiveOutcome outcome;
  if (auto known = known_server_failure(root)) {
    warn_archive_fallback(*known);
    // With the failure known beforehand only the local call is made. If that fails as well, its
    // error is returned and not the server's.
    if (auto local = run_archive_call(root, identity, branch, true, log_scope, archive); !local) {
      return std::unexpected(std::move(local.error()));
    }
    outcome.remote_error = std::move(*known);
  } else {
    // Read before the first call, which may archive the branch here.
    const bool was_local = listed_locally(service, branch, log_scope);
    if (auto archived = run_archive_call(root, identity, branch, false, log_scope, archive); !archived) {
      const auto* failed = archived.error().get_if<vcs::vcs_errors::CommandFailed>();
      // An error that is not a CommandFailed, such as a cancellation, has no engine status and is
      // returned without a second attempt.
      if (failed == nullptr || !is_branch_archive_fallback_status(failed->exit_code)) {
        return std::unexpected(std::move(archived.error()));
      }
      warn_archive_fallback(archived.error());
      if (auto local = run_archive_call(root, identity, branch, true, log_scope, archive); !local) {
        // The engine archives here before it asks the server, so a local
        // branch the confirmation no longer finds was archived by the first
        // call; a branch only the server has was archived nowhere.
        const auto* gone = local.error().get_if<vcs::vcs_errors::CommandFailed>();
        // Not found is accepted only for a branch that was listed before the first call. If the
        // listing failed or did not have the branch, the same status is returned as an error,
        // since nothing shows that it was archived.
        if (!was_local || gone == nullptr || gone->exit_code != kBranchNotFoundStatus) {
          return std::unexpected(std::move(local.error()));
        }
      }
      outcome.remote_error = std::move(archived.error());
    }
  }
  // The branch list is loaded afresh before it is published; if loading fails, nothing is
  // published.
  if (auto reloaded = load_branches(service, log_scope); !reloaded) return std::unexpected(std::move(reloaded.error()));
  service.publish_state_slices({StateSlice::Branches});
  return outcome;
}

std::string branch_deletion_error_text(const vcs::VcsError& error) { return error.user_message(); }

std::expected<std::vector<std::string>, vcs::VcsError> git_local_branch_deletion_args(std::string_view name,
                                                                                     bool force) {
  if (auto refused = refuse_option_like_branch_name(name); !refused) return std::unexpected(refused.error());
  // For "topic" without force this gives branch -d -- topic. Git's -d refuses a branch that is not
  // fully merged, while -D deletes it regardless. The "--" ends the options, so the name after it
  // is not taken for one.
  return std::vector<std::string>{"branch", force ? "-D" : "-d", "--", std::string(name)};
}

std::expected<std::vector<std::string>, vcs::VcsError> git_remote_branch_deletion_args(std::string_view name) {
  if (auto refused = refuse_option_like_branch_name(name); !refused) return std::unexpected(refused.error());
  // The remote's name is fixed, so a branch on a remote not called origin is not reached. The name
  // must come without the remote: "topic", not "origin/topic".
  return std::vector<std::string>{"push", "origin", "--delete", "--", std::string(name)};
}

}  // namespace tw2::vossel
