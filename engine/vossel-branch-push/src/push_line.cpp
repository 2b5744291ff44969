/*
 * Brings one target's revisions to the server in order: it creates or restores the remote branch
 * where needed, uploads the fragments of a revision, then asks the server to move the branch to
 * it. `target.expected_parent` runs through the whole push as the hash the next revision must
 * build on, and it follows the server's answers; a revision with another base is rewritten onto it
 * first. Content goes ahead of the branch call, which can fail on a missing fragment. The local
 * head and last sync records follow what the server took. A dry run walks the same line without
 * changing the remote branch or those records.
 */
#include "vossel/branch_push/push_line.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch_push/push_fragments.hpp"
#include "vossel/branch_push/push_records.hpp"
#include "vossel/branch_push/push_reconcile.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_push {
namespace {

using service_client::RevisionServiceClient;

void line_log(const std::string& text) { VOSSEL_LOG(base::kLogInfo, kPushLogTarget, text); }

// Serves both the event before a creation, where `latest` is empty, and the one after it, where it
// is the hash the branch then stands on.
RemoteBranchCreateEvent create_event(const PushTarget& target, const Hash32& latest) {
  return RemoteBranchCreateEvent{target.repository->id, target.branch, latest};
}

// BranchCreate with the branch's own name, category, creator and parents.
asio::awaitable<BranchResult<Hash32>> create_remote_branch(RevisionServiceClient& client, const PushTarget& target) {
  service_client::BranchCreateRequest request;
  request.id = target.branch;
  auto block = co_await branch::load_branch_metadata(*target.repository, target.branch);
  // Metadata is optional here: if the block does not load, the request goes out with the id alone,
  // and a field that does not read is left at its default.
  if (block) {
    if (auto name = branch::read_branch_name(*block)) request.name = std::string(*name);
    if (auto category = branch::read_branch_category(*block)) request.category = std::string(*category);
    if (auto creator = branch::read_branch_creator(*block)) request.creator = std::string(*creator);
    for (const auto& point : branch::read_branch_parent_metadata(*block))
      request.stack.push_back(service_client::RemoteStackEntry{point.revision, point.branch});
  }
  auto created = co_await client.branch_create(std::move(request));
  if (!created) co_return std::unexpected(BranchError(std::move(created).error()).context("creating branch on remote"));
  co_return created->latest;
}

bool is_missing_fragment(const error_set::TransportError& error) {
  return error.is<error_set::AddressNotFound>();
}

// The fragment a "missing fragment" answer names, as its address alone: the
// messages name the fragment, not the error around it.
std::string missing_fragment_of(const error_set::TransportError& error) {
  // Falls back to the full error text for any other error, so the result can go into a message
  // either way.
  const auto* missing = error.get_if<error_set::AddressNotFound>();
  return missing ? missing->inner.address.to_hex() : error.display();
}

// The branch a revision's metadata names; zero when it names none.
asio::awaitable<BranchResult<BranchId>> metadata_branch_of(const RepositoryHandle& repository, const state::State& state) {
  const Hash32 digest = state::read_state_header_digest(state);
  if (is_zero(digest)) co_return BranchId{};
  auto blob = co_await state::read_metadata_blob(*repository.access, digest);
  if (!blob) co_return std::unexpected(BranchError(std::move(blob).error()).context("deserializing metadata"));
  auto id = store_handles::read_metadata_id16(*blob, "branch");
  // Metadata without a "branch" entry gives the same zero id as no metadata at all.
  // push_branch_line takes zero to mean that the revision may go to the target's branch.
  co_return id ? *id : BranchId{};
}

// Moves the local head from `from` to `pushed` and records the last sync.
// A head that moved meanwhile is left alone.
asio::awaitable<BranchResult<void>> record_local_latest(const PushTarget& target, const Hash32& from,
                                                        const Hash32& pushed) {
  const RepositoryHandle& repository = *target.repository;
  line_log("Recording pushed revision " + hex32(pushed) + " as the local latest of branch " +
           branch::branch_hex(target.branch));
  // With equal hashes there is no head to move, so the head is read just to see whether a commit
  // came in meanwhile. A head that cannot be read does not hold back the sync record.
  if (from == pushed) {
    auto head = co_await find::load_branch_head(repository, target.branch);
    if (head && *head != from) {
      line_log("Not recording pushed revision " + hex32(pushed) + ", the local latest moved on");
      co_return BranchResult<void>{};
    }
  } else {
    // `from` is the head this push expects to replace. If it was A and a commit has made it C, the
    // store answers BranchAdvanced and C stays. That is no failure of the push, since the server
    // already has the revision, but the last sync is then left as it was too.
    auto stored = co_await branch::store_branch_latest(repository, target.branch, from, pushed);
    if (!stored) {
      if (stored.error().is<error_set::BranchAdvanced>()) {
        line_log("Not recording pushed revision " + hex32(pushed) + ", the local latest moved on");
        co_return BranchResult<void>{};
      }
      co_return std::unexpected(std::move(stored).error().context("setting new latest revision for branch"));
    }
  }
  co_await branch::store_branch_last_sync(repository, target.branch, pushed);
  co_return BranchResult<void>{};
}

// The nothing-to-push path: the server already stands on the target's
// revision; only the local records may need to follow.
asio::awaitable<BranchResult<void>> record_pushed_revision(const PushTarget& target, const PushSwitches& switches) {
  const RepositoryHandle& repository = *target.repository;
  const Hash32 pushed = target.revision;
  // For layers and links the local head is not touched on this path. The last sync is written when
  // it differs or cannot be read.
  if (target.kind != TargetKind::Repository) {
    if (switches.dry_run) co_return BranchResult<void>{};
    auto last = co_await load_branch_last_sync(repository, target.branch);
    if (!last || *last != pushed) co_await branch::store_branch_last_sync(repository, target.branch, pushed);
    co_return BranchResult<void>{};
  }
  auto head = co_await find::load_branch_head(repository, target.branch);
  if (!head) {
    line_log("Not recording pushed revision " + hex32(pushed) + ", the local latest is unread: " +
             head.error().display());
    co_return BranchResult<void>{};
  }
  if (*head == pushed) {
    auto status = co_await load_branch_head_status(repository, target.branch);
    auto last = co_await load_branch_last_sync(repository, target.branch);
    // Nothing is written only if both records can be read, the status is false and the last sync
    // already names `pushed`. If any of these does not hold, the records are written again.
    if (status && !*status && last && *last == pushed) co_return BranchResult<void>{};
  } else if (!is_zero(*head)) {
    auto local = co_await state::open_state_header(*repository.access, *head);
    if (!local) {
      line_log("Local latest " + hex32(*head) + " is unread: " + local.error().display());
      co_return BranchResult<void>{};
    }
    // The head may move only if `pushed` descends from it, and its revision number tells the
    // search where to give up.
    const std::uint64_t bound = (*local)->header().revision_number;
    const Hash32 sought = *head;
    find::HistorySearch search;
    search.start = pushed;
    search.limit = kHistorySearchLimit;
    // Walks back from `pushed` until a state names the head as either parent. With the head at
    // number 5 and `pushed` at 8, states 8 and 7 continue and 6 matches through its base. A state
    // numbered 5 or lower that does not name the head ends the search, as the head cannot lie
    // further back. The parents are compared before the number, so a match is not lost to the
    // bound.
    search.decide = [sought, bound](const state::State& state, std::span<const std::uint8_t>) {
      const auto header = state.header();
      if (header.base_state == sought || header.second_state == sought) return find::HistoryVerdict::Match;
      if (header.revision_number > bound) return find::HistoryVerdict::Continue;
      return find::HistoryVerdict::Abort;
    };
    // A search without a match leaves the local records alone and still counts as success, because
    // the server side has nothing left to do.
    auto found = co_await find::search_branch_history(repository, std::move(search));
    if (!found) {
      VOSSEL_LOG(base::kLogInfo, kFindLogTarget,
                 "Revision " + hex32(sought) + " not found on the history of " + hex32(pushed) + ": " +
                     found.error().display());
      co_return BranchResult<void>{};
    }
  }
  if (switches.dry_run) co_return BranchResult<void>{};
  // A zero head gets here without a search: there is no local revision that the move could lose.
  co_return co_await record_local_latest(target, *head, pushed);
}

}  // namespace

// Changes `target` as it goes: `expected_parent`, the remote latest in `reconciliation` and
// `server_merged` follow the server's answers, so after an error part of the way through they show
// how far the line came. Revisions that the server took before the error stay there.
asio::awaitable<BranchResult<void>> push_branch_line(PushTarget& target, bool fast_forward_merge) {
  const PushSwitches switches = PushSwitches::current();
  const RepositoryHandle& repository = *target.repository;
  Reconciliation& reconciliation = target.reconciliation;

  auto connected = co_await branch::connect_revision_service(repository);
  if (!connected) co_return std::unexpected(std::move(connected).error().context("acquiring revision protocol"));
  RevisionServiceClient& client = **connected;
  announce_push_line(target);

  if (reconciliation.remote_branch.deleted && !switches.dry_run) {
    line_log("Branch deleted on server, restoring via branch_create");
    auto restored = co_await create_remote_branch(client, target);
    if (!restored) co_return std::unexpected(std::move(restored).error());
  }

  target.expected_parent = reconciliation.remote_branch.latest;
  // Both sides at the same hash with an empty line means there is nothing to send. If that hash is
  // zero the branch is empty on both sides, and there is nothing to record either.
  if (target.revision == reconciliation.remote_branch.latest && reconciliation.line.empty()) {
    if (is_zero(target.revision)) co_return BranchResult<void>{};
    co_return co_await record_pushed_revision(target, switches);
  }

  if (!reconciliation.remote_known()) {
    emit_push_event(kRemoteBranchCreateEvent, std::any(create_event(target, {})));
    const Hash32 base = reconciliation.base.value_or(Hash32{});
    if (!switches.dry_run) {
      auto created = co_await create_remote_branch(client, target);
      if (!created) co_return std::unexpected(std::move(created).error());
      // A line without a base starts a new history on the server, or (when
      // the walk stopped at a parent in step with the server) continues its
      // branch point: a server may start the new branch at either.
      bool starts_right = *created == base;
      // With a known base, only that base will do. Without one, an empty branch or the first
      // parent's revision is accepted. Any other hash stops the push before an upload, since the
      // loop below would otherwise rewrite the line onto a revision it was never based on.
      if (!starts_right && !reconciliation.base) {
        auto metadata = co_await load_push_branch_metadata(repository, target.branch);
        starts_right = is_zero(*created) ||
                       (metadata && !metadata->parents.empty() && metadata->parents.front().revision == *created);
      }
      if (!starts_right)
        co_return std::unexpected(make_branch_error_from_text("Failed to create branch " +
                                                              branch::branch_hex(target.branch) +
                                                              ", remote latest now at " + hex32(*created)));
      target.expected_parent = *created;
      co_await branch::store_branch_last_sync(repository, target.branch, *created);
    }
    emit_push_event(kRemoteBranchCreatedEvent, std::any(create_event(target, target.expected_parent)));
  }

  // Checked once ahead of the loop, so a push with revisions to send fails before it rewrites or
  // stores a state. An empty line needs no storage session and passes.
  if (!reconciliation.line.empty() && !repository.access->connection)
    co_return std::unexpected(
        BranchError::make(error_set::NotConnected{repository.access->connection_error
                                                      ? repository.access->connection_error->display()
                                                      : std::string("no storage session")})
            .context("opening storage session"));

  // The local head as this push last left it: the one a server merge may
  // move on from.
  Hash32 own_head = target.revision;
  for (const LineEntry& entry : reconciliation.line) {
    // Entries off the line get their content uploaded and nothing more. `expected_parent` stays as
    // it is, so the next revision on the line is still compared with the last one that was on it.
    if (!entry.on_line) {
      auto opened = co_await state::open_state_header(*repository.access, entry.revision);
      if (!opened)
        co_return std::unexpected(BranchError(std::move(opened).error()).context("deserializing divergent revision state"));
      auto uploaded = co_await collect_push_fragments(target, entry.revision, CollectionMode::AddedToParent,
                                                      switches.dry_run);
      if (!uploaded) co_return uploaded;
      continue;
    }

    auto opened = co_await state::open_state_header(*repository.access, entry.revision);
    if (!opened) co_return std::unexpected(BranchError(std::move(opened).error()).context("deserializing revision state"));
    state::SharedState state = *opened;
    Hash32 revision = entry.revision;
    // One rewrite carries on down the line. If the server stands on S and the line is R1, R2, then
    // R1 is stored anew on S under another hash; R2 still names the old R1 as its base, so it is
    // rewritten as well. A zero `expected_parent` gives nothing to compare with, and the base is
    // kept.
    if (!is_zero(target.expected_parent) && target.expected_parent != state->header().base_state) {
      emit_push_event(kReparentStartEvent,
                      std::any(PushRevisionEvent{repository.id, target.branch, revision, target.expected_parent, {}}));
      const Hash32 parent = target.expected_parent;
      state->update_header([&parent](state::StateHeader& header) { header.base_state = parent; });
      state->mark_dirty();
      // Has to come before the upload, which opens the state by its hash; that is why a dry run
      // stores it too. From here on `revision`, not `entry.revision`, names what is pushed.
      auto stored = co_await state::store_state(*state, *repository.access);
      if (!stored) co_return std::unexpected(BranchError(std::move(stored).error()).context("serializing state"));
      emit_push_event(kReparentStoredEvent,
                      std::any(ReparentStoredEvent{repository.id, target.branch, *stored}));
      revision = *stored;
    }

    auto uploaded = co_await collect_push_fragments(target, revision, CollectionMode::AddedToParent, switches.dry_run);
    if (!uploaded) co_return uploaded;

    auto named = co_await metadata_branch_of(repository, *state);
    if (!named) co_return std::unexpected(std::move(named).error());
    // A revision whose metadata names another branch has its content on the server by now but is
    // not offered as this branch's latest, and `expected_parent` does not move to it.
    if (!is_zero(*named) && *named != target.branch) continue;

    emit_push_event(kRevisionContentPushedEvent,
                    std::any(RevisionContentPushedEvent{repository.id, target.branch, revision,
                                                        reconciliation.remote_branch.latest}));
    std::optional<std::string> message;
    if (!switches.dry_run && revision != reconciliation.remote_branch.latest) {
      service_client::BranchPushRequest request{target.branch, revision, switches.force, fast_forward_merge};
      // Each repair is tried once for a revision, which bounds the loop: at most one call fails
      // with NotFound, one with a missing fragment, and a third gives the final answer. The same
      // request is sent each time.
      bool recreated = false;
      bool repaired = false;
      service_client::TransportResult<service_client::BranchPushAnswer> answer;
      for (;;) {
        answer = co_await client.branch_push(request);
        if (answer) break;
        if (answer.error().is<error_set::NotFound>() && !recreated) {
          recreated = true;
          line_log("Branch push returned NotFound, recreating branch on server");
          emit_push_event(kRemoteBranchCreateEvent, std::any(create_event(target, {})));
          auto created = co_await create_remote_branch(client, target);
          if (!created) co_return std::unexpected(std::move(created).error());
          emit_push_event(kRemoteBranchCreatedEvent, std::any(create_event(target, *created)));
          continue;
        }
        if (is_missing_fragment(answer.error())) {
          const std::string fragment = missing_fragment_of(answer.error());
          if (repaired)
            co_return std::unexpected(
                make_branch_error_from_text("pushing branch to remote, missing fragment " + fragment));
          repaired = true;
          line_log("Branch push missing fragment " + fragment + ", collecting through the remote");
          // Repair mode also collects fragments marked as remote, since the server has just shown
          // that such a mark can be wrong. `dry_run` is false because this branch is not reached
          // in a dry run.
          auto repair = co_await collect_push_fragments(target, revision, CollectionMode::Repair, false);
          if (!repair) co_return repair;
          continue;
        }
        // describe_push_failure looks for this prefix to report the link as divergent. No context
        // is added here, as that could move the prefix away from the start of the text.
        if (target.kind == TargetKind::Link && reconciliation.diverged && answer.error().is<error_set::Internal>())
          co_return std::unexpected(make_branch_error_from_text(std::string(kRemoteRefusedPrefix) +
                                                                answer.error().display()));
        co_return std::unexpected(BranchError(std::move(answer).error()).context("pushing branch to remote"));
      }
      // A revision the server took or merged is the branch's latest from here
      // on; an answer that does not name it would set the branch to none.
      if ((answer->fast_forward_merged || answer->revision_number != 0) && is_zero(answer->revision_signature))
        co_return std::unexpected(
            make_branch_error_from_text("the server sent an answer this version does not understand")
                .context("pushing branch to remote"));
      message = answer->message;
      // Set before the refusal check further down, so that even after a refusal `target` holds the
      // latest the server named.
      reconciliation.remote_branch.latest = answer->revision_signature;
      target.expected_parent = answer->revision_signature;
      if (answer->fast_forward_merged) {
        auto head = co_await find::load_branch_head(repository, target.branch);
        // If the head cannot be read, the store is tried from `own_head` and decides by itself
        // whether the branch has advanced. `own_head` follows a successful store, so a second
        // merge in the same line can move the head again; after a commit from elsewhere it no
        // longer matches and the head is left alone.
        const Hash32 from = head ? *head : own_head;
        // Only from the head the push saw or set: a commit made meanwhile stays.
        if (from == own_head) {
          auto stored = co_await branch::store_branch_latest(repository, target.branch, from, answer->revision_signature);
          if (stored)
            own_head = answer->revision_signature;
          else if (!stored.error().is<error_set::BranchAdvanced>())
            co_return std::unexpected(std::move(stored).error().context("setting new latest revision for branch"));
        }
        co_await branch::store_branch_last_sync(repository, target.branch, answer->revision_signature);
        PushedRevisionEvent merged{repository.id,
                                   target.branch,
                                   answer->revision_signature,
                                   revision,
                                   answer->revision_number,
                                   storage::EventText::copy(message.value_or("")),
                                   1};
        emit_push_event(kRevisionLatestEvent, std::any(std::move(merged)));
        // Keeps the end of this method from moving the head again from `target.revision`, which it
        // may have left already.
        target.server_merged = true;
        continue;
      }
      // An answer without a transport error can still be a refusal: revision number 0 with no
      // merge means that the branch did not take the revision.
      if (answer->revision_number == 0)
        co_return std::unexpected(make_branch_error_from_text(
            fast_forward_merge ? std::string("Fast-forward merge failed due to conflicts, sync and merge locally to resolve")
                               : "Remote latest has moved to " + hex32(answer->revision_signature) +
                                     " and automatic rebase not possible"));
      // The server may keep the revision under another hash. `expected_parent` already holds that
      // hash, so the next revision in the line is rewritten onto it.
      if (answer->revision_signature != revision)
        emit_push_event(kRevisionRenumberedEvent,
                        std::any(RenumberedRevisionEvent{repository.id, target.branch, answer->revision_signature,
                                                         revision, answer->revision_number}));
    } else {
      // Reached in a dry run, or when the server already stands on this revision. It is treated as
      // taken, so the next revision is compared with it as in a real push.
      target.expected_parent = revision;
    }

    auto latest = co_await state::open_state_header(*repository.access, target.expected_parent);
    if (!latest)
      co_return std::unexpected(BranchError(std::move(latest).error()).context("deserializing current latest state"));
    emit_push_event(kRevisionLatestEvent,
                    std::any(PushedRevisionEvent{repository.id, target.branch, target.expected_parent, revision,
                                                 (*latest)->header().revision_number,
                                                 storage::EventText::copy(message.value_or("")), 0}));
    // Recorded after each revision and not once at the end, so a push that fails on the third one
    // still remembers the second as synced.
    if (!switches.dry_run) co_await branch::store_branch_last_sync(repository, target.branch, target.expected_parent);
  }

  line_log("All revisions pushed, updating current local latest to " + hex32(target.expected_parent));
  // Layers and links keep their local head, and after a server merge the loop has already dealt
  // with it. In the remaining case the head moves from the revision the push began with to the one
  // the server ended on.
  if (!is_zero(target.expected_parent) && target.kind == TargetKind::Repository && !target.server_merged &&
      !switches.dry_run)
    co_return co_await record_local_latest(target, target.revision, target.expected_parent);
  co_return BranchResult<void>{};
}

}  // namespace vossel::branch_push
