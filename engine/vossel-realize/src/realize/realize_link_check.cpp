// The check that keeps a link folder's local changes from being emptied or
// overwritten: the folder is compared entry by entry with the linked state it
// was realized from, following nested links. A pin that moves within its
// linked repository compares only the paths its change touches.

#include <asio/this_coro.hpp>
#include <string>
#include <unordered_map>

#include "realize_link_open.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/write/file_compare.hpp"

namespace vossel::realize {
namespace {

using error_set::RealizeError;
using working_copy::PathKind;

constexpr const char* kCheckContext = "Failed checking the link folder for local changes";

// What the walk shares: the operation it reads through and the repository
// whose store holds the linked states.
struct FolderWalk {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  state::RepositoryContext& repository;
};

// Engine files the realization itself leaves behind are nobody's edits.
bool engine_leftover(std::string_view name) {
  return state::is_engine_folder_component(name) || name.ends_with(".~vosseltemp");
}

std::string folder_child(const state::PathValue& folder, std::string_view name) {
  std::string out(path::path_ref_as_str(folder));
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

// Whether the working file still is `node`: the same size and executable
// bit, then the same content. An unreadable file cannot be shown unchanged.
asio::awaitable<RealizeResult<bool>> file_unchanged(const FolderWalk& walk, const state::StoreAccess& access,
                                                    const state::Node& node, const working_copy::PathMetadata& disk,
                                                    std::string relative) {
  if (disk.size != node.size) co_return false;
  if (disk.executable != working_copy::Executable::Undetermined &&
      (disk.executable == working_copy::Executable::Yes) != ((node.mode & 1) != 0)) {
    co_return false;
  }
  write::StoredContentSource source;
  source.store = access.store;
  source.partition = access.repository_id;
  source.session = access.connection;
  storage::Address expected;
  std::memcpy(expected.hash.data(), node.address.data(), expected.hash.size());
  std::memcpy(expected.tail.data(), node.address.data() + expected.hash.size(), expected.tail.size());
  std::filesystem::path root = walk.operation->base_path();
  write::FileHashCache cache;
  auto compared = co_await write::compare_file_to_stored_content(std::move(source), std::move(root),
                                                                 std::move(relative), expected, node.size, cache);
  if (!compared) co_return std::unexpected(RealizeError(std::move(compared).error()));
  co_return *compared == write::CompareResult::Same;
}

using Found = RealizeResult<std::optional<std::string>>;
using FileCompares = state::TaskGroup<Found>;

// Files of one folder compared at once: each compare mostly waits on the
// file system, so one at a time a large link folder took a round trip per
// file.
constexpr std::size_t kFilesComparedAtOnce = 32;

// `path` when the working file is no longer `node`.
asio::awaitable<Found> changed_file(const FolderWalk& walk, std::shared_ptr<const state::StoreAccess> access,
                                    state::Node node, working_copy::PathMetadata disk, std::string path) {
  auto same = co_await file_unchanged(walk, *access, node, disk, path);
  if (!same) co_return std::unexpected(std::move(same).error());
  if (*same) co_return Found(std::nullopt);
  co_return Found(std::move(path));
}

// What the compares found so far: the first failure, else a changed file.
struct CompareFindings {
  std::optional<RealizeError> failure;
  std::optional<std::string> changed;
  bool any() const { return failure || changed; }
};

// Takes outcomes until no more than `keep` compares are outstanding.
asio::awaitable<void> take_compares(FileCompares& compares, std::size_t keep, CompareFindings& findings) {
  while (compares.outstanding() > keep) {
    auto done = co_await compares.next();
    if (!done) break;
    if (!*done) {
      if (!findings.failure) findings.failure = error_set::realize_error_message("Task failed: " + done->fault);
    } else if (!**done) {
      if (!findings.failure) findings.failure = std::move(**done).error();
    } else if (***done && !findings.changed) {
      findings.changed = std::move(***done);
    }
  }
}

// The first path below `folder` that holds something `node` (a folder of
// `linked`) does not: an untracked entry, a changed file, or an entry of
// another kind. None when everything on disk is the state's. With several
// changes, which one is named may depend on the order the compares end.
asio::awaitable<Found> first_local_change(const FolderWalk& walk, const state::OpenedLink& linked, state::NodeId node,
                                          state::PathValue folder, int depth);

// The entries of the listing, files compared side by side; every compare is
// taken before this returns, since each reads through `walk` and `linked`.
asio::awaitable<Found> first_change_in_listing(const FolderWalk& walk, const state::OpenedLink& linked,
                                               const std::unordered_map<std::uint64_t, state::NodeId>& by_name,
                                               working_copy::DirectoryListing& listing, const state::PathValue& folder,
                                               int depth) {
  FileCompares compares(co_await asio::this_coro::executor);
  CompareFindings findings;
  std::optional<Found> early;
  while (!early && !findings.any()) {
    auto next = error_set::add_context<RealizeError>(co_await working_copy::provider_next_dir_entry(listing),
                                                     kCheckContext);
    if (!next) {
      early = Found(std::unexpected(std::move(next).error()));
      break;
    }
    if (!next->has_value()) break;
    const working_copy::DirectoryEntry entry = std::move(**next);
    if (engine_leftover(entry.name)) continue;
    std::string child_path = folder_child(folder, entry.name);
    const auto known = by_name.find(entry.name_key);
    if (known == by_name.end()) {
      early = Found(child_path);
      break;
    }

    auto record = error_set::add_context<RealizeError>(
        co_await state::read_state_node(*linked.state, *linked.access, known->second), kCheckContext);
    if (!record) {
      early = Found(std::unexpected(std::move(record).error()));
      break;
    }
    const state::PathValue child_value = state::PathValue::from_display(child_path);

    if (record->is_file()) {
      if (entry.metadata.kind != PathKind::File) {
        early = Found(child_path);
        break;
      }
      compares.spawn(changed_file(walk, linked.access, *record, entry.metadata, std::move(child_path)));
      co_await take_compares(compares, kFilesComparedAtOnce - 1, findings);
      continue;
    }
    if (entry.metadata.kind != PathKind::Directory) {
      early = Found(child_path);
      break;
    }
    if (!record->is_link()) {
      auto below = co_await first_local_change(walk, linked, known->second, child_value, depth);
      if (!below || below->has_value()) early = std::move(below);
      continue;
    }
    // A nested link: its folder is compared with the state it names. A
    // chain deeper than any lookup follows is damaged data; its folder
    // cannot be shown unchanged.
    if (depth >= state::kMaxLinkDepth) {
      early = Found(child_path);
      break;
    }
    const LinkTarget target = link_target_of(record->address);
    auto access = co_await state::open_repository_store_access(walk.repository, target.repository);
    auto opened = co_await link_detail::open_linked_state_header(access, target.revision);
    if (!opened) {
      early = Found(std::unexpected(std::move(opened).error()));
      break;
    }
    const state::OpenedLink nested{access, *opened};
    auto below = co_await first_local_change(walk, nested, record->child, child_value, depth + 1);
    if (!below || below->has_value()) early = std::move(below);
  }
  co_await take_compares(compares, 0, findings);
  if (early && !*early) co_return std::move(*early);
  if (findings.failure) co_return std::unexpected(std::move(*findings.failure));
  if (early) co_return std::move(*early);
  co_return Found(std::move(findings.changed));
}

asio::awaitable<Found> first_local_change(const FolderWalk& walk, const state::OpenedLink& linked, state::NodeId node,
                                          state::PathValue folder, int depth) {
  auto children = error_set::add_context<RealizeError>(
      co_await state::collect_child_entries(*linked.state, *linked.access, node, false, false, state::LinkOpener{}),
      kCheckContext);
  if (!children) co_return std::unexpected(std::move(children).error());
  std::unordered_map<std::uint64_t, state::NodeId> by_name;
  for (const state::ChildEntry& child : children->entries) by_name.emplace(child.name_hash, child.node);

  auto listing = error_set::add_context<RealizeError>(co_await working_copy::provider_open_dir(walk.operation, folder),
                                                      kCheckContext);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  co_return co_await first_change_in_listing(walk, linked, by_name, *listing, folder, depth);
}

// The refusal naming the first local change `found`.
RealizeError local_change_refusal(const std::string& found, const state::PathValue& path) {
  const std::string link_text(path::path_ref_as_str(path));
  const std::string message = "Local changes at " + found + " keep the link at " + link_text + " in place";
  VOSSEL_LOG(base::kLogWarn, link_detail::kLinkLogTarget, message);
  RealizeError refused = RealizeError::make(error_set::LocalModifications{});
  refused.push_frame(error_set::Location::with_context(message, std::source_location::current()));
  return refused;
}

asio::awaitable<RealizeResult<state::OpenedLink>> open_pinned(state::RepositoryContext& repository,
                                                               const state::Node& link) {
  const LinkTarget target = link_target_of(link.address);
  auto access = co_await state::open_repository_store_access(repository, target.repository);
  auto opened = co_await link_detail::open_linked_state_header(access, target.revision);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return state::OpenedLink{access, *opened};
}

asio::awaitable<RealizeResult<std::string>> mount_of(const state::OpenedLink& linked, state::NodeId node) {
  if (node == state::ROOT_NODE) co_return std::string{};
  co_return error_set::add_context<RealizeError>(
      co_await state::get_state_node_path(*linked.state, *linked.access, node), kCheckContext);
}

// `path` (a path of the linked state) placed in the link folder, or none
// when it is the mount itself or outside it.
std::optional<std::string> in_link_folder(std::string_view path, std::string_view mount,
                                          const state::PathValue& folder) {
  std::string_view rest = path;
  if (!mount.empty()) {
    if (path.size() <= mount.size() || !path.starts_with(mount) || path[mount.size()] != '/') return std::nullopt;
    rest = path.substr(mount.size() + 1);
  }
  if (rest.empty()) return std::nullopt;
  return folder_child(folder, rest);
}

bool is_folder_side(const state::NodeChangeState& side) {
  return (side.flags & (state::node_flags::File | state::node_flags::Link)) == 0;
}

// The first path one change of the pin would lose local work at: an old
// file that was edited, an old folder or nested link that goes away while
// holding local changes, or an untracked entry where the new pin creates
// something. A file already gone loses nothing.
asio::awaitable<Found> change_in_the_way(const FolderWalk& walk, const state::OpenedLink& linked,
                                         const state::NodeChange& change, const std::string& path,
                                         FileCompares& compares, CompareFindings& findings) {
  const state::PathValue value = state::PathValue::from_display(path);
  auto disk = error_set::add_context<RealizeError>(co_await working_copy::provider_path_metadata(walk.operation, value),
                                                   kCheckContext);
  if (!disk) co_return std::unexpected(std::move(disk).error());
  if (disk->kind == PathKind::Absent) co_return Found(std::nullopt);
  const bool had = change.from.mapping.node != state::INVALID_NODE;
  const bool gets = change.to.mapping.node != state::INVALID_NODE;
  if (!had) {
    // New folders merge with one already there; what they create in it has
    // records of its own.
    if (is_folder_side(change.to) && disk->kind == PathKind::Directory) co_return Found(std::nullopt);
    co_return Found(path);
  }
  auto record = error_set::add_context<RealizeError>(
      co_await state::read_state_node(*linked.state, *linked.access, change.from.mapping.node), kCheckContext);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_file()) {
    if (disk->kind != PathKind::File) co_return Found(path);
    compares.spawn(changed_file(walk, linked.access, *record, *disk, path));
    co_await take_compares(compares, kFilesComparedAtOnce - 1, findings);
    co_return Found(std::nullopt);
  }
  if (disk->kind != PathKind::Directory) co_return Found(path);
  if (!record->is_link()) {
    // A folder that stays a folder keeps what the pin does not touch.
    if (gets && is_folder_side(change.to)) co_return Found(std::nullopt);
    co_return co_await first_local_change(walk, linked, change.from.mapping.node, value, 1);
  }
  auto nested = co_await open_pinned(walk.repository, *record);
  if (!nested) co_return std::unexpected(std::move(nested).error());
  co_return co_await first_local_change(walk, *nested, record->child, value, 2);
}

}  // namespace

asio::awaitable<RealizeResult<void>> check_link_folder_unmodified(state::RepositoryContext& repository,
                                                                  std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                                  const state::Node& old_link,
                                                                  const state::PathValue& path) {
  auto there = error_set::add_context<RealizeError>(co_await working_copy::provider_path_metadata(operation, path),
                                                    kCheckContext);
  if (!there) co_return std::unexpected(std::move(there).error());
  if (there->kind != PathKind::Directory) co_return RealizeResult<void>{};

  auto linked = co_await open_pinned(repository, old_link);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  const FolderWalk walk{operation, repository};
  auto found = co_await first_local_change(walk, *linked, old_link.child, path, 1);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!found->has_value()) co_return RealizeResult<void>{};
  co_return std::unexpected(local_change_refusal(**found, path));
}

asio::awaitable<RealizeResult<void>> check_link_pin_change_unmodified(
    state::RepositoryContext& repository, std::shared_ptr<working_copy::FilesystemOperation> operation,
    const state::Node& old_link, const state::Node& new_link, const state::PathValue& path) {
  auto there = error_set::add_context<RealizeError>(co_await working_copy::provider_path_metadata(operation, path),
                                                    kCheckContext);
  if (!there) co_return std::unexpected(std::move(there).error());
  if (there->kind != PathKind::Directory) co_return RealizeResult<void>{};

  auto from = co_await open_pinned(repository, old_link);
  if (!from) co_return std::unexpected(std::move(from).error());
  auto to = co_await open_pinned(repository, new_link);
  if (!to) co_return std::unexpected(std::move(to).error());
  auto from_mount = co_await mount_of(*from, old_link.child);
  if (!from_mount) co_return std::unexpected(std::move(from_mount).error());
  auto to_mount = co_await mount_of(*to, new_link.child);
  if (!to_mount) co_return std::unexpected(std::move(to_mount).error());
  // A mount that moves within the linked state replaces the whole folder.
  if (*from_mount != *to_mount) co_return co_await check_link_folder_unmodified(repository, std::move(operation), old_link, path);

  diff::StateDiffRequest request;
  request.from = {from->access, from->state};
  request.to = {to->access, to->state};
  if (!from_mount->empty()) request.below = path::VosselPath::from_display(*from_mount);
  auto stream = co_await diff::start_state_diff(std::move(request));
  auto changes = error_set::add_context<RealizeError>(co_await state::collect_state_diff_stream(stream), kCheckContext);
  if (!changes) co_return std::unexpected(std::move(changes).error());

  const FolderWalk walk{operation, repository};
  FileCompares compares(co_await asio::this_coro::executor);
  CompareFindings findings;
  std::optional<Found> early;
  for (const state::NodeChange& change : *changes) {
    if (findings.any()) break;
    const state::NodeChangeState& side = change.from.mapping.node != state::INVALID_NODE ? change.from : change.to;
    auto placed = in_link_folder(path::path_ref_as_str(side.mapping.path), *from_mount, path);
    if (!placed) continue;
    auto found = co_await change_in_the_way(walk, *from, change, *placed, compares, findings);
    if (!found || found->has_value()) {
      early = std::move(found);
      break;
    }
  }
  // Every compare reads through `walk` and `from`: all are taken first.
  co_await take_compares(compares, 0, findings);
  if (early && !*early) co_return std::unexpected(std::move(*early).error());
  if (findings.failure) co_return std::unexpected(std::move(*findings.failure));
  if (early) co_return std::unexpected(local_change_refusal(***early, path));
  if (findings.changed) co_return std::unexpected(local_change_refusal(*findings.changed, path));
  co_return RealizeResult<void>{};
}

}  // namespace vossel::realize
