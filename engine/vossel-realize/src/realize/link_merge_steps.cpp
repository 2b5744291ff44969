#include "vossel/realize/link_merge_steps.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/error_kind.hpp"

namespace vossel::realize {

using error_set::RealizeError;

asio::awaitable<RealizeResult<std::shared_ptr<const state::ChangeList>>> verify_link_changes_with_local_file_system(
    const state::Hash32& source, std::shared_ptr<const state::ChangeList> changes, LinkedWorkingCopy working_copy,
    bool apply_mode_only_changes) {
  if (changes->empty()) co_return changes;
  VOSSEL_LOG(base::kLogWarn, kLinkLogTarget,
             "Verifying " + std::to_string(changes->size()) + " link changes with local file system");
  auto settings = std::make_shared<LocalVerificationSettings>();
  settings->source = error_set::to_lower_hex(source.data(), source.size());
  settings->diff_mode = 2;
  settings->keep_local_edits = false;
  settings->check_without_record_refresh = false;

  auto context = std::make_shared<LocalVerificationContext>();
  context->changes = std::move(changes);
  context->operation = std::move(working_copy.operation);
  context->probe = std::move(working_copy.probe);
  context->key_form = working_copy.key_form;
  context->current = std::move(working_copy.current);
  context->open_link = std::move(working_copy.open_link);
  context->settings = std::move(settings);
  context->apply_mode_only_changes = apply_mode_only_changes;
  std::shared_ptr<const LocalVerificationContext> shared = std::move(context);
  auto verified = co_await verify_changes_with_local_file_system(std::move(shared));
  co_return error_set::add_context<RealizeError>(std::move(verified), "Failed verifying local file system");
}

void clear_verification_flags(MergeStep& step) {
  constexpr auto kMarks = static_cast<std::uint16_t>(state::change_flags::LocalMode | state::change_flags::HoldsContent);
  for (state::NodeChange& change : step.changes) change.flags &= static_cast<std::uint16_t>(~kMarks);
  for (MergeEntry& pair : step.conflicts) pair.local.flags &= static_cast<std::uint16_t>(~kMarks);
}

asio::awaitable<RealizeResult<MergeStep>> prepare_verified_merge(std::shared_ptr<const working_copy::FilesystemProvider> provider,
                                                                 MergeStepCalls calls) {
  auto computed = co_await calls.compute();
  if (!computed) co_return std::unexpected(std::move(computed).error());
  auto step = std::make_shared<MergeStep>(std::move(*computed));
  auto body = [step, verify = std::move(calls.verify)](
                  std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<RealizeResult<MergeStep>> {
    auto verified = co_await verify(std::move(operation), *step);
    if (!verified) co_return std::unexpected(std::move(verified).error());
    clear_verification_flags(*step);
    co_return std::move(*step);
  };
  co_return co_await working_copy::run_filesystem_operation(std::move(provider), std::move(body));
}

asio::awaitable<RealizeResult<void>> update_link_in_filesystem_operation(
    std::shared_ptr<const working_copy::FilesystemProvider> provider, LinkUpdateCalls calls) {
  auto synced = co_await calls.sync_target();
  if (!synced) co_return std::unexpected(std::move(synced).error());
  auto body = [synced = std::move(*synced), realize = std::move(calls.realize)](
                  std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<RealizeResult<void>> {
    co_return co_await realize(std::move(operation), synced);
  };
  co_return co_await working_copy::run_filesystem_operation(std::move(provider), std::move(body));
}

}  // namespace vossel::realize
