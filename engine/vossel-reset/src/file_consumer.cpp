#include "vossel/reset/file_consumer.hpp"

#include <algorithm>
#include <cstring>

#include "reset_support.hpp"
#include "vossel/reset/purge.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/state/task_group.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

namespace {

storage::Address stored_address(const state::NodeAddress& address) {
  storage::Address out;
  std::memcpy(out.hash.data(), address.data(), out.hash.size());
  std::memcpy(out.tail.data(), address.data() + out.hash.size(), out.tail.size());
  return out;
}

// Whether the file at the item's path holds the node's content.
asio::awaitable<ResetResult<bool>> file_unchanged(const FileWorkItem& item, const working_copy::PathMetadata& disk) {
  auto& probe = item.repository->probe;
  if (!probe) co_return false;
  state_data::FileProbeRequest request;
  request.disk_time = disk.modified_ms;
  request.disk_size = disk.size;
  request.node = item.node;
  request.path = item.path;
  // A recorded time speaks for the current revision's content only.
  request.same_as_reference = item.trust_recorded_time;
  auto outcome = co_await state_data::probe_path_and_refresh_store_records(*probe, request);
  if (!outcome)
    co_return std::unexpected(
        error_set::FileResetError(std::move(outcome).error()).context("Failed to check whether file changed"));
  co_return state_data::probe_outcome_unchanged(*outcome);
}

// A scan counts another execute bit as a change as well, so such a file is
// written again with the node's mode.
bool execute_bit_matches(const working_copy::PathMetadata& disk, const state::Node& node) {
  if (disk.executable == working_copy::Executable::Undetermined) return true;
  return (disk.executable == working_copy::Executable::Yes) == ((node.mode & 1) != 0);
}

}  // namespace

std::uint32_t wanted_file_permits(std::size_t queued) {
  const std::size_t wanted = std::size_t{kInitialFilePermits} + 1 + queued;
  return static_cast<std::uint32_t>(std::min<std::size_t>(wanted, kMaxFilePermits));
}

asio::awaitable<ResetResult<void>> reset_file_task(FileWorkItem item, write::detail::PermitPool::Permit permit,
                                                   std::shared_ptr<ResetContext> context,
                                                   std::shared_ptr<working_copy::FilesystemOperation> provider) {
  context->file_tasks_running.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    ResetContext& context;
    ~Leave() { context.file_tasks_running.fetch_sub(1, std::memory_order_relaxed); }
  } leave{*context};
  (void)permit;  // held until the task ends

  auto metadata = co_await working_copy::provider_path_metadata(provider, item.path);
  if (!filter_bypassed() && metadata && metadata->kind == working_copy::PathKind::File &&
      execute_bit_matches(*metadata, item.node)) {
    auto unchanged = co_await file_unchanged(item, *metadata);
    if (!unchanged) co_return std::unexpected(std::move(unchanged).error());
    if (*unchanged) {
      auto& access = *item.repository->access;
      auto block = co_await state::get_state_node_block_with_names(*item.target, access, state::block_index_of(item.id));
      if (!block)
        co_return std::unexpected(
            error_set::FileResetError(std::move(block).error()).context("Failed deserializing state node block"));
      auto name = state::lookup_node_name_in_block(**block, state::slot_of(item.id));
      if (!name)
        co_return std::unexpected(error_set::FileResetError(std::move(name).error()).context("Failed to get node name"));
      if (*name == item.name) co_return ResetResult<void>{};
      // Same content under another spelling: only the name goes back.
      const auto renamed = path::new_shared_path_pair(
          path::vossel_path_join_child(path::vossel_path_value_parent(item.path), *name));
      context->files_reset.fetch_add(1, std::memory_order_relaxed);
      emit_reset_path_event(3, renamed, &item.path);
      auto moved = co_await working_copy::provider_rename_path(provider, item.path, renamed);
      if (!moved)
        co_return std::unexpected(error_set::FileResetError(std::move(moved).error()).context("Failed renaming file"));
      co_return ResetResult<void>{};
    }
  }

  if (metadata && metadata->kind == working_copy::PathKind::Directory) {
    auto removed = co_await remove_working_path(provider, *context, item.path, true, false);
    if (!removed) co_return removed;
  }
  context->files_reset.fetch_add(1, std::memory_order_relaxed);
  emit_reset_path_event(0, item.path);
  working_copy::StoredFile file{stored_address(item.node.address), item.node.size, (item.node.mode & 1) != 0};
  auto written = co_await working_copy::write_node_content_to_file(provider, item.repository->key_form,
                                                               item.repository->access->read_context(), item.path,
                                                               file, [](std::uint64_t) {});
  if (!written)
    co_return std::unexpected(
        error_set::FileResetError(std::move(written).error()).context("Unable to restore path to selected state"));
  co_return ResetResult<void>{};
}

asio::awaitable<ResetResult<void>> reset_file_consumer(storage::ChannelReceiver<FileWorkItem> receiver,
                                                       std::shared_ptr<ResetContext> context,
                                                       std::shared_ptr<working_copy::FilesystemOperation> provider) {
  state::TaskGroup<ResetResult<void>> tasks(co_await asio::this_coro::executor);
  std::optional<error_set::FileResetError> first_error;
  const auto take = [&](std::optional<ResetResult<void>> outcome) {
    keep_first_failure(first_error, std::move(outcome), "File task failed");
  };
  std::uint32_t limit = kInitialFilePermits;
  while (!first_error) {
    auto item = co_await receiver.receive();
    if (!item) break;
    const std::uint32_t wanted = wanted_file_permits(receiver.queued());
    if (wanted > limit) {
      context->file_inflight.add_permits(wanted - limit);
      limit = wanted;
      context->file_permit_limit.store(limit, std::memory_order_relaxed);
    }
    auto permit = co_await context->file_inflight.acquire();
    if (!permit.held()) {
      first_error = error_set::FileResetError::internal("file_inflight semaphore closed unexpectedly");
      break;
    }
    tasks.spawn(reset_file_task(std::move(*item), std::move(permit), context, provider));
    while (auto done = tasks.try_next()) take(std::move(*done));
  }
  while (auto done = co_await tasks.next()) take(std::move(*done));
  receiver.close_and_discard();
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return ResetResult<void>{};
}

}  // namespace vossel::reset
