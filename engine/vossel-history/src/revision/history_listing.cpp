/*
 * Lists history by walking from a start revision along base_state links and emitting an event for
 * each revision. The start comes from an explicit revision, a branch or the caller's current
 * anchor, and flags from the execution context decide whether local data, the server or both are
 * consulted. Results leave through engine events, a single start event and then the revisions in
 * walk order, while the return value only tells success from failure. The walk ends at a zero
 * hash, at the length limit, before a revision older than the date limit, or after one recorded on
 * another branch when only one branch is wanted.
 */
#include "vossel/history/history_listing.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/state.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/metadata_blob.hpp"
#include "vossel/store_handles/metadata_values.hpp"

namespace vossel::history {

namespace {

using Error = RevisionHistoryError;

// Both flags false is the ordinary mode, in which local data and the server may both be used.
struct CallOptions {
  bool local = false;
  bool remote = false;
};

CallOptions call_options() {
  const auto context = storage::try_current_execution_context();
  // A call without an execution context gets the ordinary mode. stay_local counts the same as
  // local_only, so the rest of the listing has one flag to test.
  if (!context) return {};
  return {context->local_only || context->stay_local, context->remote_only};
}

RevisionLookupSource source_for(const CallOptions& options) {
  // Local is tested first, so it wins if both flags are set.
  if (options.local) return RevisionLookupSource::LocalOnly;
  if (options.remote) return RevisionLookupSource::RemoteOnly;
  return RevisionLookupSource::LocalAndRemote;
}

// 32 hexadecimal digits of a non-zero id, else a name (so 32 zero digits
// are a name): the local claim, else the server's. A local listing never
// asks the server.
asio::awaitable<BranchResult<BranchId>> resolve_branch_argument(const RepositoryHandle& repository,
                                                                const std::string& text, const CallOptions& options) {
  if (auto id = branch::parse_branch_id_text(text); id && *id != BranchId{}) co_return *id;
  // One co_await per statement: g++ 12 mishandles the temporaries of a
  // co_await inside a conditional expression.
  BranchResult<BranchId> named;
  if (options.local) {
    named = co_await branch::lookup_branch_name(repository, text);
  } else {
    named = co_await branch::resolve_branch_reference(repository, text);
  }
  if (!named) co_return std::unexpected(std::move(named).error().context("loading branch name"));
  co_return *named;
}

// The server's latest of the branch; zero when it cannot be had.
asio::awaitable<Hash32> remote_latest_or_zero(const RepositoryHandle& repository, const BranchId& branch) {
  // An error and a missing latest both collapse to zero, which the listing loop treats as nothing
  // to walk: the call then succeeds without emitting events.
  auto latest = co_await find::query_remote_latest(repository, branch);
  if (!latest || !*latest) co_return Hash32{};
  co_return **latest;
}

// The branch's "branch-head"; zero when absent or unreadable.
asio::awaitable<Hash32> local_head_or_zero(const RepositoryHandle& repository, const BranchId& branch) {
  auto head = co_await branch::load_branch_record(repository, branch::kBranchHeadRecord, branch);
  co_return head ? *head : Hash32{};
}

// A zero revision is a valid start and gives an empty listing. The reference stays empty when the
// start was a revision specifier that resolved without a branch.
struct Start {
  Hash32 revision{};
  std::optional<BranchId> reference;  // the branch `only_branch` compares with
};

// Tries the revision specifier, then the branch, then the anchor. The loader is not used when args
// names a branch, so it may be empty in that case.
asio::awaitable<std::expected<Start, Error>> find_start(const RepositoryHandle& repository,
                                                        const VosselRevisionHistoryArgs& args,
                                                        const CallOptions& options,
                                                        const CurrentAnchorLoader& current_anchor) {
  Start start;
  if (args.revision) {
    auto resolved =
        co_await resolve_revision_specifier_call(*args.revision, repository, source_for(options), current_anchor);
    if (!resolved) co_return std::unexpected(Error(std::move(resolved).error()).context("resolving revision for history"));
    start.revision = resolved->revision;
    if (resolved->branch) start.reference = resolved->branch->id;
    co_return start;
  }
  if (args.branch) {
    auto id = co_await resolve_branch_argument(repository, *args.branch, options);
    if (!id) co_return std::unexpected(Error(std::move(id).error()));
    start.reference = *id;
    if (options.remote) {
      start.revision = co_await remote_latest_or_zero(repository, *id);
    } else {
      start.revision = co_await local_head_or_zero(repository, *id);
      // In the ordinary mode the server is asked only when no local head was found, so a branch
      // without a local head can still be listed. A local listing keeps the zero.
      if (state::is_zero_hash(start.revision) && !options.local)
        start.revision = co_await remote_latest_or_zero(repository, *id);
    }
    co_return start;
  }
  if (!current_anchor)
    co_return std::unexpected(Error::internal("the call has no current anchor").context("deserializing current anchor"));
  auto anchor = co_await current_anchor();
  if (!anchor) co_return std::unexpected(Error(std::move(anchor).error()).context("deserializing current anchor"));
  start.reference = anchor->branch;
  // The anchor's own revision is the start only in the ordinary mode. With a flag set, the walk
  // starts from that side's latest of the anchor's branch, which can differ from the anchored
  // revision.
  if (options.local)
    start.revision = co_await local_head_or_zero(repository, anchor->branch);
  else if (options.remote)
    start.revision = co_await remote_latest_or_zero(repository, anchor->branch);
  else
    start.revision = anchor->revision;
  co_return start;
}

// The revision's metadata blob; none (logged) when it cannot be read.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> load_revision_metadata_for_report(
    const RepositoryHandle& repository, const state::State& revision) {
  const Hash32 address = state::read_state_header_digest(revision);
  auto blob = co_await state::read_metadata_blob(*repository.access, address);
  // An empty blob is treated like a failed read, so a returned value holds at least one byte.
  if (blob && !blob->empty()) co_return std::move(*blob);
  VOSSEL_LOG(base::kLogInfo, kHistoryLogTarget,
             "Reporting revision without branch, date and message, metadata " + find::revision_hex(address) +
                 " could not be read: " + (blob ? std::string("empty metadata") : blob.error().display()));
  co_return std::nullopt;
}

std::optional<std::uint64_t> metadata_u64(std::span<const std::uint8_t> blob, std::string_view key) {
  auto value = store_handles::find_metadata_value(blob, key);
  // A value that is not exactly eight bytes long counts as absent, which also keeps the loop's
  // indexing in bounds.
  if (!value || value->bytes.size() != 8) return std::nullopt;
  std::uint64_t out = 0;
  // The lowest byte comes first: 2C 01 followed by six zero bytes gives 0x2C + (1 << 8) = 44 + 256
  // = 300.
  for (std::size_t i = 0; i < 8; ++i) out |= std::uint64_t{value->bytes[i]} << (8 * i);
  return out;
}

// The "branch" entry: none when there is no such entry, an error when it is
// malformed.
std::expected<std::optional<BranchId>, Error> metadata_branch(std::span<const std::uint8_t> blob) {
  // Presence is checked first so that a missing entry is told apart from one that
  // read_metadata_id16 rejects.
  if (!store_handles::find_metadata_value(blob, "branch")) return std::nullopt;
  auto branch = store_handles::read_metadata_id16(blob, "branch");
  if (!branch) return std::unexpected(Error(std::move(branch).error()));
  return *branch;
}

}  // namespace

// The args are taken by value and live in the coroutine frame, while the repository is a reference
// that must stay valid until the awaitable completes.
asio::awaitable<RevisionHistoryResult> list_revision_history(const RepositoryHandle& repository,
                                                             VosselRevisionHistoryArgs args,
                                                             CurrentAnchorLoader current_anchor) {
  if (args.revision && args.branch) {
    VOSSEL_LOG(base::kLogInfo, kHistoryLogTarget, "Revision and branch are mutually exclusive options.");
    co_return std::unexpected(Error::internal("cannot specify both revision and branch in history options"));
  }
  const std::uint32_t length = args.length == 0 ? kDefaultHistoryLength : args.length;
  const CallOptions options = call_options();

  auto start = co_await find_start(repository, args, options, current_anchor);
  if (!start) co_return std::unexpected(std::move(start).error());
  Hash32 current = start->revision;
  std::optional<BranchId> reference = start->reference;

  std::uint32_t allowed = length;
  bool first = true;
  while (!state::is_zero_hash(current)) {
    // A local listing stays local; otherwise a revision not held here is
    // fetched with the stretch of line it starts.
    state::SharedState revision;
    if (options.local) {
      auto opened = co_await state::open_state_header(*repository.access, current);
      if (!opened) co_return std::unexpected(Error(std::move(opened).error()).context("deserializing state"));
      revision = std::move(*opened);
    } else {
      auto opened = co_await find::open_line_state(repository, current);
      if (!opened) co_return std::unexpected(Error(std::move(opened).error()).context("deserializing state"));
      revision = std::move(*opened);
    }
    const state::StateHeader header = revision->header();
    const auto metadata = co_await load_revision_metadata_for_report(repository, *revision);

    bool leaves_branch = false;
    std::optional<BranchId> recorded;
    if (metadata) {
      if (args.date != 0) {
        const auto timestamp = metadata_u64(*metadata, "timestamp");
        // A strictly older revision ends the whole walk before emitting anything; a timestamp
        // equal to args.date is still listed. If the first revision is already too old, there is
        // no start event either. Revisions without readable metadata or a usable timestamp pass
        // this check.
        if (timestamp && *timestamp < args.date) break;
      }
      auto entry = metadata_branch(*metadata);
      // A malformed branch entry is ignored here and leaves recorded empty. On the first revision,
      // when no branch was requested, the block below reads the entry again and returns the error.
      if (entry) recorded = *entry;
      // If the start supplied no reference, the first recorded branch becomes it. With reference A
      // and revisions recorded on A, A, B, A, the B revision is still emitted, because
      // leaves_branch is acted on only after the events, and the last A is not reached.
      if (args.only_branch && recorded) {
        if (!reference)
          reference = *recorded;
        else if (*recorded != *reference)
          leaves_branch = true;
      }
    }

    // This waits until the first revision has been opened and has passed the date check, so a
    // failed open sends no start event. The branch reported is the requested one, else the one in
    // the metadata, else a zero id.
    if (first) {
      first = false;
      BranchId history_branch{};
      if (args.branch) {
        auto id = co_await resolve_branch_argument(repository, *args.branch, options);
        if (!id) co_return std::unexpected(Error(std::move(id).error()));
        history_branch = *id;
      } else if (metadata) {
        auto entry = metadata_branch(*metadata);
        if (!entry) co_return std::unexpected(std::move(entry).error().context("getting branch from metadata"));
        history_branch = entry->value_or(BranchId{});
      }
      storage::emit_engine_event(
          storage::make_engine_event(kHistoryStartEvent, HistoryStartEvent{repository.id, history_branch}));
    }
    storage::emit_engine_event(storage::make_engine_event(
        kHistoryRevisionEvent, HistoryRevisionEvent{state::read_state_reference_hash(*revision),
                                                    header.revision_number, header.base_state,
                                                    header.second_state}));
    // The caller reads message, author and time from these (kind 3, one per entry).
    if (metadata) store_handles::collect_metadata_entries(*metadata);
    // With a length of 3, allowed goes 2, 1, 0 and the loop stops below without opening a fourth
    // revision.
    --allowed;
    if (leaves_branch || allowed == 0) break;
    // Only base_state is followed; second_state goes out in the event, but the walk does not visit
    // it. A zero base_state ends the loop.
    current = header.base_state;
  }
  co_return RevisionHistoryResult{};
}

}  // namespace vossel::history
