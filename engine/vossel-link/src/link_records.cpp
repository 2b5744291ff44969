/*
 * Reads, checks and rewrites the links of a state, that is, nodes that mount part of another
 * repository's state. The address of a link node holds pin and repository, and its child names the
 * mounted node on the linked side. Listing starts from the state's registry and then reads the
 * node behind an entry, because an entry can outlive its node. The overlap check also opens the
 * linked state to learn a source path, and repinning hands node and registry entry over in one
 * call.
 */
#include "vossel/link/link_records.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/path/link_node_path.hpp"
#include "vossel/path/path_text.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

// The root's path is the empty text, which would leave a gap in an error message.
std::string shown_path(std::string_view path) { return path.empty() ? std::string("/") : std::string(path); }

// Node paths of an opened linked state, for the source-path check.
class OpenedStatePaths final : public path::NodePathSource {
 public:
  // Keeps a reference only, so the opened link must outlive this object; resolve_link_source_path
  // holds it in its own frame while the lookup is awaited.
  explicit OpenedStatePaths(const state::OpenedLink& opened) : opened_(opened) {}
  asio::awaitable<StateResult<std::string>> node_path(std::uint32_t node) override {
    co_return co_await state::get_state_node_path(*opened_.state, *opened_.access, node);
  }

 private:
  const state::OpenedLink& opened_;
};

void log_skipped_entry(NodeId node, const state::StateErrorSet& why) {
  VOSSEL_LOG(base::kLogDebug, kLinkLogTarget,
             "Skipping link registry entry for node " + std::to_string(node) +
                 " with no resolvable path: " + why.display());
}

}  // namespace

// Bytes 0 to 31 of the address are the pin, and link_node_repository takes the 16 after them,
// bytes 32 to 47. Neither function checks that the node is a link, so that test belongs to the
// caller.
state::Hash32 link_node_pin(const state::Node& node) {
  state::Hash32 pin{};
  std::copy_n(node.address.begin(), 32, pin.begin());
  return pin;
}

RepositoryId link_node_repository(const state::Node& node) {
  RepositoryId id{};
  std::copy_n(node.address.begin() + 32, 16, id.begin());
  return id;
}

asio::awaitable<StateResult<std::vector<LinkListEntry>>> list_links(state::State& state,
                                                                   const state::StoreAccess& access) {
  auto entries = co_await state::get_state_data(state, access);
  if (!entries) co_return std::unexpected(std::move(entries).error().context("Failed to list links"));
  co_return std::move(*entries);
}

// `child` is a node of the linked state, not of the state that holds the link, so the linked state
// has to be opened at its pin before the path can be built.
asio::awaitable<StateResult<std::string>> resolve_link_source_path(const LinkOpener& open_link,
                                                                   const state::Node& node) {
  auto opened = co_await open_link(link_node_repository(node), link_node_pin(node));
  if (!opened) co_return std::unexpected(std::move(opened).error().context("Failed deserializing state"));
  // A source path that could not be written to disk is refused here, before
  // anything mounts it.
  auto path = co_await path::resolve_link_node(std::make_shared<OpenedStatePaths>(*opened), node.child);
  if (!path) co_return std::unexpected(std::move(path).error());
  co_return std::string(path::path_ref_as_str(*path));
}

// Entries without a local node, without a usable path or with a discarded node are left out. A
// node that has a path but cannot be read fails the whole call instead. An entry whose node is no
// longer a link is still returned, with the result of is_link() beside it.
asio::awaitable<StateResult<std::vector<StateLinkInfo>>> collect_state_links(state::State& state,
                                                                            const state::StoreAccess& access) {
  auto entries = co_await list_links(state, access);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  std::vector<StateLinkInfo> links;
  links.reserve(entries->size());
  for (const LinkListEntry& entry : *entries) {
    // A deleted node keeps no path; its stale entry is skipped, not an error.
    StateResult<std::string> path = std::unexpected(state::StateErrorSet::make(error_set::NodeNotFound{}));
    if (!state::is_no_node(entry.local_node)) {
      auto built = co_await state::get_state_node_path(state, access, entry.local_node);
      // The path walk gives the empty text for a node whose parent chain no
      // longer reaches the root; a link is never the root itself.
      if (!built || !built->empty()) {
        path = std::move(built);
      } else {
        path = std::unexpected(state::internal_error("the node is not reachable from the root"));
      }
    }
    if (!path) {
      log_skipped_entry(entry.local_node, path.error());
      continue;
    }
    auto node = co_await state::read_state_node(state, access, entry.local_node);
    if (!node) co_return std::unexpected(std::move(node).error().context("Failed to read link node"));
    // A deleted node keeps its old parent and name, so its path still builds.
    if (node->is_discarded()) {
      log_skipped_entry(entry.local_node, state::StateErrorSet::make(error_set::NodeNotFound{}));
      continue;
    }
    links.push_back(StateLinkInfo{std::move(*path), entry, node->is_link(), node->child});
  }
  co_return links;
}

// Equal paths are no conflict, so "lib" can be mounted at two places. Only two different paths go
// on to the overlap test.
bool link_source_paths_conflict(std::string_view a, std::string_view b) {
  if (a == b) return false;
  return path::vossel_paths_overlap(a, b);
}

// Compares `source_path` with the sources of the live links to the same repository and fails at
// the first conflict. `excluded_node` keeps a link that is already registered from being compared
// with itself. If a live link's source cannot be resolved, the check fails rather than pass with
// one source unknown.
asio::awaitable<StateResult<void>> check_link_source_overlap(const LinkOpener& open_link, state::State& state,
                                                             const state::StoreAccess& access,
                                                             const RepositoryId& link_id, std::string_view source_path,
                                                             NodeId excluded_node) {
  auto entries = co_await list_links(state, access);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  for (const LinkListEntry& entry : *entries) {
    if (entry.link_id != link_id || entry.local_node == excluded_node) continue;
    auto node = co_await state::read_state_node(state, access, entry.local_node);
    // A deleted node, or whatever took its slot since, mounts nothing.
    if (!node || node->is_discarded() || !node->is_link()) {
      VOSSEL_LOG(base::kLogDebug, kLinkLogTarget, "Skipping unresolvable link node " + std::to_string(entry.local_node));
      continue;
    }
    auto existing = co_await resolve_link_source_path(open_link, *node);
    if (!existing) co_return std::unexpected(std::move(existing).error());
    if (!link_source_paths_conflict(source_path, *existing)) continue;
    auto mounted_at = co_await state::get_state_node_path(state, access, entry.local_node);
    if (!mounted_at) co_return std::unexpected(std::move(mounted_at).error().context("Failed resolving link node"));
    co_return std::unexpected(state::internal_error("source path " + shown_path(source_path) +
                                                    " overlaps the link already mounted at " + shown_path(*mounted_at) +
                                                    " from source path " + shown_path(*existing)));
  }
  co_return StateResult<void>{};
}

// The pin goes into both the node's target address and the registry entry's signature, and the two
// must agree. The branch is part of the change as well, so a caller that only moves the pin passes
// the branch the entry already has, as settle_link_pin does.
asio::awaitable<StateResult<void>> repin_link_node(state::State& state, const state::StoreAccess& access, NodeId node,
                                                   const RepositoryId& link_id, const state::Hash32& pin,
                                                   const std::array<std::uint8_t, 16>& branch) {
  state::LinkTargetUpdate target;
  target.state_address = pin;
  state::LinkListChange change;
  change.link_id = link_id;
  change.local_node = node;
  change.signature = pin;
  change.branch = branch;
  co_return co_await state::update_link_node_in_place(state, access, node, target, change);
}

}  // namespace vossel::link
