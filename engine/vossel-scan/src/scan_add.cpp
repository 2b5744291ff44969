/*
 * Makes new nodes in the working state, either one for a scanned entry or a chain of folders for a
 * relative path. Both attach children that carry DirtyAdd and then put a trace mark on the
 * existing parent, so that the addition can be found from above. Staging additionally fills in
 * identity and, for regular files, size and mode before the attach, and sets the staged mark after
 * it.
 */
#include "vossel/scan/scan_add.hpp"

#include "scan_support.hpp"
#include "vossel/scan/uuid_v7.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

using detail::nf::DirtyAdd;
using detail::nf::File;

// "src/a.txt" gives "a.txt"; a path without a slash is its own name.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty segments are dropped: "a//b/" gives "a" and "b". The results are views into the argument,
// so its text must outlive them.
std::vector<std::string_view> segments_of(std::string_view relative) {
  std::vector<std::string_view> out;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    auto segment = relative.substr(0, slash);
    if (!segment.empty()) out.push_back(segment);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

// A file, a link or a discarded node is answered with NodeNotFound, the same error as for an
// absent folder.
asio::awaitable<StateResult<void>> require_folder(const ScanSide& side, NodeId node) {
  auto read = co_await state::read_state_node(*side.state, *side.access, node);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (read->is_file() || read->is_link() || read->is_discarded())
    co_return std::unexpected(state::StateErrorSet::make(error_set::NodeNotFound{}));
  co_return StateResult<void>{};
}

// The first child of `folder` (in chain order) whose name hash is `hash`, if
// any. Children staged for deletion count: path lookups find them, so a
// chain that passed them by would add a second folder of the same name.
asio::awaitable<StateResult<std::optional<NodeId>>> child_with_hash(const ScanSide& side, NodeId folder,
                                                                    std::uint64_t hash) {
  auto found = co_await state::find_child_by_name_hash(*side.state, *side.access, folder, hash);
  if (found) co_return std::optional<NodeId>(*found);
  // Only NodeNotFound becomes an empty result. Other errors are kept, since taking them for
  // absence would lead the caller to add a folder that may exist.
  if (found.error().is<error_set::NodeNotFound>()) co_return std::optional<NodeId>{};
  co_return std::unexpected(std::move(found).error());
}

}  // namespace

asio::awaitable<StateResult<NodeId>> scan_add_entry_node(const ScanEntry& entry, bool is_folder) {
  const ScanSide& working = entry.a;
  const std::string_view display = path::path_ref_as_str(entry.path);
  NodeId parent = state::ROOT_NODE;
  if (entry.parent) {
    // A parent known to the caller spares the path lookup. Otherwise "src/a.txt" looks up "src",
    // while "a.txt" stays below the root.
    parent = *entry.parent;
  } else if (const auto slash = display.rfind('/'); slash != std::string_view::npos && slash > 0) {
    auto found = co_await state::find_node_by_path(*working.state, *working.access, display.substr(0, slash), detail::kNoLinks);
    if (!found)
      co_return std::unexpected(
          std::move(found).error().context("scan add: parent directory node missing for nested add"));
    parent = found->node;
  }

  // The mode alone is not enough: without options the node is added with DirtyAdd only.
  const bool staging = stages(entry.mode) && entry.options.has_value();
  const std::string_view name = file_name_of(display);
  state::Node record;
  record.flags = is_folder ? DirtyAdd : static_cast<std::uint16_t>(DirtyAdd | File);
  record.name_hash = state::hash_node_name(name);
  // Size and mode are taken from disk only for a staged regular file; in the other cases the
  // record keeps its defaults.
  if (staging && !is_folder && entry.disk.kind == disk_kind::File) {
    record.mode = entry.disk.executable == 1 ? 1 : 0;
    record.size = entry.disk.size;
  }
  if (staging && !is_folder) {
    const Uuid identity = entry.options->file_id ? *entry.options->file_id : new_uuid_v7();
    // The identity goes in after the first 32 bytes of the address, the part the inline file check
    // compares between two nodes.
    std::copy(identity.begin(), identity.end(), record.address.begin() + 32);
  }
  // A failed attach is the result: a caller must never take a missing node
  // for one it can mark.
  auto added = co_await state::attach_child_node(*working.state, *working.access, parent, record, name);
  if (!added) co_return std::unexpected(std::move(added).error());

  if (staging) {
    // The mark needs the node's id, which exists only after the attach.
    auto staged = co_await detail::mark(
        working, detail::change_mark(*added, entry.mode, entry.node_flags(), detail::nf::StagedAdd, 0x7FE0, DirtyAdd));
    if (!staged) co_return std::unexpected(std::move(staged).error());
  }
  (void)co_await detail::mark(working, detail::trace_mark(parent));
  co_return *added;
}

// For "a/b/c" where only a exists, the walk steps into a, checks the names b and c, adds b below a
// and c below b, and traces a alone. The result is the last folder's node, or the start for an
// empty path.
asio::awaitable<StateResult<NodeId>> ensure_entry_directory_chain(const ScanSide& working, NodeId start,
                                                                  std::string_view relative) {
  const auto segments = segments_of(relative);
  // The whole path is tested before any lookup, so a refused component anywhere in it leaves the
  // state untouched.
  for (auto segment : segments)
    if (state::is_engine_folder_component(segment))
      co_return std::unexpected(state::StateErrorSet::make(error_set::NodeNotFound{}));

  NodeId current = start;
  bool created = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto segment = segments[i];
    // Once a folder was made, lookups stop: a new folder has no children to find.
    if (!created) {
      auto found = co_await child_with_hash(working, current, state::hash_node_name(segment));
      if (!found) co_return std::unexpected(std::move(found).error());
      if (*found) {
        current = **found;
        continue;
      }
      if (auto folder = co_await require_folder(working, current); !folder) co_return std::unexpected(folder.error());
      // All remaining names are checked before the first attach; otherwise a bad last name would
      // leave the folders before it behind.
      for (std::size_t j = i; j < segments.size(); ++j) {
        auto storable = state::validate_new_node_name(segments[j]);
        if (!storable)
          co_return std::unexpected(std::move(storable).error().context("scan add: entry directory name not storable"));
      }
    }
    state::Node record;
    record.flags = DirtyAdd;
    record.name_hash = state::hash_node_name(segment);
    auto added = co_await state::attach_child_node(*working.state, *working.access, current, record, segment);
    if (!added)
      co_return std::unexpected(std::move(added).error().context("scan add: failed to create entry directory node"));
    if (!created) {
      // Later folders hang below one that carries DirtyAdd already. Without
      // the trace the new folders would lie below clean ancestors, unseen.
      if (auto marked = co_await detail::mark(working, detail::trace_mark(current)); !marked)
        co_return std::unexpected(std::move(marked).error());
      created = true;
    }
    current = *added;
  }
  if (!created) {
    // A chain found whole may end in a file or a link, since the lookup goes by name hash and not
    // by kind.
    if (auto folder = co_await require_folder(working, current); !folder) co_return std::unexpected(folder.error());
  }
  co_return current;
}

}  // namespace vossel::scan
