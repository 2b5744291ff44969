// Tags put on and taken off commits (mirrored on "origin"), and the two
// read-only questions about a commit: who made it, when and on which branch,
// and how far it lies below a branch's tip.

#include "commands_internal.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/tag_ops.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/projects/flows/flow_context.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;

namespace {

std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// A name or commit that git would read as an option.
bool option_like(std::string_view value) { return !value.empty() && value.front() == '-'; }

git::GitExpected<std::string> run_git_text(const git_service::GitRepoService& service,
                                           std::initializer_list<std::string_view> args) {
  auto command = git::new_git_command(service.provider(), service.root());
  command.add_args(args);
  command.lock_mode = git::GitLockMode::Unserialized;
  // Bytes, decoded lossily: an author or subject git could not re-encode
  // must not fail the answer.
  auto out = git::run_git_command_bytes(std::move(command), tw2::vcs::CancellationToken{});
  if (!out) return std::unexpected(std::move(out.error()));
  return git::utf8_lossy(out->stdout_bytes);
}

// --- tags --------------------------------------------------------------------

CommandResult tag_command(const VcsCommandEnv& env, const CommandArgs& a, bool create) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(name, dispatch::read_string(a, "name"));
  std::string commit;
  if (create) {
    TW2_VCS_ARG(c, dispatch::read_string(a, "commitId"));
    commit = std::move(*c);
  }
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  const auto window = calling_window(a);
  const std::string command_name = create ? "create_tag" : "delete_tag";
  return with_vcs_command_log(command_name, [&]() -> CommandResult {
    auto handle = resolve_project_repo(env, *project_id, *repo);
    if (!handle) return reply_ipc_error(handle.error());
    auto git = require_git(*handle);
    if (!git) return reply_error(git.error());
    // The name also reaches "push origin"; refuse option-like values before
    // anything runs.
    if (option_like(*name) || name->empty()) return reply_error("invalid tag name: " + *name);
    if (create && (option_like(commit) || commit.empty())) return reply_error("invalid commit: " + commit);
    auto record = scoped_record(*handle, command_name, "tag",
                                (create ? "Creating tag " : "Deleting tag ") + *name, window);
    record.cancelable = true;  // the push to origin stops on a cancel
    auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      auto& service = **git;
      if (git_service::state_not_ready(service))
        return std::unexpected(CommandError(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{})));
      {
        auto guard = git_service::acquire_action_guard(service);
        auto local = create ? git::create_local_tag(service.provider(), service.root(), *name, commit)
                            : git::delete_local_tag(service.provider(), service.root(), *name);
        if (!local) return std::unexpected(CommandError(std::move(local.error())));
      }
      // Only git's "no such remote" (exit code 2) keeps the tag change local: a
      // remote that cannot be read must not answer as if the tag were pushed.
      auto origin = git::read_origin_url(service.provider(), service.root());
      if (!origin) return std::unexpected(CommandError(std::move(origin.error())));
      if (*origin) {
        // The local step stands alone; only the push answers the operation's
        // cancel and reports its progress. No time limit, as for a branch
        // push: the tagged commit may take its objects (and LFS files) along,
        // and the cancel ends a push that hangs.
        auto pushed = git::push_tag_to_origin(
            service.provider(), service.root(), *name, !create, std::nullopt, context.token,
            projects::flow_progress_relay(operations::flow_context_of(context)).sender);
        if (!pushed) return std::unexpected(CommandError(std::move(pushed.error())));
      }
      auto reloaded = git_service::reload_state_after_head_change(service, {git_service::SliceKind::History});
      if (!reloaded) return std::unexpected(CommandError(std::move(reloaded.error())));
      return json(nullptr);
    });
    if (!result) return reply_error(result.error());
    return json(nullptr);
  });
}

// --- commit information ------------------------------------------------------

CommandResult get_commit_info(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(rev, dispatch::read_string(a, "rev"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  auto handle = resolve_project_repo(env, *project_id, *repo);
  if (!handle) return reply_plain_error(handle.error());
  if (handle->is_vossel()) {
    auto info = env.vossel->revision_info(*handle, *rev);
    if (!info) return reply_display_error(info.error());
    ordered_json r;
    r["sha"] = info->sha;
    r["author"] = info->author;
    r["date"] = info->date;
    r["message"] = info->message;
    r["branch"] = info->branch;
    return r;
  }
  const auto& service = *handle->git;
  auto resolved = run_git_text(service, {"rev-parse", "--verify", "--end-of-options", *rev});
  if (!resolved) return reply_display_error(resolved.error());
  const std::string sha = trimmed(*resolved);
  // One NUL-separated record: an empty subject or a subject with odd bytes
  // cannot shift the fields.
  auto log = run_git_text(service, {"log", "-1", "--format=%an%x00%aI%x00%s", "--end-of-options", sha, "--"});
  if (!log) return reply_display_error(log.error());
  std::string text = *log;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto first = text.find('\0');
  auto second = first == std::string::npos ? std::string::npos : text.find('\0', first + 1);
  if (second == std::string::npos) return reply_error("unexpected git log output for " + sha);
  ordered_json r;
  r["sha"] = sha;
  r["author"] = dispatch::lossy_text(text.substr(0, first));
  r["date"] = text.substr(first + 1, second - first - 1);
  r["message"] = dispatch::lossy_text(text.substr(second + 1));
  r["branch"] =
      dispatch::lossy_text(git::branch_name_for_rev(service.provider(), service.root(), sha, tw2::vcs::CancellationToken{}));
  return r;
}

// --- commit offset -----------------------------------------------------------

CommandResult get_commit_offset(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(commit, dispatch::read_string(a, "commitSha"));
  TW2_VCS_ARG(branch, dispatch::read_string(a, "branchRef"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  auto handle = resolve_project_repo(env, *project_id, *repo);
  if (!handle) return reply_plain_error(handle.error());
  auto git = require_git(*handle);
  if (!git) return reply_error(git.error());
  // After --end-of-options a range that starts with '-' is git's to refuse;
  // the closing "--" keeps a file named like the range from making it ambiguous.
  auto out = run_git_text(
      **git, {"rev-list", "--count", "--first-parent", "--end-of-options", *commit + ".." + *branch, "--"});
  if (!out) return reply_display_error(out.error());
  // git never pads the count, but a padded one is still the same count.
  auto n = git::parse_u32(trimmed(*out));
  return n ? json(*n) : json(nullptr);
}

}  // namespace

void install_tag_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "create_tag", env, [](const VcsCommandEnv& e, const CommandArgs& a) { return tag_command(e, a, true); });
  install(d, "delete_tag", env, [](const VcsCommandEnv& e, const CommandArgs& a) { return tag_command(e, a, false); });
}

void install_commit_info_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "get_commit_info", env, get_commit_info);
  install(d, "get_commit_offset", env, get_commit_offset);
}

}  // namespace tw2::commands::vcs
