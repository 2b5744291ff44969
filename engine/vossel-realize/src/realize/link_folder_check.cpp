// A deleted link's folder is removed with everything below it: whatever the
// user changed or added there would be lost without a trace. The folder is
// compared with the state the link mounts first.

#include <string>
#include <vector>

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/revision/fs/provider_paths.hpp"

namespace vossel::realize::detail {
namespace {

using error_set::RealizeError;

RealizeResult<void> local_modifications() { return std::unexpected(RealizeError::make(error_set::LocalModifications{})); }

std::string join_below(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

}  // namespace

asio::awaitable<RealizeResult<void>> check_link_folder_unchanged(const ChangesRealization& run,
                                                                 const state::NodeChange& change) {
  if (run.force) co_return RealizeResult<void>{};
  const state::PathValue& link_path = change.from.mapping.path;
  auto there = error_set::add_context<RealizeError>(co_await revision::provider_path_metadata(run.operation, link_path),
                                                    "Failed during internal filesystem operation");
  if (!there) co_return std::unexpected(std::move(there).error());
  if (there->kind == revision::PathKind::Absent) co_return RealizeResult<void>{};
  if (there->kind != revision::PathKind::Directory || !run.open_link) co_return local_modifications();

  auto link = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                   "Failed deserializing state node block");
  if (!link) co_return std::unexpected(std::move(link).error());
  state::RepositoryId repository{};
  state::Hash32 address{};
  std::copy_n(link->address.begin(), address.size(), address.begin());
  std::copy_n(link->address.begin() + address.size(), repository.size(), repository.begin());
  auto opened = co_await run.open_link(repository, address);
  if (!opened) co_return std::unexpected(RealizeError(std::move(opened).error()));
  state::State& linked = *opened->state;
  const state::StoreAccess& access = *opened->access;

  const std::string root(path::path_ref_as_str(link_path));
  std::vector<std::string> folders{""};  // below the link's folder
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto listing = error_set::add_context<RealizeError>(
        co_await revision::provider_open_dir(run.operation, path::vossel_path_value_from_str(join_below(root, folder))),
        "Failed during internal filesystem operation");
    if (!listing) co_return std::unexpected(std::move(listing).error());
    for (;;) {
      auto entry = error_set::add_context<RealizeError>(co_await revision::provider_next_dir_entry(*listing),
                                                        "Failed during internal filesystem operation");
      if (!entry) co_return std::unexpected(std::move(entry).error());
      if (!*entry) break;
      const revision::DirectoryEntry& e = **entry;
      if (state::is_engine_folder_component(e.name)) continue;
      const std::string below = join_below(folder, e.name);
      auto ref = co_await state::find_node_by_path(linked, access, below, {});
      if (!ref) {
        if (ref.error().is<error_set::NodeNotFound>()) co_return local_modifications();
        co_return std::unexpected(RealizeError(std::move(ref).error()));
      }
      auto node = co_await state::read_state_node(linked, access, ref->node);
      if (!node) co_return std::unexpected(RealizeError(std::move(node).error()));
      if (e.metadata.kind == revision::PathKind::Directory) {
        if (node->is_file()) co_return local_modifications();
        if (!node->is_link()) folders.push_back(below);
        continue;
      }
      // Anything that is neither file nor folder (a symbolic link) is the
      // user's too.
      if (e.metadata.kind != revision::PathKind::File || !node->is_file()) co_return local_modifications();
      const bool same = co_await working_file_holds(run, access.read_context(), join_below(root, below), *node);
      if (!same) co_return local_modifications();
    }
  }
  co_return RealizeResult<void>{};
}

}  // namespace vossel::realize::detail
