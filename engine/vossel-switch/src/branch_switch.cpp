#include "vossel/switch/branch_switch.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/state.hpp"
#include "vossel/switch/layer_switch.hpp"
#include "vossel/sync/instance_notice.hpp"
#include "vossel/sync/realize_target.hpp"
#include "vossel/sync/sync.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_switch {
namespace {



RepositoryError refusal(std::string reason) {
  return RepositoryError::make(error_set::InvalidArguments{std::move(reason)});
}

// Staging marks every ancestor of a staged node, so the root's
// children tell whether the staged state holds a change.
asio::awaitable<SwitchResult<void>> refuse_over_staged_changes(const repository::Repository& repository) {
  auto staged = co_await repository::load_staged_anchor(repository);
  if (!staged || !*staged || is_none(**staged)) co_return SwitchResult<void>{};
  auto state = co_await state::open_state_header(*repository.access, **staged);
  if (!state)
    co_return std::unexpected(RepositoryError(std::move(state).error()).context("Failed to deserialize staged state"));
  auto any = co_await state::any_child_matches(**state, *repository.access, state::ROOT_NODE, [](const state::Node& node) {
    return (node.flags & state::node_flags::Staged) == state::node_flags::Staged;
  });
  if (!any) co_return std::unexpected(RepositoryError(std::move(any).error()).context("Failed to check staged nodes"));
  if (*any) co_return std::unexpected(refusal("Unable to switch branch when there is a staged state"));
  co_return SwitchResult<void>{};
}

// A name that now belongs to another branch is only reported.
asio::awaitable<void> check_name_mapping(const branch::RepositoryHandle& handle, const std::string& name,
                                         const BranchId& branch) {
  auto mapped = co_await branch::lookup_branch_name(handle, name);
  if (!mapped) {
    log_info(branch::kBranchLogTarget, "Failed to look up the name " + name + " of branch " +
                                           branch::branch_hex(branch) + ": " + mapped.error().display());
  } else if (*mapped != branch) {
    log_info(branch::kBranchLogTarget, "Branch name " + name + " maps to " + branch::branch_hex(*mapped) + ", not " +
                                           branch::branch_hex(branch));
  }
}

// A bare switch leaves the working copy alone, so the staged state is
// carried onto the target here, from the working copy as it stands. Reset
// or not, the staged changes are kept: a bare switch discards nothing.
asio::awaitable<SwitchResult<void>> rebase_staged_onto(const repository::Repository& repository, const Hash32& target) {
  auto started = co_await working_copy::start_filesystem_operation(repository.provider());
  if (!started)
    co_return std::unexpected(RepositoryError(std::move(started).error()).context(working_copy::kStartOperationContext));
  std::shared_ptr<working_copy::FilesystemOperation> operation = std::move(*started);
  auto rebased = co_await sync::rebase_staged_after_target(repository, operation, target, /*reset=*/false);
  auto finished = co_await working_copy::finish_filesystem_operation(std::move(operation));
  if (!rebased)
    co_return std::unexpected(RepositoryError(std::move(rebased).error()).context("Failed to rebase staged anchor"));
  if (!finished)
    co_return std::unexpected(RepositoryError(std::move(finished).error()).context(working_copy::kFinishOperationContext));
  co_return SwitchResult<void>{};
}

}  // namespace

asio::awaitable<SwitchResult<void>> switch_branch(const repository::Repository& repository,
                                                  const sync::SyncServices& services,
                                                  const sync::VosselBranchSwitchArgs& args) {
  const SwitchSettings settings = SwitchSettings::current();
  const bool reset = args.reset != 0;
  const bool bare = args.bare != 0;
  if (reset && !bare && repository.provider().holds_whole_revisions())
    co_return std::unexpected(refusal("Unable to reset local changes in a branch switch on a provider that holds "
                                      "whole revisions"));

  // Texts arrive as raw bytes from the caller; names and specifiers are text.
  const std::string text = error_set::decode_utf8_lossy(args.branch.value_or(std::string()));
  const bool named_by_id = branch::parse_branch_id_text(text).has_value();
  const branch::RepositoryHandle handle = sync::branch_handle_of(repository, services.connect);
  auto head = co_await branch::load_branch_head_and_metadata(handle, text);
  if (!head) co_return std::unexpected(RepositoryError(std::move(head).error()).context("Invalid branch"));
  const BranchId id = head->id;
  if (!services.branch_metadata)
    co_return std::unexpected(RepositoryError::internal("no branch metadata is wired for the switch").context("Invalid branch"));
  auto metadata = co_await services.branch_metadata(handle, id);
  if (!metadata) co_return std::unexpected(RepositoryError(std::move(metadata).error()).context("Invalid branch"));
  // A branch the server alone knows may have no metadata of its own there;
  // found by its name, that name is its name. Without any, the branch would
  // be registered, matched by its layers and reported nameless.
  if (metadata->name_failure) {
    if (named_by_id)
      co_return std::unexpected(RepositoryError(std::move(*metadata->name_failure)).context("Invalid branch"));
    metadata->name = text;
  }

  SwitchTargetRequest target_request;
  target_request.branch = id;
  target_request.name = metadata->name;
  if (!metadata->parent_revisions.empty()) target_request.branch_point = metadata->parent_revisions.front();
  if (args.revision && !args.revision->empty()) target_request.revision = error_set::decode_utf8_lossy(*args.revision);
  target_request.settings = settings;
  auto outcome = co_await switch_repository_branch(repository, services, target_request);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());

  if (!settings.force && !reset) {
    auto staged = co_await refuse_over_staged_changes(repository);
    if (!staged) co_return staged;
  }
  if (named_by_id && !settings.dry_run) co_await check_name_mapping(handle, metadata->name, id);

  if (!bare) {
    // The layers follow in a step of their own below, which first gives each
    // layer repository the branch: matched now, a layer would have none.
    sync::SyncServices main_only = services;
    main_only.layer_revisions = {};
    // The switch tells the other instances on the branch itself, bare or
    // not; the sync's own notice would send the event a second time.
    main_only.instances = {};
    auto synced = co_await sync::sync_to_revision(sync::branch_switch_sync_request(outcome->target, args, settings.force),
                                                  repository, main_only);
    if (!synced)
      co_return std::unexpected(
          RepositoryError(std::move(synced).error()).context("Failed to synchronize state during branch switch"));
  }

  if (!settings.dry_run) {
    Hash32 previous{};
    if (auto latest = co_await find::load_branch_head(handle, id); latest) previous = *latest;
    // Stored also when the latest stays: following the server's line clears
    // what the branch's status recorded as not yet on the server.
    auto stored = co_await branch::store_branch_latest(handle, id, previous, outcome->new_local_latest,
                                                       /*zero_status=*/outcome->remote_sync == 1);
    if (!stored)
      co_return std::unexpected(
          RepositoryError(std::move(stored).error()).context("Failed to store the new latest revision for branch"));
    co_await sync::notify_instances_on_branch(repository, id, services.instances);
    if (auto stored = co_await repository::store_current_anchor_branch(repository, id); !stored)
      co_return std::unexpected(RepositoryError(std::move(stored).error()).context("Failed to serialize repository anchor"));
    if (auto stored = co_await repository::store_current_anchor(repository, outcome->target); !stored)
      co_return std::unexpected(RepositoryError(std::move(stored).error()).context("Failed to serialize repository anchor"));
    if (settings.force) {
      (void)co_await repository::store_staged_anchor_call(repository);
    } else if (bare) {
      auto rebased = co_await rebase_staged_onto(repository, outcome->target);
      if (!rebased) co_return rebased;
    }
    if (outcome->remote_sync == 1) co_await branch::store_branch_last_sync(handle, id, outcome->new_local_latest);
    if (!bare) {
      // Named: g++ 12 destroys a temporary of a co_await expression twice.
      const LayerSwitchRequest layer_request{id, metadata->name, outcome->target, reset};
      auto layers = co_await switch_layer_branch(repository, handle, layer_request);
      if (!layers) co_return layers;
    }
  }
  send_switch_event(kBranchSwitchedEvent, id, metadata->name, *outcome);
  co_return SwitchResult<void>{};
}

asio::awaitable<repository::CallOutcome> switch_branch_call(sync::VosselBranchSwitchArgs args,
                                                            std::filesystem::path repository_path,
                                                            sync::SyncServices services) {
  std::string args_debug = sync::debug_form(args);
  repository::CallBody body = [args = std::move(args), services = std::move(services)](
                                  repository::SharedRepository repository) -> asio::awaitable<repository::CallOutcome> {
    co_return repository::outcome_of(co_await switch_branch(*repository, services, args));
  };
  co_return co_await repository::run_repository_call("vossel::branch::switch", std::move(repository_path),
                                                      repository::CallForm::Writing, std::move(args_debug),
                                                      std::move(body));
}

}  // namespace vossel::branch_switch
