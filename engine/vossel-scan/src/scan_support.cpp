/*
 * Holds the steps the scan handlers share: building mark requests, reading nodes, and building and
 * sending change records. A report runs from two checked reads through change_side, which wraps a
 * node and its record into one side, to send_pair, which picks the channel or the subtree walk.
 * Nothing is kept here between calls; state, access, filter, budget and sender come in through the
 * sides and the run.
 */
#include "scan_support.hpp"

#include "vossel/diff/diff_budget.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {

// Bytes without a case of their own, which are 2 and everything from 6 up, become DiffOnly, so an
// unknown byte does not lead to a staging or dirty-marking mode.
ScanMode scan_mode_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 0:
    case 1:
      return ScanMode::Stage;
    case 3:
      return ScanMode::DiffOnlyPaired;
    case 4:
    case 5:
      return ScanMode::MarkDirty;
    default:
      return ScanMode::DiffOnly;
  }
}

// A disk entry that is neither a file nor a directory is reported as NotExist, while its size,
// time and executable bit are still copied.
state::ObservedEntry DiskInfo::observed() const {
  state::ObservedEntry out;
  out.kind = kind == disk_kind::File        ? state::ObservedEntry::Kind::File
             : kind == disk_kind::Directory ? state::ObservedEntry::Kind::Directory
                                            : state::ObservedEntry::Kind::NotExist;
  out.executable = executable;
  out.size = size;
  out.mtime = mtime;
  return out;
}

namespace detail {

// An empty folder path is the root, so any requested path matches it; an empty request list
// matches nothing.
bool requested_at_or_below(const ScanRun& run, const PathValue& folder) {
  const auto key = path::path_entry_as_str(folder);
  for (const auto& requested : run.requested_paths) {
    const auto r = path::path_entry_as_str(requested);
    // The '/' test keeps siblings apart. For the folder "a/b", the requests "a/b" and "a/b/c"
    // match, "a/bc" fails because its character at index 3 is 'c', and "a" fails because it lies
    // above.
    if (key.empty() || r == key || (r.size() > key.size() && r.starts_with(key) && r[key.size()] == '/')) return true;
  }
  return false;
}

state::MarkRequest change_mark(NodeId node, ScanMode mode, std::uint16_t node_flags, std::uint16_t staged_action,
                               std::uint16_t staged_mask, std::uint16_t dirty_bits) {
  state::MarkRequest request;
  request.node = node;
  if (stages(mode)) {
    // The mask is applied before the action is added, so bits of the action outside the mask
    // survive. Node flags 0x0061 with mask 0x7FE0 give 0x0060, then the action's bits are set on
    // top.
    request.staged = state::MarkPart{static_cast<std::uint16_t>((node_flags & staged_mask) | staged_action), true};
    if (staging_merges(node_flags)) return request;
  }
  request.dirty = state::MarkPart{dirty_bits, true};
  request.ext_value = 0;
  return request;
}

state::MarkRequest trace_mark(NodeId folder) {
  state::MarkRequest request;
  request.node = folder;
  request.dirty = state::MarkPart{nf::Dirty, false};
  return request;
}

// The coroutine holds references only, so side and request must live until it has finished.
// Callers that pass a temporary request await it in the same expression, which keeps it alive.
asio::awaitable<StateResult<void>> mark(const ScanSide& side, const state::MarkRequest& request) {
  co_return co_await state::mark_node_and_ancestors(*side.state, *side.access, request);
}

// An error and an absent node look the same to the caller, so this suits only places where both
// lead to the same step.
asio::awaitable<std::optional<state::Node>> read_node_lenient(const ScanSide& side) {
  if (!side.state || side.node == state::INVALID_NODE) co_return std::nullopt;
  auto read = co_await state::read_state_node(*side.state, *side.access, side.node);
  if (!read) co_return std::nullopt;
  co_return *read;
}

// Callers have two tests to make: the outer result for a failed read, then the inner optional for
// a node that is not there.
asio::awaitable<StateResult<std::optional<state::Node>>> read_node_checked(const ScanSide& side) {
  if (!side.state || side.node == state::INVALID_NODE) co_return std::optional<state::Node>{};
  auto read = co_await state::read_state_node(*side.state, *side.access, side.node);
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return std::optional<state::Node>{*read};
}

// The record decides whether the side has a node: without one the mapping gets INVALID_NODE even
// if `side.node` is valid, and address, flags and mode keep their defaults. Path, state and
// repository are filled in either way.
state::NodeChangeState change_side(const ScanSide& side, const PathValue& path, const ScanRun& run,
                                   const std::optional<state::Node>& record,
                                   std::optional<state::ObservedEntry> observed) {
  state::NodeChangeState out;
  out.observed = observed;
  auto repository = std::make_shared<state::ChangeRepository>();
  repository->access = side.access;
  repository->filter = run.filter;
  out.mapping.repository = std::move(repository);
  out.mapping.state = side.state;
  out.mapping.path = path;
  out.mapping.node = record ? side.node : state::INVALID_NODE;
  if (record) {
    out.address = record->address;
    out.flags = record->flags;
    out.mode = record->mode;
  }
  return out;
}

// Only an Add or Delete of a real node without File or Link flags is expanded, through
// send_node_pair_change with the run's budget. Any other pair becomes a single record, and then
// `filter` is not used.
asio::awaitable<StateResult<void>> send_pair(state::NodeChangeState from, state::NodeChangeState to,
                                             std::uint16_t action, std::uint16_t extra_flags, const ScanRun& run,
                                             const state::FilterState& filter) {
  const bool to_real = is_real_node(to.mapping.node);
  const bool from_real = is_real_node(from.mapping.node);
  // This reference points into `from` or `to`, so it may be used only before they are moved from
  // below.
  const state::NodeChangeState& folder_side = action == state::change_action::Delete ? from : to;
  const bool expands = (action == state::change_action::Add || action == state::change_action::Delete) &&
                       is_real_node(folder_side.mapping.node) && (folder_side.flags & (nf::File | nf::Link)) == 0;
  if (!expands) {
    // Nothing below to walk: the record goes straight to the channel, with
    // the flags of the node its sides already hold.
    state::NodeChange change;
    // The to side wins when both have a real node. A Delete has none there and so takes the flags
    // of the node that went away.
    const std::uint16_t node_flags = to_real ? to.flags : from_real ? from.flags : 0;
    change.flags = static_cast<std::uint16_t>(state::change_flags_from_node_flags(node_flags) | extra_flags);
    change.action = action;
    change.from = std::move(from);
    change.to = std::move(to);
    co_return co_await state::send_state_diff_item(run.sender, std::move(change));
  }
  diff::NodePairChange request;
  request.from = std::move(from);
  request.to = std::move(to);
  request.action = action;
  request.extra_flags = extra_flags;
  request.filter_mode = run.request_flags;
  request.filter_state = filter;
  request.budget = run.budget;
  co_return co_await diff::send_node_pair_change(std::move(request), run.sender);
}

namespace {

asio::awaitable<StateResult<void>> report_records(const ScanEntry& entry, const ScanRun& run,
                                                  std::uint16_t extra_flags,
                                                  const std::optional<PathValue>& rename_path,
                                                  const std::optional<state::Node>& working,
                                                  const std::optional<state::Node>& reference) {
  const PathValue& from_path = rename_path ? *rename_path : entry.path;
  // The missing reference is tested first, so a rename path without a reference record still gives
  // Add, not Move, though the from side carries the rename path.
  const std::uint16_t action = !reference  ? state::change_action::Add
                               : rename_path ? state::change_action::Move
                                             : state::change_action::Keep;
  auto from_side = change_side(entry.b, from_path, run, reference);
  auto to_side = change_side(entry.a, entry.path, run, working, entry.disk.observed());
  co_return co_await send_pair(std::move(from_side), std::move(to_side), action, extra_flags, run, entry.filter);
}

}  // namespace

asio::awaitable<StateResult<void>> report_node_checked(const ScanEntry& entry, const ScanRun& run,
                                                       std::uint16_t extra_flags,
                                                       const std::optional<PathValue>& rename_path) {
  // Both reads finish before anything is sent, so an error on either side leaves no half-told
  // change in the channel. The two results live in this frame while report_records works on
  // references to them.
  auto working = co_await read_node_checked(entry.a);
  if (!working) co_return std::unexpected(std::move(working).error());
  auto reference = co_await read_node_checked(entry.b);
  if (!reference) co_return std::unexpected(std::move(reference).error());
  co_return co_await report_records(entry, run, extra_flags, rename_path, *working, *reference);
}

}  // namespace detail
}  // namespace vossel::scan
