#include "tw2/operations/create_branch_operation.hpp"

#include "tw2/git/branch_ops.hpp"
#include "tw2/git/branches.hpp"
#include "tw2/git/push.hpp"
#include "tw2/git_service/actions/switch_branch.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/projects/flows/branch_rules.hpp"

namespace tw2::operations {

using git_service::SliceKind;
using nlohmann::ordered_json;

std::expected<CreateBranchOutcome, vcs::VcsError> create_branch_action(
    git_service::GitRepoService& service, const std::string& name, const std::optional<std::string>& start_point,
    bool switch_to, bool publish, bool /*keep_locks*/, bool /*part_of_base*/, OperationContext& context) {
  auto normalised = projects::hyphenate_whitespace_runs(name);
  if (!normalised) return std::unexpected(vcs::VcsError::internal(normalised.error()));
  if (start_point)
    if (auto valid = projects::validate_ref_name_field(*start_point, projects::kStartPointLabel); !valid)
      return std::unexpected(vcs::VcsError::internal(valid.error()));
  // Cancelled before anything exists: create nothing rather than leave a
  // branch behind an operation that reports its cancellation.
  if (context.token.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  if (auto created = git::create_branch(service.provider(), service.root(), *normalised, start_point); !created)
    return std::unexpected(std::move(created.error()));
  const auto relay = projects::flow_progress_relay(flow_context_of(context));
  CreateBranchOutcome out{*normalised, false, std::nullopt};
  if (switch_to) {
    // Like `git checkout -b`, the work in progress comes along: left out,
    // it would vanish into the stash list with nothing said.
    auto switched = git_service::switch_branch_action(service, relay, *normalised, true);
    if (!switched) {
      // A switch that did not happen (cancelled, refused) takes back the
      // branch it was for: it was made just now and holds nothing of its own.
      auto head = git::read_current_branch(service.provider(), service.root());
      if (head != *normalised) {
        git::GitCommand drop = git::new_git_command(service.provider(), service.root());
        drop.add_args({"branch", "-D", "--", *normalised});
        (void)git::run_git_command(std::move(drop), vcs::CancellationToken());
        (void)git_service::reload_state_after_head_change(service, {SliceKind::Branches});
      }
      return std::unexpected(std::move(switched.error()));
    }
    out.switched = true;
  } else {
    // The branch exists by now: a list that could not be read again must not
    // report the creation failed (a retry would then find the name taken).
    (void)git_service::reload_state_after_head_change(service, {SliceKind::Branches});
  }
  if (publish && !context.token.is_cancelled()) {
    git::PushRequest request;
    request.remote = "origin";
    request.branch = *normalised;
    request.set_upstream = true;
    auto pushed = git::git_push_with_upstream(service.provider(), service.root(), request, relay);
    out.publish = pushed ? std::expected<void, vcs::VcsError>() : std::unexpected(std::move(pushed.error()));
    (void)git_service::reload_state_after_head_change(service, {SliceKind::Branches, SliceKind::PullState});
  }
  return out;
}

void capture_branch_publish_telemetry(const OperationEnv& env, bool vossel,
                                      const std::optional<std::string>& publish_error,
                                      std::chrono::steady_clock::time_point started) {
  vcs_analytics::Outcome outcome;
  if (publish_error) outcome = vcs_analytics::Failure{*publish_error};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  telemetry::Properties properties = telemetry::Properties::object();
  properties["duration_bucket"] = std::string(vcs_analytics::duration_bucket_label(ms.count()));
  record_analytics(env, vcs_analytics::vcs_outcome_event(vossel, outcome, "git_changes_pushed", "vossel_changes_pushed",
                                                         std::move(properties), "push"));
}

namespace {
commands::OpenProject branch_scope_of(const RepoHandle& handle) {
  commands::OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

ordered_json create_branch_result(const std::string& name, bool switched, bool published,
                                  const std::optional<std::string>& error) {
  ordered_json out;
  out["name"] = name;
  out["switched"] = switched;
  out["published"] = published;
  out["publishError"] = error ? ordered_json(*error) : ordered_json(nullptr);
  return out;
}
}  // namespace

std::expected<ordered_json, std::string> create_branch(const OperationEnv& env, const CreateBranchArgs& args) {
  const auto started = std::chrono::steady_clock::now();
  auto name = projects::hyphenate_whitespace_runs(args.name);
  if (!name) return std::unexpected(name.error());
  if (args.start_point)
    if (auto valid = projects::validate_ref_name_field(*args.start_point, projects::kStartPointLabel); !valid)
      return std::unexpected(valid.error());
  auto handle = env.repos->resolve_project_repo(args.project_id, args.repo);
  if (!handle) return std::unexpected(command_error_to_ipc_error(handle.error()));
  const auto scope = branch_scope_of(*handle);
  if (auto free = ensure_no_running_operation(*env.registry, scope); !free)
    return std::unexpected(command_error_to_ipc_error(free.error()));
  std::vector<SliceKind> slices = args.checkout ? std::vector<SliceKind>{SliceKind::Changes, SliceKind::History,
                                                                        SliceKind::Tree, SliceKind::PullState,
                                                                        SliceKind::Branches}
                                                : std::vector<SliceKind>{SliceKind::Branches};
  const bool publish = args.publish.value_or(false);
  auto record = new_scoped_operation(scope, handle->repo_id, "checkout_branch", "gitBranch", "Create Branch");
  if (args.window) record = with_operation_detail(std::move(record), *args.window);
  auto publish_all = [&] {
    for (auto slice : slices) publish_state_slice(env, handle->project_id, handle->repo_id, slice);
  };

  if (handle->is_vossel()) {
    if (args.start_point) return std::unexpected(std::string("Vossel branch create does not support a start point"));
    auto ops = vossel_operations(env);
    if (!ops) return std::unexpected(ops.error());
    std::optional<std::string> publish_error;
    if (!args.checkout && !publish) {
      auto created = (*ops)->branch_create(*handle, *name, false, OperationContext{});
      if (!created) return std::unexpected(created.error().display());
    } else {
      auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                             -> std::expected<nlohmann::ordered_json, CommandError> {
        auto created = (*ops)->branch_create(*handle, *name, args.checkout, context);
        if (!created) return std::unexpected(CommandError(std::move(created.error())));
        if (publish)
          if (auto pushed = (*ops)->push(*handle, context, *name); !pushed)
            publish_error = command_error_to_ipc_error(CommandError(std::move(pushed.error())));
        return nlohmann::ordered_json(nullptr);
      });
      if (!result) return std::unexpected(result.error());
    }
    if (publish) {
      slices.push_back(SliceKind::History);
      slices.push_back(SliceKind::PullState);
      capture_branch_publish_telemetry(env, true, publish_error, started);
    }
    publish_all();
    return create_branch_result(*name, args.checkout, publish && !publish_error, publish_error);
  }

  const bool keep_locks = env.keep_locks ? env.keep_locks(handle->project_id) : false;
  record.cancelable = true;
  std::optional<CreateBranchOutcome> outcome;
  auto result = env.registry->run(std::move(record), [&](OperationContext& context)
                                                         -> std::expected<nlohmann::ordered_json, CommandError> {
    auto created = create_branch_action(*handle->git, *name, args.start_point, args.checkout, publish, keep_locks,
                                        args.part_of_base.value_or(false), context);
    if (!created) return std::unexpected(CommandError(std::move(created.error())));
    outcome = std::move(*created);
    return nlohmann::ordered_json(nullptr);
  });
  if (!result) return std::unexpected(result.error());
  std::optional<std::string> publish_error;
  if (outcome->publish && !*outcome->publish)
    publish_error = command_error_to_ipc_error(
        CommandError(prefix_unpushed_submodule_paths(handle->repo_id, outcome->publish->error())));
  if (outcome->publish) {
    slices.push_back(SliceKind::PullState);
    capture_branch_publish_telemetry(env, false, publish_error, started);
  }
  publish_all();
  if (args.checkout) env.repos->reconcile_submodules_after_write(*handle);
  return create_branch_result(outcome->name, outcome->switched, outcome->publish && *outcome->publish, publish_error);
}

}  // namespace tw2::operations
