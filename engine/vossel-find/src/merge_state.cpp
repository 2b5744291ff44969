/*
 * Derives from a state header which kind of merge is in progress, hands out the staged state to
 * callers that expect a certain kind, and renders merge arguments as debug text. load_merge_state
 * takes the staged state from the caller or through the current anchor and then lets
 * merge_kind_of_state decide whether it fits.
 */
#include "vossel/find/merge_state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/error_set/debug_form.hpp"

namespace vossel::find {

// The first matching test wins, so their order matters: flags 0x14 has both 0x10 and 0x4 set and
// gives 3, not 1. The link_merge_state hash counts only when none of the three bits is set.
std::uint8_t merge_kind_of_state(const state::StateHeader& header) {
  if (header.flags & 0x8) return 2;
  if (header.flags & 0x10) return 3;
  if (header.flags & 0x4) return 1;
  return state::is_zero_hash(header.link_merge_state) ? kNoMerge : kBranchMerge;
}

asio::awaitable<BranchResult<state::SharedState>> load_merge_state(const RepositoryHandle& repository,
                                                                   state::StagedAnchorStore& anchors,
                                                                   std::optional<state::SharedState> staged,
                                                                   std::uint8_t expected) {
  // A state supplied by the caller is used as it is and the anchor is not read. It must not hold a
  // null pointer, since its header is read below.
  if (!staged) {
    auto anchor = co_await anchors.load();
    if (!anchor) co_return std::unexpected(BranchError(std::move(anchor).error()).context("loading current anchor"));
    auto opened = co_await state::open_state_header(*repository.access, anchor->value_or(Hash32{}));
    if (!opened) co_return std::unexpected(BranchError(std::move(opened).error()).context("deserializing staged state"));
    staged = std::move(*opened);
  }
  const std::uint8_t kind = merge_kind_of_state((*staged)->header());
  // The match is tested first, so a caller that expects kNoMerge gets the state as well. After
  // that, a different merge and no merge at all are told apart by their messages.
  if (kind == expected) co_return std::move(*staged);
  if (kind != kNoMerge) co_return std::unexpected(BranchError::internal("Invalid merge type"));
  co_return std::unexpected(BranchError::internal("No merge is in progress"));
}

namespace {

using error_set::DebugValue;

DebugValue text(const std::string& s) { return DebugValue::quoted(s); }
DebugValue flag(bool b) { return DebugValue::atom(b ? "true" : "false"); }
DebugValue list(const std::vector<std::string>& items) {
  DebugValue out = DebugValue::list();
  for (const auto& item : items) out.item(text(item));
  return out;
}

}  // namespace

// Field names and their order are written out by hand, so a field added to the struct stays out of
// the text until it is added here.
std::string debug_form(const VosselBranchMergeStartArgs& args) {
  return DebugValue::record("VosselBranchMergeStartArgs")
      .field("branch", text(args.branch))
      .field("message", text(args.message))
      .field("no_commit", flag(args.no_commit))
      .field("link", text(args.link))
      .field("ignore_links", flag(args.ignore_links))
      .field("inherit_metadata", list(args.inherit_metadata))
      .field("link_paths", list(args.link_paths))
      .field("link_messages", list(args.link_messages))
      .render(false);
}

std::string debug_form(const VosselBranchMergeResolveTheirsArgs& args) {
  return DebugValue::record("VosselBranchMergeResolveTheirsArgs").field("paths", list(args.paths)).render(false);
}

}  // namespace vossel::find
