/*
 * Opens the change stream for one scope path, given two repository states and a working tree. It
 * tests the scope against the filter, then walks it down both states, entering a linked repository
 * where the disk and the states call for it, and finally gathers link mounts. What it finds is
 * collected in a WorkingTreeDiffStart, from which the caller's producer makes the body that runs
 * behind the stream. An empty scope skips the filter and the walk, and a scope that is held back
 * gives an empty stream instead of an error.
 */
#include "vossel/state/scoped_working_tree_diff.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include "vossel/io/io_driver.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/link_mounts.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/provider_paths.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {



// A component above the entry that is a file on disk: the entry is missing.
bool means_missing(const io::IoError& error) { return error.is_os(ENOENT) || error.is_os(ENOTDIR); }

// Anything that is neither a directory nor a regular file counts as missing, just like an absent
// path.
std::uint8_t kind_of(io::FileKind kind) {
  switch (kind) {
    case io::FileKind::Directory: return kWorkingTreeDirectory;
    case io::FileKind::File: return kWorkingTreeFile;
    default: return kWorkingTreeMissing;
  }
}

// 0 a changed file, 1 a changed folder or link, 2 unchanged, absent or
// unreadable. A failed change check is an error: taken as "unchanged" it
// would hold the scope back and report an empty diff as a success. A scope
// inside a linked repository is judged in the linked state that holds it.
asio::awaitable<StateResult<int>> path_change_kind(const ScopedDiffSide& side, const LinkOpener& open_link,
                                                   std::string_view key) {
  if (!side.state) co_return 2;
  auto resolved = co_await resolve_path_in_state(*side.state, *side.access, key, open_link);
  if (!resolved || resolved->ref.node == ROOT_NODE || resolved->ref.node == INVALID_NODE) co_return 2;
  // A scope inside a link is judged with the linked state and its own access. Both are held by
  // resolved, which must stay alive while these references are used.
  State& state = resolved->held.state ? *resolved->held.state : *side.state;
  const StoreAccess& access = resolved->held.state ? *resolved->held.access : *side.access;
  const NodeId id = resolved->ref.node;
  auto node = co_await read_state_node(state, access, id);
  if (!node) co_return 2;
  ReferenceStateCache cache;
  auto changed = co_await check_node_changed(state, access, cache, id, node->flags);
  if (!changed) co_return std::unexpected(std::move(changed).error());
  if (!*changed) co_return 2;
  co_return node->is_file() ? 0 : 1;
}

// A side with no state, or one already lost higher up, reports Missing instead of failing, so the
// walk can go on for the other side alone.
asio::awaitable<StateResult<PathWalkOutcome>> lookup_scope_component(const ScopedDiffSide& side, NodeId current,
                                                                     std::string_view rest) {
  if (current == INVALID_NODE || !side.state) {
    PathWalkOutcome missing;
    missing.kind = PathWalkOutcome::Kind::Missing;
    missing.node = INVALID_NODE;
    co_return missing;
  }
  co_return co_await walk_path_components(*side.state, *side.access, current, rest, true);
}

// A walk that stopped on a link keeps the link's node; only a missing path becomes INVALID_NODE.
NodeId reached(const PathWalkOutcome& walk) {
  return walk.kind == PathWalkOutcome::Kind::Missing ? INVALID_NODE : walk.node;
}

// The link address holds the hash at its start and the repository id from byte 32. The side
// returned is the linked repository's state, so node ids from the outer state no longer apply to
// it.
asio::awaitable<StateResult<ScopedDiffSide>> enter_link(const WorkingTreeRepository& repository,
                                                        const PathWalkOutcome& walk) {
  if (!repository.open_link) co_return std::unexpected(internal_error("Link error"));
  RepositoryId id{};
  Hash32 address{};
  std::memcpy(address.data(), walk.link_address.data(), address.size());
  std::memcpy(id.data(), walk.link_address.data() + 32, id.size());
  auto opened = co_await repository.open_link(id, address);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return ScopedDiffSide{opened->state, opened->access};
}

}  // namespace

// True means the pending state does not hold the path back. The root passes, and so does a state
// whose pending flags belong to rule sets the mode leaves off: with only the exclusion pending and
// only Inclusion in the mode, the answer is true. Otherwise the directory decision settles it,
// without the aside bits.
bool filter_pending_state_admits(const RepositoryFilter& filter, const FilterState& state, std::string_view key,
                                 std::uint16_t mode) {
  mode = filter_mode::without_aside(mode);
  if (key.empty() || key == ".") return true;
  const bool inclusion = (mode & filter_mode::Inclusion) && state.inclusion_pending;
  const bool exclusion = (mode & filter_mode::Exclusion) && state.exclusion_pending;
  if (!inclusion && !exclusion) return true;
  return filter_directory_decision(filter, state, key, key_path_depth(key), mode) == kAdmitted;
}

// The state passed in is that of the parent directory. The path is tested as a directory whatever
// it is on disk, since its kind is not known yet.
bool filter_holds_back_path(const RepositoryFilter& filter, const FilterState& state, const PathValue& path,
                            std::uint16_t mode) {
  const auto key = path::path_entry_as_str(path);
  if (filter_pending_state_admits(filter, state, key, mode)) return false;
  return advance_filter_state(filter, state, path::path_ref_as_str(path), key, true, mode).decision != kAdmitted;
}

// Takes the same steps as filter_holds_back_path but also announces the decision it reached.
// Nothing is announced when the pending state already admits the path.
bool announce_filter_decision(const RepositoryFilter& filter, const FilterState& state, const PathValue& path,
                              std::uint16_t mode) {
  const auto key = path::path_entry_as_str(path);
  if (filter_pending_state_admits(filter, state, key, mode)) return false;
  const auto decision = advance_filter_state(filter, state, path::path_ref_as_str(path), key, true, mode).decision;
  announce_filtered_path(path::path_ref_as_str(path), decision);
  return decision != kAdmitted;
}

// An absent path is an answer here, not an error: ENOENT and ENOTDIR give kWorkingTreeMissing,
// while a failure such as EACCES is returned. The last component is looked up through the metadata
// call, those before it through the stat call.
asio::awaitable<StateResult<std::uint8_t>> probe_working_tree_kind(std::string_view path,
                                                                   const WorkingTreeRepository& repository,
                                                                   bool last_component) {
  const PathValue value = path::vossel_path_value_from_str(path);
  if (!repository.working_tree) co_return std::unexpected(internal_error("repository context has no working-tree path"));
  auto placed = join_onto_provider_root(*repository.working_tree, value);
  if (!placed) co_return std::unexpected(std::move(placed).error().context("placing the mount below the root"));
  if (last_component) {
    auto status = co_await io_driver_path_metadata(*placed);
    if (!status) {
      if (means_missing(status.error())) co_return kWorkingTreeMissing;
      co_return std::unexpected(StateErrorSet(working_copy::make_provider_error_from_display(status.error())));
    }
    co_return kind_of(status->kind);
  }
  auto status = co_await io::io_driver_file_stat(io::default_io_driver(), *placed);
  if (!status) {
    if (means_missing(status.error())) co_return kWorkingTreeMissing;
    co_return std::unexpected(StateErrorSet(working_copy::make_provider_error_from_display(status.error())));
  }
  co_return kind_of(status->kind);
}

// 4,294,967,295 is the largest value accepted; one more is an error, so a length is never cut
// short silently.
StateResult<std::uint32_t> checked_u32_with_context(std::uint64_t value, std::string_view context) {
  if (value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(internal_error("out of range integral type conversion attempted").context(context));
  return static_cast<std::uint32_t>(value);
}

// Searches both states from their roots. A side without a state adds no source.
asio::awaitable<StateResult<std::vector<PathValue>>> collect_link_mount_paths(std::span<const ScopedDiffSide> states) {
  std::vector<LinkMountSource> sources;
  for (const auto& side : states)
    if (side.state) sources.push_back({side.state, side.access, ROOT_NODE});
  co_return co_await collect_distinct_link_mount_paths(sources, path::empty_vossel_path_value());
}

// The coroutine keeps references to repository, scope and producer, so they must outlive the
// await. The states come by value and may be moved on.
asio::awaitable<StateResult<StateDiffStream>> open_scoped_working_tree_diff(
    const WorkingTreeRepository& repository, ScopedDiffSide first, ScopedDiffSide second, const PathValue& scope,
    std::uint16_t mode, std::uint8_t override_byte, LinkMountMode link_mode, const WorkingTreeProducer& producer) {
  const RepositoryFilter& filter = repository.filter ? *repository.filter : *admit_all_filter();
  if (!repository.working_tree) co_return std::unexpected(internal_error("repository context has no working-tree path"));
  // Must come before the filter tests and before the mode is stored, so that a bypass reaches
  // both.
  mode = effective_filter_mode(mode, override_byte);
  WorkingTreeDiffStart start;
  start.mode = mode;

  const std::string_view scope_key = path::path_entry_as_str(scope);
  // For the whole repository both sides start at their root nodes, and the mounts are gathered
  // from the full states whatever link_mode says.
  if (scope_key.empty()) {
    const ScopedDiffSide both[] = {first, second};
    auto mounts = co_await collect_link_mount_paths(both);
    if (!mounts) co_return std::unexpected(std::move(mounts).error());
    start.first = std::move(first);
    start.second = std::move(second);
    start.first_node = ROOT_NODE;
    start.second_node = ROOT_NODE;
    start.mount_paths = std::move(*mounts);
    StreamProducer body = producer(std::move(start));
    co_return co_await spawn_state_stream_producer(std::move(body));
  }

  start.filter_state = filter_match_node_path(filter, scope);
  // Only a scope that the plain rules hold back pays for the change check. It is then tested again
  // with mode bits that fit the answer.
  if (filter_holds_back_path(filter, start.filter_state, scope, mode)) {
    auto change = co_await path_change_kind(second, repository.open_link, scope_key);
    if (!change) co_return std::unexpected(std::move(change).error());
    // A changed scope, kind 0 or 1, gains InclusionAside, so the inclusion rules may be set aside
    // for it. For kind 2 both aside bits go. The new bits serve this test alone; start.mode keeps
    // the original ones.
    const std::uint16_t again =
        *change != 2 ? static_cast<std::uint16_t>(mode | filter_mode::InclusionAside)
                     : static_cast<std::uint16_t>(mode & ~(filter_mode::InclusionAside | filter_mode::ExclusionAside));
    if (announce_filter_decision(filter, start.filter_state, scope, again)) co_return empty_state_stream();
  }

  // Resolve the scope through the links it crosses.
  ScopedDiffSide sides[2] = {first, second};
  NodeId nodes[2] = {ROOT_NODE, ROOT_NODE};
  // Stays at directory if the walk meets no link, because the disk is probed only at mounts.
  std::uint8_t disk_kind = kWorkingTreeDirectory;
  std::size_t offset = 0;
  // As spelled: the mount paths are probed on disk, where case may matter;
  // the name lookups fold case themselves.
  const std::string_view text = path::path_ref_as_str(scope);
  // Each round handles one mount. For "a/link/b" with a link at "a/link", the walk consumes 6
  // characters, the disk is probed at "a/link", and the next round starts at offset 7 with "b" in
  // the linked state.
  while (offset < text.size()) {
    const std::string_view rest = text.substr(offset);
    auto w1 = co_await lookup_scope_component(sides[0], nodes[0], rest);
    if (!w1) co_return std::unexpected(std::move(w1).error());
    const bool first_at_link = w1->kind == PathWalkOutcome::Kind::AtLink;
    // The second side is walked no further than the first side's link. Past that point the two
    // could be in different repositories.
    const std::size_t segment = first_at_link ? w1->consumed : rest.size();
    auto w2 = co_await lookup_scope_component(sides[1], nodes[1], rest.substr(0, segment));
    if (!w2) co_return std::unexpected(std::move(w2).error());
    const bool second_at_link = w2->kind == PathWalkOutcome::Kind::AtLink;
    // No link is left, so the walk covered the whole rest and these nodes are final. A side that
    // lacks the path ends with INVALID_NODE.
    if (!first_at_link && !second_at_link) {
      nodes[0] = reached(*w1);
      nodes[1] = reached(*w2);
      break;
    }
    // The second walk covers at most the first one's segment, so a link it
    // stopped on is the nearer one.
    const std::size_t mount_end = offset + (second_at_link ? w2->consumed : w1->consumed);
    const bool last = mount_end >= text.size();
    auto kind = co_await probe_working_tree_kind(text.substr(0, mount_end), repository, last);
    if (!kind) co_return std::unexpected(std::move(kind).error());
    disk_kind = *kind;
    bool go_on = false;
    if (second_at_link) {
      // The link is entered only if a directory stands at the mount on disk. Otherwise go_on stays
      // false and the walk ends at this link.
      if (*kind == kWorkingTreeDirectory) {
        auto entered = co_await enter_link(repository, *w2);
        if (!entered) co_return std::unexpected(std::move(entered).error());
        sides[1] = std::move(*entered);
        nodes[1] = w2->link_start;
        // Both sides link at the same mount, so the first enters its own link, which may name
        // another repository or revision.
        if (first_at_link && w1->consumed == w2->consumed) {
          auto entered_first = co_await enter_link(repository, *w1);
          if (!entered_first) co_return std::unexpected(std::move(entered_first).error());
          sides[0] = std::move(*entered_first);
          nodes[0] = w1->link_start;
        } else {
          // The first side has no link at this mount, so it counts as absent below it and the
          // later lookups report Missing.
          nodes[0] = INVALID_NODE;
        }
        go_on = true;
      }
    } else {
      // Only the first side met a link.
      bool second_is_directory = false;
      if (w2->kind == PathWalkOutcome::Kind::Found) {
        auto node = co_await read_state_node(*sides[1].state, *sides[1].access, w2->node);
        if (!node) co_return std::unexpected(std::move(node).error());
        second_is_directory = node->is_directory();
      }
      // Nothing on disk can lie below this mount: it is missing, or it is a file while the scope
      // goes deeper. The first side is dropped and the second continues with the node it reached,
      // if any.
      if (*kind == kWorkingTreeMissing || (*kind == kWorkingTreeFile && !last)) {
        nodes[0] = INVALID_NODE;
        nodes[1] = reached(*w2);
        go_on = true;
      } else if (*kind == kWorkingTreeDirectory && second_is_directory) {
        auto entered = co_await enter_link(repository, *w1);
        if (!entered) co_return std::unexpected(std::move(entered).error());
        sides[0] = std::move(*entered);
        nodes[0] = w1->link_start;
        nodes[1] = w2->node;
        go_on = true;
      }
    }
    // The descent ends here, for example when the mount is the last component and a file on disk.
    // Since offset is not moved, the prefix covers only the mounts entered in earlier rounds.
    if (!go_on) {
      nodes[0] = reached(*w1);
      nodes[1] = reached(*w2);
      break;
    }
    // Skips the slash after the mount. If the mount is the end of the scope, offset lands one past
    // the text and the loop ends.
    offset = mount_end + 1;
  }

  // The prefix is the part of the scope already consumed. It is 0 if no link was crossed and 7 for
  // "a/link/b". For the scope "a/link" itself offset is 7 as well, and the minimum brings it back
  // to the length, 6.
  auto prefix = checked_u32_with_context(std::min<std::uint64_t>(text.size(), offset), "measuring the scoped path");
  if (!prefix) co_return std::unexpected(std::move(prefix).error());
  start.prefix = *prefix;
  // Uses the states as passed in, not the linked ones reached by the descent, so the mounts are
  // listed from the outer roots.
  if (link_mode == LinkMountMode::States) {
    const ScopedDiffSide both[] = {first, second};
    auto mounts = co_await collect_link_mount_paths(both);
    if (!mounts) co_return std::unexpected(std::move(mounts).error());
    start.mount_paths = std::move(*mounts);
  } else if (link_mode == LinkMountMode::Nodes) {
    // Only the links below where the descent ended, as seen from there.
    std::vector<LinkMountSource> sources;
    // A side that ended without a node has nothing below it to search.
    for (int i = 0; i < 2; ++i)
      if (sides[i].state && nodes[i] != INVALID_NODE) sources.push_back({sides[i].state, sides[i].access, nodes[i]});
    auto mounts = co_await collect_distinct_link_mount_paths(sources, path::empty_vossel_path_value());
    if (!mounts) co_return std::unexpected(std::move(mounts).error());
    start.mount_paths = std::move(*mounts);
  }
  // From here on the start holds the sides after the descent. Each node id belongs to the state in
  // the same slot, so the two must be handed over together.
  start.first = std::move(sides[0]);
  start.second = std::move(sides[1]);
  start.first_node = nodes[0];
  start.second_node = nodes[1];
  start.disk_kind = disk_kind;
  StreamProducer body = producer(std::move(start));
  co_return co_await spawn_state_stream_producer(std::move(body));
}

}  // namespace vossel::state
