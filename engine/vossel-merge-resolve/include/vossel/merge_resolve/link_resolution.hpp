#pragma once
// Settling the paths of a staged merge that lie inside linked repositories.
// Each path is given to the link whose mount holds it (the deepest mount
// wins), the link is checked (merged, and not a change of its mount's type),
// and the staged-merge files below the path in the linked repository's
// staged state are collected. Applying them restores each file to the
// selected side of the linked repository's own merge, stores the linked
// staged state, repins the link in the parent's staged state and stores the
// parent's staged state and anchor.
//
// Only files are settled inside a linked repository: a folder or link that
// is a folder or link on the selected side refuses the call with a message
// naming the merge's abort command.
//
// A link counts as merged when the staged state's link merge state names it
// (read_merge_links marks its record with `kLinkMergedFlag`).
//
// Links and their entries are handled one after another. A failure after a
// link was stored leaves that link's staged state and pin stored, but not
// the parent's staged state and anchor.

#include <asio/awaitable.hpp>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/merge_resolve/merge_walk.hpp"
#include "vossel/merge_resolve/restore_selected.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::merge_resolve {

inline constexpr std::uint32_t kLinkMergedFlag = 0x1;

// One path to settle inside a linked repository.
struct LinkResolveRequest {
  std::optional<std::string> user_text;  // the caller's text; none for links a walk found
  std::string path;                      // below the parent's working-tree root
};

struct LinkResolution {
  std::vector<std::string> entries;  // paths in the linked repository
  std::shared_ptr<const state::StoreAccess> access;
  std::string mount;   // the link's path in the parent
  std::string source;  // where the link's content starts in the linked repository
  state::SharedState staged;
  state::SharedState target;   // the linked repository's selected side
  state::SharedState current;  // its local side
  state::NodeId link_node = state::INVALID_NODE;  // in the parent's staged state
  state::Node link_record;
  std::array<std::uint8_t, 16> branch{};  // of the link's list entry, kept on repinning
};

// What both steps read of the parent.
struct ParentResolve {
  const repository::Repository* repository = nullptr;  // stores the parent's anchor
  stage::SharedStagingRepository staging;             // its access and link opener
  state::SharedState staged;
  std::shared_ptr<MergeLinkContext> context;
  std::uint8_t side = 0;  // selector byte
  // Whether the folders on the way to a working-copy path stay inside the
  // working tree once symbolic links are followed; empty: every path does.
  // An entry that leaves it is ignored like a parent path that does.
  std::function<bool(const std::string&)> entry_stays;
};

// Errors: contexts "Failed to read the links of the merge", "Failed to
// resolve a link mount path", "Failed to read the link node", "Failed to
// deserialize link staged state", "Failed to load the link node", "Failed to
// deserialize link target state", "Failed to deserialize link current
// state", "Failed to resolve the link source path", "Failed deserializing
// link state node block", "Failed to read the link target node"; the
// messages "resolving a link mount type change at {} - abort with `{}`" and
// "resolving the folder or link conflict at {} inside a linked repository -
// abort with `{}`". Ignored paths send event 132 when they carry user text;
// an entry whose working-copy path leaves the tree sends it with that path
// ("Ignoring invalid path: {}").
asio::awaitable<ResolveResult<std::vector<LinkResolution>>> resolve_link_merge_paths(
    std::vector<LinkResolveRequest> links, const ParentResolve& parent);

// Errors: contexts "Unable to restore link path to selected state", "Failed
// to serialize link state", "Failed to update link pin", "Failed to serialize
// parent staged state", "Failed to store parent staged anchor"; staging's
// own pass through. Gives the parent's new staged state, none when nothing
// was stored.
asio::awaitable<ResolveResult<std::optional<state::Hash32>>> apply_link_merge_resolutions(
    std::vector<LinkResolution> resolutions, std::shared_ptr<working_copy::FilesystemOperation> operation,
    const ParentResolve& parent);

// "" when `path` is `mount`, the rest after "mount/" when below it, none
// otherwise (an empty mount holds every path).
std::optional<std::string> path_below_mount(const std::string& path, const std::string& mount);

// Sends event 132 for `text`.
void emit_invalid_path_ignored(std::string_view text);

}  // namespace vossel::merge_resolve
