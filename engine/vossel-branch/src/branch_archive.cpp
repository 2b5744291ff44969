/*
 * Archives a branch and brings an archived one back by changing two records that no single write
 * covers: the branch's metadata block and the claim that maps its name to its id. Each operation
 * loops: it reads the block, checks it, swaps in a changed copy and starts over when another
 * writer came between. An archive marks the block first and clears the claim after. A restore
 * notes the wanted name in the block, claims that name, then settles the block as live. A note
 * left by an unfinished restore is settled by the next archive or restore, unless that is a dry
 * run.
 */
#include "vossel/branch/branch_archive.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::branch {

namespace {

std::string archive_hex(std::span<const std::uint8_t> bytes) {
  return error_set::to_lower_hex(bytes.data(), bytes.size());
}

// Without an execution context the call counts as a real run.
bool archive_dry_run() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

struct ReadMetadata {
  Hash32 address{};
  // Travels with the address up to the write, where `expected_metadata_address` takes it into
  // account for what the swap has to find.
  bool from_local = false;
  MetadataBlock block;
};

// The branch's record and blob; sign-in failures pass unchanged.
asio::awaitable<BranchResult<ReadMetadata>> read_metadata_to_archive(const RepositoryHandle& repository,
                                                                     const BranchId& branch) {
  constexpr std::string_view kContext = "reading the metadata of the branch to archive";
  auto address = co_await load_branch_record_with_remote_fallback(repository, branch, kBranchMetadataRecord);
  if (!address) {
    if (is_access_failure(branch_error_kind_code(address.error()))) co_return std::unexpected(std::move(address).error());
    co_return std::unexpected(std::move(address).error().context(kContext));
  }
  auto block = co_await load_branch_metadata_blob(repository, address->value);
  if (!block) {
    if (is_access_failure(branch_error_kind_code(block.error()))) co_return std::unexpected(std::move(block).error());
    co_return std::unexpected(std::move(block).error().context(kContext));
  }
  co_return ReadMetadata{address->value, address->from_local, std::move(*block)};
}

// A block whose protect entry is missing or unreadable counts as unprotected.
bool protect_set(MetadataView block) { return read_metadata_bool_entry(block, kMetaProtect).value_or(false); }

// Running out of rounds is reported with the same error kind that a single lost swap gives, so a
// caller sees one kind of conflict.
BranchError swap_conflict(const BranchId& branch, std::string_view context) {
  return BranchError::make(error_set::BranchAlreadyExists{branch_hex(branch)}).context(context);
}

// The "archived" time, when the block has a readable one.
std::optional<std::uint64_t> archived_time(MetadataView block) {
  auto time = get_metadata_u64_value(block, kMetaArchived);
  if (!time) return std::nullopt;
  return *time;
}

}  // namespace

// Frees the name by swapping its claim from this branch's id to zero, so a claim that meanwhile
// went to another branch survives.
asio::awaitable<BranchResult<void>> clear_branch_name_claim(const RepositoryHandle& repository, const BranchId& branch,
                                                            std::string_view name) {
  // A claim is a 32-byte record with the branch id at its front and zeros in whatever follows, so
  // the expected value has to be built the same way to compare equal.
  Hash32 expected{};
  std::copy(branch.begin(), branch.end(), expected.begin());
  const BranchRecordSwap swap{derive_branch_name_key(name), expected, Hash32{}, repository.id};
  auto previous = co_await swap_branch_record(repository, swap);
  if (!previous) co_return std::unexpected(std::move(previous).error());
  // The swap hands back what the record held before, so equality means the claim was ours and is
  // now zero. Any other value, a claim already at zero included, ends in `BranchNotFound`.
  if (*previous == expected) co_return BranchResult<void>{};
  VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
             "Name " + std::string(name) + " maps to " + archive_hex(*previous) + ", not " + branch_hex(branch) +
                 ", so it stays unchanged");
  co_return std::unexpected(BranchError::make(error_set::BranchNotFound{std::string(name)}));
}

// Checks and writes run in one loop because a lost swap makes the earlier checks stale: the branch
// may have been protected, renamed or archived in between. The current branch is the exception,
// asked for once before the loop.
asio::awaitable<BranchResult<void>> update_branch_lifecycle(const RepositoryHandle& repository,
                                                            const ArchiveServices& services, const BranchId& branch) {
  if (services.current_branch) {
    auto current = co_await services.current_branch();
    if (current && *current == branch)
      co_return std::unexpected(BranchError::make(error_set::DeleteCurrent{branch_hex(branch)}));
  }
  const bool dry_run = archive_dry_run();
  bool settled = false;
  bool settle_released = false;
  std::string name;

  for (int attempt = 0;; ++attempt) {
    // Rounds spent on settling a restore and rounds lost to other writers draw on the same budget.
    // If `kLifecycleSwapAttempts` were 3, attempts 0 to 5 would run and attempt 6 would return the
    // conflict.
    if (attempt >= 2 * kLifecycleSwapAttempts)
      co_return std::unexpected(swap_conflict(branch, "archiving a branch another writer keeps changing"));
    auto read = co_await read_metadata_to_archive(repository, branch);
    if (!read) co_return std::unexpected(std::move(read).error());
    const MetadataBlock& block = read->block;

    auto named = read_branch_name(block);
    if (!named) co_return std::unexpected(std::move(named).error());
    // Copied out because the block ends with this round, while the event after the loop still
    // needs the name.
    name = std::string(*named);
    if (protect_set(block)) co_return std::unexpected(BranchError::make(error_set::DeleteProtected{name}));
    if (services.default_branch) {
      auto default_branch = co_await services.default_branch();
      if (default_branch && *default_branch == branch)
        co_return std::unexpected(BranchError::make(error_set::DeleteDefault{name}));
    }
    // A branch without a parent is refused as the default branch, even when no `default_branch`
    // service is given.
    if (read_branch_parent_metadata(block).empty())
      co_return std::unexpected(BranchError::make(error_set::DeleteDefault{name}));
    if (name.empty()) co_return std::unexpected(BranchError::make(error_set::BranchNotFound{branch_hex(branch)}));

    // A restore note means the name claim may or may not have been made, so it is settled before
    // the archive judges the name. A dry run must not write and goes on with the block as it is.
    if (auto restoring = read_restoring_entry(block); restoring && !dry_run) {
      const std::string text(*restoring);
      auto outcome = co_await settle_unfinished_restore(repository, branch, block, read->address, text, read->from_local);
      if (!outcome) co_return std::unexpected(std::move(outcome).error());
      // After `RecordChanged` nothing counts as settled and the next round decides afresh. The
      // other outcomes are remembered across rounds, and the block is read again in each case
      // because the copy at hand is out of date.
      if (outcome->second != SettleOutcome::RecordChanged) {
        settled = true;
        settle_released = outcome->second == SettleOutcome::NameReleased;
      }
      continue;
    }

    // A released entry names a claim the branch gave up but may not have cleared. It is cleared
    // here only if it differs from the present name: with "old" released and "new" current, "old"
    // goes, while "Main" released and "main" current is left to the steps below.
    if (!settled && !dry_run) {
      if (auto released = read_released_entry(block); released && !names_equal_ignoring_case(*released, name)) {
        const std::string text(*released);
        auto cleared = co_await release_name_claim_if_unchanged(repository, branch, text, release_superseded_by_entry);
        if (!cleared) co_return std::unexpected(std::move(cleared).error());
      }
    }

    // Only a name that cannot be found is let through as an answer; other failures stop the
    // archive, since they say nothing about whom the name leads to.
    auto resolved = co_await resolve_branch_reference(repository, name);
    if (!resolved && !resolved.error().is<error_set::BranchNotFound>())
      co_return std::unexpected(std::move(resolved).error());
    const bool leads_here = resolved && *resolved == branch;
    if (!leads_here) {
      // Settling the restore already gave the name up, so there is no claim left to clear and the
      // archive counts as done. Without that, a name leading elsewhere means this branch can't be
      // archived under it.
      if (settle_released) break;
      co_return std::unexpected(BranchError::make(error_set::BranchNotFound{name}));
    }
    if (dry_run) break;

    MetadataBlock archived = block;
    if (auto stamped = set_metadata_time(archived, kMetaArchived); !stamped)
      co_return std::unexpected(std::move(stamped).error());
    // The restored entry goes as the archived time is set, so the block doesn't carry the mark of
    // an earlier restore beside its new archive time.
    remove_metadata_entries(archived, kMetaRestored);
    const Hash32 expected = co_await expected_metadata_address(repository, branch, read->address, read->from_local);
    auto stored = co_await store_branch_metadata_block(repository, branch, archived, expected);
    if (!stored) {
      // This error kind means the swap found another address than expected. The next round reads
      // everything again and repeats the checks on the new block.
      if (!stored.error().is<error_set::BranchAlreadyExists>()) co_return std::unexpected(std::move(stored).error());
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Branch " + branch_hex(branch) + " changed since the archive read it as " + archive_hex(read->address));
      continue;
    }

    // Between the write above and the clearing below a restore may have taken the branch over. Its
    // claim carries the same branch id, so the swap in `clear_branch_name_claim` couldn't tell it
    // from the old one; the record is therefore read again and a newer block that holds the name
    // keeps its claim.
    auto now = co_await load_branch_record(repository, kBranchMetadataRecord, branch);
    if (!now) co_return std::unexpected(std::move(now).error());
    bool clear = true;
    if (*now != *stored) {
      auto other = co_await load_branch_metadata_blob(repository, *now);
      if (other && holds_branch_name(*other, name)) {
        VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                   "A restore of " + branch_hex(branch) + " holds " + name + " since its archive");
        clear = false;
      }
    }
    if (clear) {
      auto cleared = co_await clear_branch_name_claim(repository, branch, name);
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }
    break;
  }

  // Each successful way out of the loop leads here, a passed dry run included.
  auto context = storage::try_current_execution_context();
  if (context && context->event_level >= 2)
    storage::emit_engine_event(storage::EngineEvent{kBranchArchivedEvent, std::any(BranchArchivedEvent{name})});
  co_return BranchResult<void>{};
}

// Gives false when the branch has no metadata record at all, and true once it is restored or, in a
// dry run, when the checks pass. The steps that write before the dry run returns are each guarded
// by `dry_run`.
asio::awaitable<BranchResult<bool>> restore_archived_branch(const RepositoryHandle& repository,
                                                            const BranchRestoreRequest& request, bool dry_run) {
  const BranchId& id = request.id;
  const std::string& wanted = request.name;
  // Set once this call has settled a foreign note or lost a swap. A restore note found after that
  // belongs to a rival that recorded itself first, and this call gives way instead of settling it.
  bool retry = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 2 * kLifecycleSwapAttempts)
      co_return std::unexpected(swap_conflict(id, "restoring a branch another writer keeps changing"));
    auto address = co_await load_branch_record_with_remote_fallback(repository, id, kBranchMetadataRecord);
    if (!address) {
      if (address.error().is<error_set::BranchNotFound>()) co_return false;
      co_return std::unexpected(std::move(address).error());
    }
    auto read = co_await load_branch_metadata_blob(repository, address->value);
    if (!read) co_return std::unexpected(std::move(read).error());
    MetadataBlock block = std::move(*read);

    if (auto restoring = read_restoring_entry(block)) {
      if (retry) {
        VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                   "A restore of " + branch_hex(id) + " under " + std::string(*restoring) + " recorded itself first");
        co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{branch_hex(id)}));
      }
      if (dry_run) {
        // Drops the note from the copy in memory only, so the remaining checks can run without a
        // write.
        remove_metadata_entries(block, kMetaRestoring);
      } else {
        const std::string text(*restoring);
        auto settled = co_await settle_unfinished_restore(repository, id, block, address->value, text, address->from_local);
        if (!settled) co_return std::unexpected(std::move(settled).error());
        retry = true;
        continue;
      }
    }
    const std::optional<std::string> released =
        read_released_entry(block) ? std::optional<std::string>(std::string(*read_released_entry(block))) : std::nullopt;
    if (released && !dry_run) {
      // A leftover claim on the released name is cleared before the name checks, and a failure
      // ends the restore. A dry run skips this, so its name check may still meet the old claim.
      auto cleared = co_await release_name_claim_if_unchanged(repository, id, *released, release_superseded_by_entry);
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }

    const std::string current_name(read_branch_name(block).value_or(std::string_view()));
    // Either entry shows that the branch went through an archive or restore. A block with neither
    // may belong to a live branch and gets the stricter checks below.
    const bool has_lifecycle = find_metadata_value(block, kMetaArchived).has_value() ||
                               find_metadata_value(block, kMetaRestored).has_value();
    const bool archived = is_branch_archived(block);
    if (has_lifecycle && !archived) {
      // The block reads as live, so only the absence of a claim under its current name can show
      // that it was archived. If the claim still stands, the restore stops here.
      auto unclaimed = co_await check_branch_id_unclaimed(repository, id, current_name);
      if (!unclaimed) co_return std::unexpected(std::move(unclaimed).error());
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Branch " + branch_hex(id) + " reads as live, but an older version archived it");
    }

    // The claim may still name this branch only while a release of that very
    // name is not cleared; a claim naming a branch that never gave the name up
    // is a live branch, which is not restored over.
    const BranchId holder = released && names_equal_ignoring_case(*released, wanted) ? id : BranchId{};
    // The zero id as `holder` makes no exception for anyone. With "topic" released and "Topic"
    // wanted the branch's own id is passed; with "topic" released and "fix" wanted it is zero.
    auto free = co_await check_branch_name_free(repository, wanted, holder);
    if (!free) co_return std::unexpected(std::move(free).error());
    // What the name check found is what the claim expects: a claim that
    // still names this branch (a release not cleared yet) reads as this id
    // there, and a claim found holding this id counts as made anyway.
    const std::optional<BranchId> expected_claim = *free;

    bool has_head = true;
    if (!has_lifecycle) {
      // Looked up only for a block without lifecycle entries; the answer matters only if the
      // restore also renames.
      auto head = co_await branch_value_present(repository, id, kBranchHeadRecord);
      if (!head) co_return std::unexpected(std::move(head).error());
      has_head = *head;
    }

    // Compared with case, unlike the claim checks: going from "Topic" to "topic" is a rename and
    // rewrites the name entry, although both count as the same name there.
    const bool renames = current_name != wanted;
    if (!renames) {
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Restoring deleted branch " + branch_name_for_log(wanted) + " (" + branch_hex(id) + ")");
    } else if (!has_head) {
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Branch " + branch_hex(id) + " has no latest revision, so it isn't renamed " + wanted);
      co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{branch_hex(id)}));
    } else if (current_name.empty()) {
      VOSSEL_LOG(
          base::kLogInfo, kBranchLogTarget,
          "Restoring branch with partial metadata as " + branch_name_for_log(wanted) + " (" + branch_hex(id) + ")");
    } else {
      // A blob with no lifecycle entry may be a live branch: renamed, it would
      // still be reached under its old name, whose claim nothing clears.
      if (!has_lifecycle || (archived && !names_equal_ignoring_case(current_name, wanted))) {
        // An archived branch that only changes the case of its name skips this check. One with
        // lifecycle entries that reads as live was already checked further up.
        auto unclaimed = co_await check_branch_id_unclaimed(repository, id, current_name);
        if (!unclaimed) co_return std::unexpected(std::move(unclaimed).error());
      }
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Restoring deleted branch " + branch_name_for_log(current_name) + " as " +
                     branch_name_for_log(wanted) + " (" + branch_hex(id) + ")");
    }
    if (dry_run) co_return true;

    // Record the restore before the name is claimed.
    MetadataBlock recorded = block;
    // Until it is settled the block stays archived and keeps its old name; only the note carries
    // the wanted one. If the work stops after the claim, the note tells the next archive or
    // restore which name to look at.
    remove_metadata_entries(recorded, kMetaReleased);
    if (auto set = set_metadata_text(recorded, kMetaRestoring, wanted); !set)
      co_return std::unexpected(BranchError(std::move(set).error()).context("Failed to record the restore in branch metadata"));
    // The archived time also serves to recognise this restore again in the settle loop, so a block
    // that doesn't read as archived is given one here.
    if (!archived)
      if (auto stamped = set_metadata_time(recorded, kMetaArchived); !stamped)
        co_return std::unexpected(std::move(stamped).error());
    remove_metadata_entries(recorded, kMetaRestored);
    const Hash32 expected = co_await expected_metadata_address(repository, id, address->value, address->from_local);
    auto stored = co_await store_branch_metadata_block(repository, id, recorded, expected);
    if (!stored) {
      if (!stored.error().is<error_set::BranchAlreadyExists>()) co_return std::unexpected(std::move(stored).error());
      // Nothing is claimed yet, so starting over leaves nothing to undo.
      retry = true;
      continue;
    }

    // Claim the name.
    Hash32 claim_expected{};
    // A name found free leaves the expected claim at zero; a claim still held by this branch is
    // expected as it stands.
    if (expected_claim) std::copy(expected_claim->begin(), expected_claim->end(), claim_expected.begin());
    Hash32 claim_value{};
    std::copy(id.begin(), id.end(), claim_value.begin());
    const BranchRecordSwap claim{derive_branch_name_key(wanted), claim_expected, claim_value, repository.id};
    auto held = co_await swap_branch_record(repository, claim);
    // The call itself failed, so it is unknown whether the claim was made. The note stays in the
    // block for a later archive or restore to settle.
    if (!held) co_return std::unexpected(std::move(held).error());
    // Finding the expected value means the swap took place, and finding this branch's id means the
    // claim was there already. With zero expected, zero or this id goes on, while another branch's
    // id takes the note back and fails.
    if (*held != claim_expected && *held != claim_value) {
      BranchId holder{};
      std::copy_n(held->begin(), holder.size(), holder.begin());
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Name " + wanted + " maps to " + branch_hex(holder) + ", not " + branch_hex(id) +
                     ", so the restore doesn't hold it");
      // Puts the record back from the noted block to the address read at the start of this round,
      // as the restore can't go on without the name.
      co_await rollback_branch_metadata(repository, id, *stored, address->value);
      co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{wanted}));
    }

    // Settle the own restore.
    Hash32 at = *stored;
    MetadataBlock base = recorded;
    // Each try builds the live block afresh from `base`, so a retry keeps what another writer
    // added. `at` is the address `base` was read from and has to move together with it.
    for (int settle = 0;; ++settle) {
      MetadataBlock live = base;
      remove_metadata_entries(live, kMetaRestoring);
      if (renames)
        if (auto set = set_metadata_text(live, kMetaName, wanted); !set)
          co_return std::unexpected(BranchError(std::move(set).error()).context("Failed to update branch name metadata"));
      // Fills in category, creator and creation time from the request for a block that was stored
      // without them.
      if (auto patched = patch_missing_branch_identity(live, request.category, request.creator, request.created); !patched)
        co_return std::unexpected(std::move(patched).error());
      if (auto stamped = set_metadata_time(live, kMetaRestored); !stamped)
        co_return std::unexpected(std::move(stamped).error());
      auto settled = co_await store_branch_metadata_block(repository, id, live, at);
      if (settled) co_return true;
      if (!settled.error().is<error_set::BranchAlreadyExists>()) co_return std::unexpected(std::move(settled).error());
      // Kept because this is the error to report if the restore turns out to be lost, whatever the
      // steps after it find.
      BranchError lost = std::move(settled).error();

      auto now = co_await load_branch_record(repository, kBranchMetadataRecord, id);
      if (!now) co_return std::unexpected(std::move(now).error());
      auto now_block = co_await load_branch_metadata_blob(repository, *now);
      if (!now_block) co_return std::unexpected(std::move(now_block).error());
      const auto still = read_restoring_entry(*now_block);
      // The same wanted name and the same archived time together show that the note is still this
      // restore's own and not a later one for the same name. The last permitted try doesn't loop
      // again but gives the name up.
      if (settle + 1 < kLifecycleSwapAttempts && still && *still == wanted &&
          archived_time(*now_block) == archived_time(recorded)) {
        VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                   "Branch " + branch_hex(id) + " changed since its restore recorded itself");
        // `still` was read from this block, so it must not be used after the move.
        base = std::move(*now_block);
        at = *now;
        continue;
      }
      // Another reader settled the restore as unfinished: give the name up
      // unless the branch's current blob still holds it.
      auto released_name = co_await release_name_claim_if_unchanged(
          repository, id, wanted, [](MetadataView current, std::string_view n) { return holds_branch_name(current, n); });
      // Failing to release the name is only logged; the caller gets the lost swap, which is why
      // the restore failed.
      if (!released_name)
        VOSSEL_LOG(base::kLogError, kBranchLogTarget,
                   "Failed to release the name " + wanted + " of branch " + branch_hex(id) +
                       ", whose restore didn't finish: " + released_name.error().display());
      co_return std::unexpected(std::move(lost));
    }
  }
}

}  // namespace vossel::branch
