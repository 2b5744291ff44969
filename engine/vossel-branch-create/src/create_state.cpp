/*
 * Creates the records of one branch from a prepared request, and builds and checks the values they
 * hold. create_branch_state first checks the name and id, then either restores an archived branch
 * of that id or checks that the name is free and the parent valid. After that it creates linked
 * branches, writes the metadata blob, swaps in the metadata record, claims the name and stores the
 * head, in that order. A lost name claim takes the metadata record back. Store buckets are loaded
 * beside the checks to save time, and those loads never decide the result.
 */
#include "vossel/branch_create/create_state.hpp"

#include <any>
#include <asio/this_coro.hpp>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_archive.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch_create/linked_branches.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch {

namespace {

std::string create_hash_hex(const Hash32& hash) { return error_set::to_lower_hex(hash.data(), hash.size()); }

// Log text for a stack, front entry first: two points give \"[(r1, b1), (r2, b2)]\" and an empty
// stack gives \"[]\".
std::string stack_text(std::span<const BranchPoint> stack) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += ", ";
    out += "(" + create_hash_hex(stack[i].revision) + ", " + branch_hex(stack[i].branch) + ")";
  }
  return out + "]";
}

BranchResult<void> set_create_entry(MetadataBlock& block, std::string_view key, std::span<const std::uint8_t> value,
                                    std::uint32_t type, std::string_view context) {
  auto set = set_metadata_entry(block, key, value, type);
  if (!set) return std::unexpected(BranchError(std::move(set).error()).context(context));
  return {};
}

// A view of the caller's characters, not a copy, so the text must stay alive while the span is
// used.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs both parent checks side by side; every task is awaited and the first
// failure is the result.
asio::awaitable<BranchResult<void>> validate_parent_in_tasks(const BranchCreateRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  state::TaskGroup<BranchResult<void>> tasks(executor);
  // Stays empty for a branch without a stack, which tells the parent check that there is no
  // parent.
  std::optional<BranchPoint> parent;
  if (!request.stack.empty()) parent = request.stack.front();
  tasks.spawn(validate_branch_parent(request.repository, request.id, parent));
  tasks.spawn(check_zero_parent_revision(request.stack, request.default_branch));
  std::optional<BranchError> failure;
  for (;;) {
    auto next = co_await tasks.next();
    if (!next) break;
    // Two layers of failure: this one means the task itself did not finish, while the inner result
    // below carries a check's own verdict. The loop goes on after either so that no task is left
    // running.
    if (!next->has_value()) {
      if (!failure) failure = BranchError::internal("Task failed");
      continue;
    }
    if (!**next && !failure) failure = std::move(**next).error();
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return BranchResult<void>{};
}

// Loads the store bucket a small record of `bytes` goes to, so that its
// write finds the bucket in memory. Only a hint: a miss or a failure leaves
// the bucket to the write, as before.
asio::awaitable<bool> warm_record_bucket(std::shared_ptr<const state::StoreAccess> access,
                                         std::vector<std::uint8_t> bytes) {
  // The address is the hash of the content, so `bytes` must equal what is written later. One
  // differing byte would load some other bucket and the hint would be wasted.
  const storage::Address address{storage::content_hash(bytes), storage::Id16{}};
  (void)co_await access->store->read_metadata(access->repository_id, address);
  co_return true;
}

// Carries the findings of the checks to the writing steps. `expected_claim` is what the name check
// found, zero for no claim, and has no meaning when `restored` is set.
struct CreationChecks {
  bool restored = false;  // an archived branch of the id came back instead
  BranchId expected_claim{};
};

// Restores an archived branch of the id, else checks that the name is free
// and the parent valid.
asio::awaitable<BranchResult<CreationChecks>> run_creation_checks(const BranchCreateRequest& request) {
  const RepositoryHandle& repository = request.repository;
  BranchRestoreRequest restore{request.id, request.name, request.category, request.creator, request.created};
  // Comes first because a restored branch is the complete result: the name and parent checks below
  // apply just to a branch that is made anew.
  auto restored = co_await restore_archived_branch(repository, restore, request.dry_run);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  if (*restored) co_return CreationChecks{true, {}};
  auto free = co_await check_branch_name_free(repository, request.name, request.id);
  if (!free) co_return std::unexpected(std::move(free).error());
  auto parent_ok = co_await validate_parent_in_tasks(request);
  if (!parent_ok) co_return std::unexpected(std::move(parent_ok).error());
  co_return CreationChecks{false, free->value_or(BranchId{})};
}

// History counts as on when there is no execution context.
bool creation_writes_history() {
  const auto context = storage::try_current_execution_context();
  return !(context && context->history_off);
}

}  // namespace

void emit_branch_created(std::string_view name, const Hash32& revision, bool moved_by_links) {
  storage::emit_engine_event(storage::EngineEvent{
      kBranchCreatedEvent, std::any(BranchCreatedEvent{std::string(name), revision, moved_by_links})});
}

// The limit counts bytes, not characters, so a name in multi-byte UTF-8 reaches it sooner. Text
// that parses as a non-zero id is refused as a name; text that parses as the zero id is accepted.
bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxBranchNameBytes) return false;
  const auto id = parse_branch_id_text(name);
  return !id || *id == BranchId{};
}

// Zero serves as \"no branch\" elsewhere, for instance in `expected_claim`, so a branch with that
// id could not be told from an absent one.
BranchResult<void> check_new_branch_id_nonzero(const BranchId& id, std::string_view name) {
  if (id != BranchId{}) return {};
  return std::unexpected(
      BranchError::make(error_set::InvalidArguments{"the id of the new branch " + std::string(name) + " is zero"}));
}

// Fills the block entry by entry and stops at the first failure, which leaves a partly filled
// block that must not be written.
BranchResult<void> populate_new_branch_metadata(MetadataBlock& block, const BranchId& id, std::string_view name,
                                                std::string_view category, std::string_view creator,
                                                std::uint64_t created, std::span<const BranchPoint> stack) {
  if (auto r = set_create_entry(block, kMetaId, id, kMetadataRaw, "Failed to populate branch ID metadata"); !r)
    return r;
  if (auto r = set_create_entry(block, kMetaName, text_bytes(name), kMetadataText,
                                "Failed to populate branch name metadata");
      !r)
    return r;
  if (auto r = set_create_entry(block, kMetaCategory, text_bytes(category), kMetadataText,
                                "Failed to populate branch category metadata");
      !r)
    return r;
  if (auto r = set_create_entry(block, kMetaCreator, text_bytes(creator), kMetadataText,
                                "Failed to populate branch creator metadata");
      !r)
    return r;
  std::array<std::uint8_t, 8> time{};
  // Lowest byte first, whatever the machine's byte order: 1000 is 0x03E8 and is stored as E8 03
  // followed by six zero bytes.
  for (std::size_t i = 0; i < time.size(); ++i) time[i] = static_cast<std::uint8_t>(created >> (8 * i));
  if (auto r = set_create_entry(block, kMetaCreated, time, kMetadataU64, "Failed to populate branch created metadata");
      !r)
    return r;
  const std::array<std::uint8_t, 1> unprotected{0};
  if (auto r = set_create_entry(block, kMetaProtect, unprotected, kMetadataFlag,
                                "Failed to populate branch protect metadata");
      !r)
    return r;
  // A branch without a stack is valid; its block simply lacks the stack, parent and branch point
  // entries.
  if (stack.empty()) return {};
  const std::vector<std::uint8_t> encoded = encode_branch_stack(stack);
  if (auto r = set_create_entry(block, kMetaStack, encoded, kMetadataRaw, "Failed to populate branch stack metadata");
      !r)
    return r;
  // Both repeat stack entry 0, which readers find there too.
  (void)set_metadata_entry(block, kMetaParent, stack.front().branch, kMetadataId16);
  (void)set_metadata_entry(block, kMetaBranchPoint, stack.front().revision, kMetadataHash32);
  return {};
}

asio::awaitable<BranchResult<BranchCreateOutcome>> create_branch_state(const BranchCreateRequest& request) {
  const RepositoryHandle& repository = request.repository;
  const std::string& name = request.name;
  if (!is_valid_branch_name(name))
    co_return std::unexpected(
        BranchError::make(error_set::InvalidArguments{"the branch name " + name + " is not valid"}));
  if (auto nonzero = check_new_branch_id_nonzero(request.id, name); !nonzero)
    co_return std::unexpected(std::move(nonzero).error());

  // The new branch's metadata block and its first head history entry (the
  // branch point, no earlier entry) go to two store buckets, each its own
  // disk reads on first use: they are loaded beside the checks.
  MetadataBlock block;
  // Kept rather than returned at once, so that a restored branch or a failed check takes
  // precedence. It is examined just before the block is written.
  BranchResult<void> populated;
  std::optional<state::TaskGroup<bool>> warming;
  if (!request.dry_run) {
    populated = populate_new_branch_metadata(block, request.id, name, request.category, request.creator,
                                             request.created, request.stack);
    if (populated && repository.access && repository.access->store) {
      warming.emplace(co_await asio::this_coro::executor);
      warming->spawn(warm_record_bucket(repository.access, block));
      // The history entry is worth loading only if there is a branch point and history is being
      // written. It assumes the head starts at the branch point; when linked branches move the
      // head, the hint simply misses.
      const Hash32 point = request.branch_point();
      if (point != Hash32{} && creation_writes_history()) {
        std::vector<std::uint8_t> entry(kBranchHistoryRecordSize, 0);
        std::copy(point.begin(), point.end(), entry.begin());
        warming->spawn(warm_record_bucket(repository.access, std::move(entry)));
      }
    }
  }
  auto checked = co_await run_creation_checks(request);
  // Drained before the checks' result is looked at, so that neither the early returns nor the
  // writes leave a warming task behind.
  if (warming)
    while (co_await warming->next()) {
    }
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // The default outcome has a zero latest, by which create_branch knows to keep its current
  // revision. No created event is sent from here in this case.
  if (checked->restored) co_return BranchCreateOutcome{};
  const BranchId expected_claim = checked->expected_claim;

  const Hash32 branch_point = request.branch_point();
  BranchCreateOutcome outcome;
  // The head starts at the branch point unless the linked step below supplies a newer revision.
  outcome.latest = branch_point;
  if (!request.dry_run) {
    VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
               "Creating branch " + name + " " + branch_hex(request.id) + " with stack " + stack_text(request.stack) +
                   " at signature " + create_hash_hex(branch_point));

    if (branch_point != Hash32{} && request.link_branches && request.link_states) {
      // Done before this branch's own records are written, because the head stored at the end must
      // already be the revision with the re-pointed links. States that can't be loaded just skip
      // the step, while a failure in creating the linked branches ends the creation.
      auto states = co_await request.link_states();
      if (states) {
        auto linked = co_await create_linked_branches(request, *states);
        if (!linked) co_return std::unexpected(std::move(linked).error());
        if (linked->latest != Hash32{}) outcome.latest = linked->latest;
        outcome.staged_changed = linked->staged_changed;
        outcome.staged = linked->staged;
      } else {
        VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                   "Skipping linked branches: " + states.error().display());
      }
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget, "Created linked branches, new latest " + create_hash_hex(outcome.latest));
    }

    if (auto nonzero = check_new_branch_id_nonzero(request.id, name); !nonzero)
      co_return std::unexpected(std::move(nonzero).error());
    if (!populated) co_return std::unexpected(std::move(populated).error());
    auto written = co_await write_branch_metadata_blob(repository, block);
    if (!written) co_return std::unexpected(std::move(written).error().context("Failed to serialize branch metadata"));
    const Hash32 metadata = *written;

    // Expects no metadata record for this id, so of two creations racing for one id a single one
    // can succeed.
    const BranchRecordSwap swap =
        prepare_branch_record_swap(repository, kBranchMetadataRecord, request.id, Hash32{}, metadata);
    auto previous = co_await swap_branch_record(repository, swap);
    if (!previous) co_return std::unexpected(std::move(previous).error());
    // A non-zero previous value means the id is already taken. Returning here keeps the name from
    // being claimed for a branch this call did not create, and the error names the id rather than
    // the branch name.
    if (*previous != Hash32{}) {
      VOSSEL_LOG(base::kLogInfo, kBranchLogTarget,
                 "Branch " + branch_hex(request.id) + " has metadata " + create_hash_hex(*previous) + ", so " + name +
                     " is not claimed for it");
      co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{branch_hex(request.id)}));
    }

    // Passes on the claim seen during the checks, so a name taken by someone else in the meantime
    // is noticed here instead of being overwritten.
    auto claimed = co_await claim_branch_name(repository, name, expected_claim, request.id);
    if (!claimed) {
      // Puts the record back to zero. If it stayed, a retry with the same id, as the forced
      // recreation makes, would find it above and report the id as existing.
      co_await rollback_branch_metadata(repository, request.id, metadata, Hash32{});
      co_return std::unexpected(std::move(claimed).error());
    }

    auto head = co_await store_branch_latest(repository, request.id, Hash32{}, outcome.latest);
    if (!head) co_return std::unexpected(std::move(head).error());
  }

  // Sent in a dry run too, where latest still equals the branch point and the last argument is
  // false. A branch with no revision sends no event.
  if (outcome.latest != Hash32{}) emit_branch_created(name, outcome.latest, outcome.latest != branch_point);
  co_return outcome;
}

}  // namespace vossel::branch
