/*
 * Works out where one requested scan path stands, first in the given state and then, if that does
 * not settle it, on disk and in the filter. A plain hit or miss in the state returns at once; a
 * walk that stops at a link or an engine folder, or that fails, takes the longer route. The result
 * carries the state and node to scan from, an untracked flag, a target class and possibly an
 * error, which travels inside the result and does not cut the work short.
 */
#include "vossel/status/scan_target.hpp"

#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

namespace {

constexpr std::string_view kScanTargetContext = "resolving scan target";

enum class TargetWalk { Ordinary, Link, EngineFolder, Error };

// The component at which a walk that found nothing stopped.
std::string_view stopping_component(std::string_view path, const state::PathWalkOutcome& walked) {
  // Skips the separator after the consumed part, except at the root, where nothing was consumed.
  // For "lib/x/y" stopped at lib with 3 consumed, begin is 4 and the result is "x".
  const std::size_t begin = walked.node == state::ROOT_NODE ? 0 : walked.consumed + 1;
  if (begin >= path.size()) return {};
  const std::string_view rest = path.substr(begin);
  return rest.substr(0, rest.find('/'));
}

// What the disk says of a path the state could not settle: present (and whether as a
// file) or missing. A provider failure counts as present and not a file.
struct DiskAnswer {
  bool present = true;
  bool file = false;
};

asio::awaitable<DiskAnswer> scan_target_on_disk(const ScanTargetInputs& in) {
  // Without an operation there is no provider to ask; the default answer counts as present, so the
  // path is not reported missing.
  if (!in.operation) co_return DiskAnswer{};
  auto metadata = co_await working_copy::provider_path_metadata(in.operation, in.path);
  if (!metadata) co_return DiskAnswer{};
  co_return DiskAnswer{metadata->kind != working_copy::PathKind::Absent, metadata->kind == working_copy::PathKind::File};
}

std::uint8_t scan_target_filter_decision(const ScanTargetInputs& in, bool present_as_file) {
  if (!in.filter) return filter::kFilterAdmitted;
  // From the parent's position: the path's own position takes it as a folder,
  // which would let a folder-only rule hold back a file of that name.
  const filter::FilterPosition parent = filter::filter_match_path(*in.filter, path::vossel_path_value_parent(in.path));
  const auto step = filter::filter_admits_path(*in.filter, parent, in.path, !present_as_file,
                                               filter::kFilterIgnoreSet | filter::kFilterViewSet, true);
  if (step.decision != filter::kFilterAdmitted) filter::emit_path_event(in.path, step.decision);
  return step.decision;
}

}  // namespace

asio::awaitable<ScanTargetResolution> resolve_scan_target(ScanTargetInputs in) {
  ScanTargetResolution out;
  // Starts as the given state with no node, which is what an untracked path keeps.
  out.entry = scan::ScanSide{in.state, in.access, state::INVALID_NODE};
  const std::string_view text = path::path_ref_as_str(in.path);

  TargetWalk walk = TargetWalk::Ordinary;
  state::NodeId stood = state::ROOT_NODE;
  auto walked = co_await state::walk_path_components(*in.state, *in.access, state::ROOT_NODE, text, false);
  if (!walked) {
    walk = TargetWalk::Error;
    out.walk_error.emplace(StatusError(std::move(walked).error()).context(kScanTargetContext));
  } else if (walked->kind == state::PathWalkOutcome::Kind::AtLink) {
    walk = TargetWalk::Link;
  } else if (walked->kind == state::PathWalkOutcome::Kind::Missing &&
             state::is_engine_folder_component(stopping_component(text, *walked))) {
    walk = TargetWalk::EngineFolder;
    // The folder reached last is kept because its flags help decide the class further down.
    stood = walked->node;
  }

  if (walk == TargetWalk::Ordinary) {
    if (walked->kind == state::PathWalkOutcome::Kind::Found) out.entry.node = walked->node;
    out.untracked = walked->kind != state::PathWalkOutcome::Kind::Found;
    co_return out;
  }
  out.untracked = true;

  // The walk stopped at the link, so the path is looked up again through it. On success the entry
  // switches to the state that owns the node, as an id has no meaning in another state.
  // NodeNotFound is no error here: the path just stays untracked.
  if (walk == TargetWalk::Link) {
    auto found = co_await state::find_node_by_path(*in.state, *in.access, text, in.open_link);
    if (found && !state::is_no_node(found->node)) {
      auto opened = co_await in.open_link(found->repository, found->state);
      if (opened) {
        out.entry = scan::ScanSide{std::move(opened->state), std::move(opened->access), found->node};
        out.untracked = false;
        co_return out;
      }
      out.walk_error.emplace(StatusError(std::move(opened).error()).context(kScanTargetContext));
    } else if (!found && !found.error().is<error_set::NodeNotFound>()) {
      out.walk_error.emplace(StatusError(std::move(found).error()).context(kScanTargetContext));
    }
  }

  const DiskAnswer disk = co_await scan_target_on_disk(in);
  if (!disk.present) {
    if (in.report_missing)
      storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::InvalidPathIgnored,
                                                            storage::InvalidPathIgnoredEvent{storage::EventText::copy(text)}));
    out.target_class = kScanTargetMissing;
    co_return out;
  }
  const std::uint8_t decision = scan_target_filter_decision(in, disk.file);
  if (decision == filter::kFilterAdmitted && walk == TargetWalk::EngineFolder) {
    auto node = co_await state::read_state_node(*in.state, *in.access, stood);
    if (node && (node->flags & 0x3) == 0) out.target_class = kScanTargetEngineFolder;
  }
  co_return out;
}

}  // namespace vossel::status
