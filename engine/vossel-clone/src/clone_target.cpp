#include "vossel/clone/clone_target.hpp"

#include <sys/resource.h>
#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "vossel/base/backoff.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/clone/clone_tree.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

namespace {

using working_copy::PathKind;

constexpr std::uint32_t kAlwaysDelivered = 5;

CloneError failure(std::string message, std::source_location loc = std::source_location::current()) {
  return CloneError::internal(std::move(message), loc);
}

std::string path_text(const state::PathValue& path) { return std::string(path::path_ref_as_str(path)); }

storage::Address stored_address(const state::NodeAddress& address) {
  storage::Address out;
  std::memcpy(out.hash.data(), address.data(), out.hash.size());
  std::memcpy(out.tail.data(), address.data() + out.hash.size(), out.tail.size());
  return out;
}

bool native_link_at(const working_copy::FilesystemOperation& operation, const state::PathValue& path) {
  if (operation.is_virtual()) return false;
  auto full = working_copy::add_context_path_join(path, operation.base_path());
  if (!full) return false;
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(*full, ec));
}

// Counts the task out of flight however it ends.
struct InFlight {
  std::shared_ptr<CloneProgress> progress;
  ~InFlight() {
    if (progress) progress->files_in_flight.fetch_sub(1, std::memory_order_relaxed);
  }
};

asio::awaitable<CloneResult<void>> set_executable(const CloneFileTask& task, const working_copy::PathMetadata& metadata) {
  auto set = co_await working_copy::provider_set_executable(task.operation, task.path, (task.node.mode & 1) != 0, metadata);
  if (!set) co_return std::unexpected(CloneError(std::move(set).error()));
  co_return CloneResult<void>{};
}

// Deletes what stands at the target, with back-off between attempts.
asio::awaitable<CloneResult<void>> force_delete(const CloneFileTask& task) {
  base::RetryState retry{2, 500, 0, 10, 0.5f};
  for (;;) {
    auto removed = co_await working_copy::provider_remove_tree(task.operation, task.path);
    if (removed) co_return CloneResult<void>{};
    VOSSEL_LOG(base::kLogInfo, kCloneLogTarget,
               "Unable to delete existing file " + path_text(task.path) + ": " + removed.error().display() +
                   " (attempt " + std::to_string(retry.attempt + 1) + ")");
    if (!co_await base::wait_retry_backoff(retry))
      co_return std::unexpected(failure("Failed to force delete existing file " + path_text(task.path)));
    // The clone's cancellation comes through the call's token, a caller's
    // through the coroutine (a wait it cut short reads as a finished one).
    // Either way no further attempt: what the last one left stays, and the
    // clone reports it cancelled rather than done.
    bool cancelled = repository::current_call_cancellation().is_cancelled();
    if (!cancelled) cancelled = base::was_cancelled(co_await asio::this_coro::cancellation_state);
    if (cancelled)
      co_return std::unexpected(failure(kCloneCancelledText).context("Failed to force delete existing file " +
                                                                     path_text(task.path)));
  }
}

asio::awaitable<CloneResult<void>> ensure_parent(const CloneFileTask& task) {
  const state::PathValue parent = path::vossel_path_value_parent(task.path);
  if (path::path_ref_as_str(parent).empty()) co_return CloneResult<void>{};
  const std::uint64_t key = parent_folder_key(path_text(parent));
  if (task.progress->parent_created(key)) co_return CloneResult<void>{};
  auto claim = co_await task.progress->claim_parent(key);
  if (!claim) co_return CloneResult<void>{};  // another task made it meanwhile
  auto created = co_await working_copy::provider_path_io_operation(task.operation, parent);
  if (!created) {
    // Another task may have made it meanwhile; a file in the way stays a failure.
    auto there = co_await working_copy::provider_path_metadata(task.operation, parent);
    if (!there || there->kind != PathKind::Directory)
      co_return std::unexpected(CloneError(std::move(created).error())
                                    .context("Failed to create directory " + path_text(parent) + " as parent of " +
                                             path_text(task.path)));
  }
  task.progress->add_created_parent(key);
  co_return CloneResult<void>{};
}

}  // namespace

asio::awaitable<bool> PermitSemaphore::acquire() {
  for (;;) {
    auto registration = freed_.register_waiter();
    {
      std::lock_guard guard(lock_);
      if (closed_) co_return false;
      if (free_ > 0) {
        --free_;
        co_return true;
      }
    }
    const bool woken = co_await freed_.wait(registration);
    if (!woken) co_return false;
  }
}

void PermitSemaphore::release() {
  {
    std::lock_guard guard(lock_);
    ++free_;
  }
  freed_.notify_waiters();
}

void PermitSemaphore::add_permits(std::size_t count) {
  if (count == 0) return;
  {
    std::lock_guard guard(lock_);
    free_ += count;
  }
  freed_.notify_waiters();
}

bool PermitSemaphore::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void PermitSemaphore::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  freed_.notify_waiters();
}

std::size_t PermitSemaphore::available() const {
  std::lock_guard guard(lock_);
  return free_;
}

std::size_t clone_file_task_limit() {
  constexpr std::size_t kMost = 10'000;
  constexpr std::size_t kReserved = 64;  // stores, sockets and logs of the engine itself
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  const auto open_files = static_cast<std::size_t>(limit.rlim_cur);
  if (open_files <= kReserved * 2) return 1 + open_files / 4;
  return std::min(kMost, open_files - kReserved);
}

bool CloneProgress::parent_created(std::uint64_t key) const {
  std::lock_guard guard(parents_lock);
  return created_parents.contains(key);
}

void CloneProgress::add_created_parent(std::uint64_t key) {
  std::lock_guard guard(parents_lock);
  created_parents.insert(key);
}

struct CloneProgress::ParentClaim::Gate {
  storage::WakeAllNotification settled;
};

void CloneProgress::ParentClaim::give_back() {
  if (!gate_) return;
  {
    std::lock_guard guard(owner_->parents_lock);
    auto found = owner_->parent_claims.find(key_);
    if (found != owner_->parent_claims.end() && found->second == gate_) owner_->parent_claims.erase(found);
  }
  std::exchange(gate_, nullptr)->settled.notify_waiters();
}

CloneProgress::ParentClaim& CloneProgress::ParentClaim::operator=(ParentClaim&& other) noexcept {
  if (this == &other) return *this;
  give_back();
  owner_ = other.owner_;
  key_ = other.key_;
  gate_ = std::move(other.gate_);
  return *this;
}

asio::awaitable<std::optional<CloneProgress::ParentClaim>> CloneProgress::claim_parent(std::uint64_t key) {
  for (;;) {
    std::shared_ptr<ParentClaim::Gate> held;
    storage::WakeAllNotification::Registration registration;
    {
      std::lock_guard guard(parents_lock);
      if (created_parents.contains(key)) co_return std::nullopt;
      auto found = parent_claims.find(key);
      if (found == parent_claims.end()) {
        ParentClaim claim;
        claim.owner_ = this;
        claim.key_ = key;
        claim.gate_ = std::make_shared<ParentClaim::Gate>();
        parent_claims.emplace(key, claim.gate_);
        co_return std::optional<ParentClaim>(std::move(claim));
      }
      held = found->second;
      // Registered under the lock: the holder gives the claim back under it
      // too, so its wake-up cannot pass unseen.
      registration = held->settled.register_waiter();
    }
    const bool woken = co_await held->settled.wait(registration);
    if (!woken) {
      // The wait itself ended: make the folder without the claim, as every
      // task did before claims.
      co_return std::optional<ParentClaim>(ParentClaim{});
    }
  }
}

std::uint64_t parent_folder_key(std::string_view path_text) { return XXH3_64bits(path_text.data(), path_text.size()); }

asio::awaitable<CloneResult<std::optional<std::uint64_t>>> check_clone_target_files(CloneFileTask task) {
  using Out = std::optional<std::uint64_t>;
  const InFlight in_flight{task.progress};
  auto context = storage::try_current_execution_context();
  const bool force = context && context->filter_bypass;
  const bool dry_run = context && context->dry_run;
  CloneProgress& progress = *task.progress;

  auto metadata = co_await working_copy::provider_path_metadata(task.operation, task.path);
  if (!metadata)
    co_return std::unexpected(CloneError(std::move(metadata).error()).context("Failed to read the target " + path_text(task.path)));
  // The provider does not follow a link and reports it as nothing; a link
  // in the way is something there all the same.
  bool absent = metadata->kind == PathKind::Absent && !native_link_at(*task.operation, task.path);
  if (!absent) {
    if (task.keep_existing) co_return Out();
    bool identical = false;
    if (metadata->kind == PathKind::File && task.probe) {
      // The clock is read before the content, for the record made below: a
      // save right after the read, within the tick of the time in
      // `metadata`, keeps that time, and only a probe time taken before the
      // read is sure to be later than it.
      co_await task.probe->probe_time->get(task.probe->records);
      state_data::FileProbeRequest request;
      request.disk_time = metadata->modified_ms;
      request.disk_size = metadata->size;
      request.node = task.node;
      request.path = task.path;
      request.same_as_reference = !force;
      auto verdict = co_await state_data::probe_path_and_refresh_store_records(*task.probe, request);
      identical = verdict && (*verdict == state_data::ProbeOutcome::AcceptedByTime ||
                              *verdict == state_data::ProbeOutcome::SameContent);
    }
    if (identical) {
      auto executable = co_await set_executable(task, *metadata);
      if (!executable) co_return std::unexpected(std::move(executable).error());
      progress.files_unchanged.fetch_add(1, std::memory_order_relaxed);
      progress.files_done.fetch_add(1, std::memory_order_relaxed);
      auto probe_time = co_await task.probe->probe_time->get(task.probe->records);
      if (!probe_time || metadata->modified_ms >= *probe_time) co_return Out();
      working_copy::queue_modified_time_record(task.operation->modified_time_records, task.key_form, task.path,
                                           metadata->modified_ms);
      co_return Out(metadata->modified_ms);
    }
    if (!force) {
      base::emit_vossel_log_message(kAlwaysDelivered, kCloneLogTarget,
                                    "File already exist in file system and not identical " + path_text(task.path));
      co_return std::unexpected(failure("File already exist in file system: " + path_text(task.path)));
    }
    if (!dry_run) {
      // The target's status was read through its folders: one that is a
      // link puts the target outside the working copy, and deleting it there
      // would lose a file that is no part of this clone.
      auto parent = co_await ensure_parent(task);
      if (!parent) co_return std::unexpected(std::move(parent).error());
      auto deleted = co_await force_delete(task);
      if (!deleted) co_return std::unexpected(std::move(deleted).error());
    }
    progress.files_replaced.fetch_add(1, std::memory_order_relaxed);
    absent = true;
  }

  if (dry_run) {
    progress.files_done.fetch_add(1, std::memory_order_relaxed);
    co_return Out();
  }
  auto parent = co_await ensure_parent(task);
  if (!parent) co_return std::unexpected(std::move(parent).error());
  const working_copy::StoredFile file{stored_address(task.node.address), task.node.size, (task.node.mode & 1) != 0};
  auto written = co_await working_copy::write_node_content_to_file(task.operation, task.key_form, task.store, task.path,
                                                               file, [](std::uint64_t) {});
  if (!written)
    co_return std::unexpected(CloneError(std::move(written).error()).context("Failed to write file " + path_text(task.path)));
  progress.bytes_written.fetch_add(written->size, std::memory_order_relaxed);
  progress.files_done.fetch_add(1, std::memory_order_relaxed);
  co_return Out(written->kind == PathKind::File ? written->modified_ms : 0);
}

}  // namespace vossel::clone
