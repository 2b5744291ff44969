#include "vossel/reset/purge.hpp"

#include <xxhash.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "reset_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/path/name_key.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/reserved_names.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/working_copy/fs/working_files.hpp"
#include "vossel/state/state_errors.hpp"
#include "vossel/state/task_group.hpp"

#include "vossel/io/io_driver.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::reset {

namespace {

enum class Occupant : std::uint8_t { None, Directory, Other };

// What is at `path` itself, a symbolic link never followed: the provider's
// metadata tells a link apart from nothing, so the reset would keep it and
// write through it. None for an absent path or a failed look.
asio::awaitable<Occupant> occupant_at(const std::shared_ptr<working_copy::FilesystemOperation>& provider,
                                      const path::VosselPath& path) {
  if (provider->is_virtual()) co_return Occupant::None;
  auto joined = working_copy::add_context_path_join(path, provider->base_path());
  if (!joined) co_return Occupant::None;
  auto status = co_await io::io_driver_symlink_stat(io::default_io_driver(), std::move(*joined));
  if (!status) co_return Occupant::None;
  if (status->kind == io::FileKind::Directory) co_return Occupant::Directory;
  co_return Occupant::Other;
}

ResetResult<void> removal_result(working_copy::ProviderResult<void> removed, std::string_view context) {
  if (removed) return {};
  return std::unexpected(error_set::FileResetError(std::move(removed).error()).context(context));
}

// A directory that holds its own engine folder is another repository.
asio::awaitable<bool> holds_nested_repository(const std::shared_ptr<working_copy::FilesystemOperation>& provider,
                                              const path::VosselPath& directory) {
  auto inner = co_await working_copy::provider_path_metadata(
      provider, path::new_shared_path_pair(path::vossel_path_join_child(directory, ".vossel")));
  co_return inner && inner->kind == working_copy::PathKind::Directory;
}

// Whether another repository lies anywhere below `directory`: removing the
// folder whole would take that repository, its own engine folder included,
// with it. Links are not followed; an unreadable folder counts as holding one,
// so the purge goes in and spares what it cannot judge.
asio::awaitable<bool> holds_nested_repository_below(const std::shared_ptr<working_copy::FilesystemOperation>& provider,
                                                    const path::VosselPath& directory) {
  if (provider->is_virtual()) co_return false;
  auto joined = working_copy::add_context_path_join(directory, provider->base_path());
  if (!joined) co_return true;
  std::move_only_function<bool()> walk = [root = std::move(*joined)] {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return true;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return true;
      if (it->is_directory(ec) && !it->is_symlink(ec) && path::names_reserved_folder(it->path().filename().native()))
        return true;
    }
    return static_cast<bool>(ec);
  };
  const base::RuntimeHandle runtime = base::current_or_main_runtime_handle();
  auto found = co_await runtime.spawn_blocking<bool>(std::move(walk));
  co_return !found || *found;
}

}  // namespace

void sort_keep_entries(std::vector<KeepEntry>& entries) {
  sort_small_or_merge(entries, [](const KeepEntry& a, const KeepEntry& b) { return a.name_hash < b.name_hash; });
}

std::uint64_t exact_name_hash(std::string_view name) { return XXH3_64bits(name.data(), name.size()); }

bool is_engine_folder_entry(std::string_view name) { return path::names_reserved_folder(name); }

asio::awaitable<ResetResult<void>> remove_working_path(std::shared_ptr<working_copy::FilesystemOperation> provider,
                                                       ResetContext& context, path::VosselPath path,
                                                       bool is_directory, bool use_entry_removal) {
  (is_directory ? context.directories_deleted : context.files_deleted).fetch_add(1, std::memory_order_relaxed);
  emit_reset_path_event(2, path);
  // A path removal spares engine folders nested below: a removed directory
  // may hold another repository.
  working_copy::ProviderResult<void> removed;
  if (use_entry_removal) {
    removed = co_await working_copy::provider_remove_tree(provider, path);
  } else {
    removed = co_await working_copy::provider_remove_tree_keeping_engine_folders(provider, path);
  }
  co_return removal_result(std::move(removed), "Failed to remove path");
}

asio::awaitable<ResetResult<void>> remove_non_directory_occupant(std::shared_ptr<working_copy::FilesystemOperation> provider,
                                                                 ResetContext& context, path::VosselPath path) {
  const Occupant occupant = co_await occupant_at(provider, path);
  if (occupant != Occupant::Other) co_return ResetResult<void>{};
  co_return co_await remove_working_path(std::move(provider), context, std::move(path), false, false);
}

asio::awaitable<ResetResult<void>> purge_excluded_path(const WalkInputs& inputs, path::VosselPath path) {
  bool contains_mount = false;
  for (const auto& mount : all_mount_paths(inputs)) {
    if (key_at_or_below(path, mount)) co_return ResetResult<void>{};  // the mount itself, or inside it
    if (key_at_or_below(mount, path)) {
      contains_mount = true;
      break;
    }
  }
  const Occupant occupant = co_await occupant_at(inputs.provider, path);
  if (occupant == Occupant::None) co_return ResetResult<void>{};
  if (occupant == Occupant::Directory) {
    if (contains_mount) co_return co_await purge_untracked_entries(inputs, std::move(path), {});
    if (co_await holds_nested_repository(inputs.provider, path)) co_return ResetResult<void>{};
    if (co_await holds_nested_repository_below(inputs.provider, path))
      co_return co_await purge_untracked_entries(inputs, std::move(path), {});
    co_return co_await remove_working_path(inputs.provider, *inputs.context, std::move(path), true, true);
  }
  co_return co_await remove_working_path(inputs.provider, *inputs.context, std::move(path), false, true);
}

asio::awaitable<bool> is_entry_kept(const std::vector<KeepEntry>& keep, const WalkInputs& inputs,
                                    const path::VosselPath& directory, std::string_view name, std::uint64_t name_hash) {
  auto first = std::lower_bound(keep.begin(), keep.end(), name_hash,
                                [](const KeepEntry& e, std::uint64_t h) { return e.name_hash < h; });
  if (first == keep.end() || first->name_hash != name_hash) co_return false;
  const std::uint64_t exact = exact_name_hash(name);
  for (auto it = first; it != keep.end() && it->name_hash == name_hash; ++it)
    if (it->exact_hash == exact) co_return true;
  const auto entry_path = path::new_shared_path_pair(path::vossel_path_join_child(directory, name));
  for (auto it = first; it != keep.end() && it->name_hash == name_hash; ++it) {
    auto stored = co_await reset::read_node_name(*inputs.target, *inputs.repository->access, it->node);
    if (!stored) co_return true;
    const auto stored_path = path::new_shared_path_pair(path::vossel_path_join_child(directory, *stored));
    auto same = co_await working_copy::provider_same_file(inputs.provider, stored_path, entry_path);
    if (!same || *same != working_copy::SameFile::No) co_return true;
  }
  co_return false;
}

asio::awaitable<ResetResult<void>> purge_untracked_entries(const WalkInputs& inputs, path::VosselPath directory,
                                                           std::vector<KeepEntry> keep) {
  auto metadata = co_await working_copy::provider_path_metadata(inputs.provider, directory);
  if (!metadata)
    co_return std::unexpected(
        error_set::FileResetError(std::move(metadata).error()).context("Failed to describe a directory to purge"));
  if (metadata->kind != working_copy::PathKind::Directory) co_return ResetResult<void>{};
  auto listing = co_await working_copy::provider_open_dir(inputs.provider, directory);
  if (!listing)
    co_return std::unexpected(error_set::FileResetError(std::move(listing).error())
                                  .context("Failed to list directory files in " +
                                           std::string(path::path_ref_as_str(directory))));

  const auto mounts = all_mount_paths(inputs);
  state::TaskGroup<ResetResult<void>> removals(co_await asio::this_coro::executor);
  std::optional<error_set::FileResetError> first_error;
  const auto take = [&](std::optional<ResetResult<void>> outcome) {
    keep_first_failure(first_error, std::move(outcome), "Recursion task failed");
  };
  const std::string_view suffix = working_copy::kWorkingTempSuffix;

  while (!first_error) {
    // A link whose target is gone is untracked all the same.
    auto next = co_await working_copy::provider_next_dir_entry_with_dangling_links(*listing);
    if (!next) {
      first_error = error_set::FileResetError(std::move(next).error()).context("Unusable directory entry");
      break;
    }
    if (!*next) break;
    const working_copy::DirectoryEntry& entry = **next;
    if (is_engine_folder_entry(entry.name)) continue;
    if (co_await is_entry_kept(keep, inputs, directory, entry.name, entry.name_key)) continue;
    if (entry.name.size() > suffix.size() && entry.name.ends_with(suffix)) {
      // The temporary file a write of a kept file leaves beside it.
      const std::string_view base(entry.name.data(), entry.name.size() - suffix.size());
      if (co_await is_entry_kept(keep, inputs, directory, base, path::name_key_hash(base))) continue;
      if (const auto dot = base.rfind('.'); dot != std::string_view::npos) {
        const std::string_view stem = base.substr(0, dot);
        if (co_await is_entry_kept(keep, inputs, directory, stem, path::name_key_hash(stem))) continue;
      }
    }
    const auto entry_path = path::new_shared_path_pair(path::vossel_path_join_child(directory, entry.name));
    const bool is_directory = entry.metadata.kind == working_copy::PathKind::Directory;

    bool handled = false;
    for (const auto& mount : mounts) {
      if (!key_at_or_below(mount, entry_path)) continue;
      handled = true;
      if (path::path_entry_as_str(mount).size() == path::path_entry_as_str(entry_path).size()) break;  // the mount
      if (is_directory) {
        auto nested = co_await purge_untracked_entries(inputs, entry_path, {});
        if (!nested) first_error = std::move(nested).error();
      } else {
        handled = false;
      }
      break;
    }
    if (handled) continue;
    if (is_directory && co_await holds_nested_repository(inputs.provider, entry_path)) continue;
    if (is_directory && co_await holds_nested_repository_below(inputs.provider, entry_path)) {
      auto nested = co_await purge_untracked_entries(inputs, entry_path, {});
      if (!nested) first_error = std::move(nested).error();
      continue;
    }
    // A name the engine never writes ("odd.", a trailing space, a backslash)
    // is one the working copy may not change either: it stays, and the rest
    // of the purge goes on.
    if (path::repo_path_is_refused(path::path_entry_as_str(entry_path))) {
      VOSSEL_LOG(base::kLogWarn, kResetLogTarget,
                 "Leaving " + std::string(path::path_entry_as_str(entry_path)) + ": the name cannot be handled");
      continue;
    }

    removals.spawn([](std::shared_ptr<working_copy::FilesystemOperation> provider,
                      path::VosselPath target) -> asio::awaitable<ResetResult<void>> {
      co_return removal_result(co_await working_copy::provider_remove_tree(provider, target), "Failed to remove invalid node");
    }(inputs.provider, entry_path));
    while (removals.outstanding() > kMaxOutstandingRemovals) {
      auto outcome = co_await removals.next();
      if (outcome) take(std::move(*outcome));
    }
  }
  while (auto outcome = co_await removals.next()) take(std::move(*outcome));
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return ResetResult<void>{};
}

}  // namespace vossel::reset
