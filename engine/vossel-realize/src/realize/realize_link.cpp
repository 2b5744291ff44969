/*
 * Brings a link node's folder on disk in line with the change recorded for it. A link's address
 * packs a revision and a repository id, and the repository half decides the route for a node that
 * was already a link: another repository means the folder is emptied and synced anew, the same one
 * means an update in place from old node to new. Unless forced, both routes first check the folder
 * for local changes. Added links and replaced folders end in the same sync, which opens the linked
 * store, then the state header, and hands both to the link services.
 */
#include "vossel/realize/realize_link.hpp"

#include <cstring>
#include <string>

#include "realize_link_open.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/state.hpp"

namespace vossel::realize {

// Splits by position alone: if the revision holds n bytes, the repository id starts at byte n.
// Nothing here tells a link's address from a file's, so callers must know the node is a link;
// another address would split into two meaningless halves.
LinkTarget link_target_of(const state::NodeAddress& address) {
  LinkTarget target;
  std::memcpy(target.revision.data(), address.data(), target.revision.size());
  std::memcpy(target.repository.data(), address.data() + target.revision.size(), target.repository.size());
  return target;
}

namespace link_detail {

// The store access is held by value, so it stays alive across the await. The revision is only a
// reference and must outlive the call, which holds while callers await it directly.
asio::awaitable<RealizeResult<state::SharedState>> open_linked_state_header(
    std::shared_ptr<const state::StoreAccess> access, const state::Hash32& revision) {
  auto opened = co_await state::open_state_header(*access, revision);
  co_return error_set::add_context_with<error_set::RealizeError>(
      std::move(opened), [&] { return "Failed to deserialize state " + state::hex_lower(revision); });
}

}  // namespace link_detail

namespace {

using error_set::RealizeError;
namespace nflags = state::node_flags;

// Both links into the same linked state at the same node, or neither a
// link, with equal addresses: realizing one over the other changes nothing.
bool same_link_data(const state::Node& a, const state::Node& b) {
  // The child counts as well as the address: two links to one revision with different children
  // expose different subtrees. A link and a non-link never match, even with equal addresses.
  const bool kinds_agree = (a.is_link() && b.is_link() && a.child == b.child) || (!a.is_link() && !b.is_link());
  return kinds_agree && a.address == b.address;
}

std::string text_of(const state::PathValue& path) { return std::string(path::path_ref_as_str(path)); }

// Another linked repository: the old folder's content belongs to nothing
// the new link names, so it is emptied and synced anew.
asio::awaitable<RealizeResult<void>> resync_link_folder(const LinkRealization& links,
                                                        std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                        const state::RealizeItem& item, const state::PathValue& path,
                                                        const filter::RepositoryFilter* filter) {
  // Removes the tree without looking inside, so any check for local changes has to come before
  // this function is called.
  auto removed = error_set::add_context<RealizeError>(co_await working_copy::provider_remove_tree(operation, path),
                                                      "Failed removing the subtree the link exposed");
  if (!removed) co_return removed;
  // A failure from here on leaves the old content gone; nothing puts it back.
  auto made = error_set::add_context<RealizeError>(co_await working_copy::provider_path_io_operation(operation, path),
                                                   "Failed recreating the link directory");
  if (!made) co_return made;
  co_return co_await sync_link_repository(links, std::move(operation), item.node, path, filter);
}

}  // namespace

asio::awaitable<RealizeResult<void>> realize_link_node(const LinkRealization* links, const state::RealizeItem& item,
                                                       const state::PathValue& path,
                                                       std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                       bool leave_disk_alone, bool force,
                                                       const filter::RepositoryFilter* filter) {
  // Asked only where linked content must reach the disk: a link that stays
  // as it is needs no services, so a run without them still passes it.
  const bool serviced = links != nullptr && links->repository != nullptr && links->services != nullptr;
  const auto unserviced = [&] {
    return RealizeResult<void>(std::unexpected(
        error_set::realize_error_message("Link " + text_of(path) + " cannot be realized without link services")));
  };
  const state::NodeChange& change = item.change;
  // A new link is synced even when the disk is otherwise left alone: its
  // folder holds nothing yet that the caller could have meant to keep.
  if (change.action == state::change_action::Add) {
    if (!serviced) co_return unserviced();
    co_return co_await sync_link_repository(*links, std::move(operation), item.node, path, filter);
  }
  if (leave_disk_alone) co_return RealizeResult<void>{};
  // A node that was no link before is passed over with success. This also guards the split of the
  // old address below.
  if ((change.from.flags & nflags::Link) == 0) co_return RealizeResult<void>{};

  // Only the repository halves are compared. Going from revision A in R to revision B in R falls
  // through to the update below, while A in R to A in S replaces the folder.
  if (link_target_of(change.from.address).repository != link_target_of(item.node.address).repository) {
    if (!serviced) co_return unserviced();
    if (!force) {
      // Read only for the check, so a forced replacement does not depend on the old record being
      // readable.
      auto old_link = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                           "Failed reading the link node the mount stands at");
      if (!old_link) co_return std::unexpected(std::move(old_link).error());
      // The operation is copied here because the resync below still needs it.
      auto checked = co_await check_link_folder_unmodified(*links->repository, operation, *old_link, path);
      if (!checked) co_return checked;
    }
    co_return co_await resync_link_folder(*links, std::move(operation), item, path, filter);
  }

  // Needed even when forced: both the comparison and the update use the old node.
  auto old_link = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                       "Failed reading the link node the mount stands at");
  if (!old_link) co_return std::unexpected(std::move(old_link).error());
  if (same_link_data(*old_link, item.node)) co_return RealizeResult<void>{};
  if (!serviced) co_return unserviced();
  if (!force) {
    // Where the mount stays the same, an untracked file the pin change does not touch is no reason
    // to refuse, unlike in the full check above.
    auto checked = co_await check_link_pin_change_unmodified(*links->repository, operation, *old_link, item.node, path);
    if (!checked) co_return checked;
  }

  // Old and new link name the same repository at this point, so one store access serves both.
  const state::RepositoryId linked_repository = link_target_of(item.node.address).repository;
  LinkUpdate update;
  update.operation = std::move(operation);
  update.path = path;
  update.old_link = *old_link;
  update.new_link = item.node;
  update.access = co_await state::open_repository_store_access(*links->repository, linked_repository);
  auto updated = co_await links->services->realize_link_update(update);
  co_return error_set::add_context<RealizeError>(std::move(updated), "Failed realizing the subtree a link exposes");
}

// The repository and services pointers must be set, as they are dereferenced unchecked. Existing
// folder content is not examined here either.
asio::awaitable<RealizeResult<void>> sync_link_repository(const LinkRealization& links,
                                                          std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                          const state::Node& link, const state::PathValue& path,
                                                          const filter::RepositoryFilter* filter) {
  const LinkTarget target = link_target_of(link.address);
  auto access = co_await state::open_repository_store_access(*links.repository, target.repository);
  // Without a remote the linked state can still be in the local store; any
  // other failure to connect is the sync's failure.
  if (access->connection_error && !access->connection_error->is<error_set::NoRemote>()) {
    // Wrapped as a failed result so that the context helper can turn the transport error into this
    // function's error type.
    std::expected<void, error_set::TransportError> failed = std::unexpected(*access->connection_error);
    co_return error_set::add_context<RealizeError>(std::move(failed), "Failed to connect to link remote");
  }
  auto opened = co_await link_detail::open_linked_state_header(access, target.revision);
  if (!opened) co_return std::unexpected(std::move(opened).error());

  LinkSync sync;
  sync.operation = std::move(operation);
  sync.path = path;
  sync.access = access;
  sync.state = *opened;
  sync.link = link;
  sync.filter = filter;
  // The filter is matched at the link's own path, giving the sync its starting position within the
  // filter; with no filter the field keeps its default.
  if (filter != nullptr) sync.filter_position = filter::filter_match_path(*filter, path);
  auto synced = co_await links.services->materialize_linked_state(sync);
  co_return error_set::add_context<RealizeError>(std::move(synced), "Failed to sync link");
}

}  // namespace vossel::realize
