/*
 * Loads, stores and migrates the current and staged anchors of an instance. Each value lives in a
 * mutable-store record; load_entry and store_entry do the record access, and an all-zero value
 * reads as absent. When records are missing, look_up_current_anchor and the staged-anchor store
 * fall back to legacy files in the engine folder. migrate_legacy_anchors copies such files into
 * records, flushes the stores and only then renames the files. Callers choose how an instance
 * without any anchor looks: poll_load_current_anchor fails, while load_current_anchor_id gives the
 * empty state.
 */
#include "vossel/repository/anchors.hpp"

#include <algorithm>
#include <system_error>

#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/repository_metadata.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace fs = std::filesystem;

namespace {

// load_entry and store_entry both pass this class, so it has to change for reads and writes
// together.
constexpr std::uint32_t kUntypedKeyClass = 0;
constexpr const char* kInstanceTarget = "vossel_revision::instance";
constexpr const char* kRepositoryTarget = "vossel_revision::repository";

// Zero is the mark for "no value" here: load_entry, legacy_staged_anchor and
// copy_optional_hash_pair all turn it into none.
bool is_zero(const state::Hash32& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

// The entry's value; none for absent, zero and the store's not-found kinds.
asio::awaitable<RepositoryResult<std::optional<state::Hash32>>> load_entry(mutable_store::MutableStorage& store,
                                                                           const RepositoryId& partition,
                                                                           std::string_view name,
                                                                           const InstanceId& id) {
  using Out = std::optional<state::Hash32>;
  const auto key = derive_mutable_store_key(name, id);
  auto value = co_await store.get(partition, key.key, kUntypedKeyClass);
  if (!value) {
    // Only these three kinds count as absent. Other failures must be returned:
    // migrate_legacy_anchors writes file values where a record is absent, and would otherwise
    // overwrite a record it merely failed to read.
    const auto& error = value.error();
    if (error.is<error_set::AddressNotFound>() || error.is<error_set::NotFound>() ||
        error.is<error_set::PayloadNotFound>())
      co_return Out();
    co_return std::unexpected(RepositoryError(std::move(value).error()));
  }
  state::Hash32 out{};
  std::copy(value->begin(), value->end(), out.begin());
  // A record that was cleared by storing zeros is still present in the store, so it needs this
  // second test to read as none.
  if (is_zero(out)) co_return Out();
  co_return out;
}

// Writes one record. A zero `value` is accepted and is the way to clear an entry, since load_entry
// reads it back as none. `context` is added only to a failure of the store itself, not to
// WriteRequired.
asio::awaitable<RepositoryResult<void>> store_entry(mutable_store::MutableStorage& store, bool write_access,
                                                    const RepositoryId& partition, std::string_view name,
                                                    const InstanceId& id, const state::Hash32& value,
                                                    std::string_view context) {
  if (!write_access) co_return std::unexpected(RepositoryError::make(error_set::WriteRequired{}));
  const auto key = derive_mutable_store_key(name, id);
  mutable_store::Value32 raw{};
  std::copy(value.begin(), value.end(), raw.begin());
  auto stored = co_await store.store(partition, key.key, raw, kUntypedKeyClass);
  if (!stored) co_return std::unexpected(RepositoryError(std::move(stored).error()).context(context));
  co_return RepositoryResult<void>{};
}

// Whether a legacy file exists (any entry counts); a failed look is "no".
bool legacy_file_present(const fs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  // `ec` is tested second because the call on the left sets it.
  return fs::exists(fs::symlink_status(file, ec)) && !ec;
}

// The staged anchor of the legacy file, or none when the file is missing, cannot be read in full
// or holds zeros. Only the leading 32 bytes are used; the rest of the fixed-length read is
// ignored.
asio::awaitable<std::optional<state::Hash32>> legacy_staged_anchor(const fs::path& repository_folder) {
  const fs::path file = repository_folder / kLegacyStagedAnchorFile;
  if (!legacy_file_present(file)) co_return std::nullopt;
  auto bytes = co_await read_legacy_anchor_file(file);
  if (!bytes) co_return std::nullopt;
  state::Hash32 anchor{};
  std::copy_n(bytes->begin(), anchor.size(), anchor.begin());
  if (is_zero(anchor)) co_return std::nullopt;
  VOSSEL_LOG(base::kLogInfo, kInstanceTarget, "Loaded staged anchor from legacy file (mutable store key absent)");
  co_return anchor;
}

// Staged-anchor access bound to one instance, usable without a Repository. It owns a share of the
// store and a copy of the folder path, so it stays usable independently of the objects it was made
// from. Errors of the shared helpers are converted into the state error set on the way out.
class InstanceStagedAnchorStore final : public state::StagedAnchorStore {
 public:
  InstanceStagedAnchorStore(std::shared_ptr<mutable_store::MutableStorage> store, RepositoryId repository,
                            InstanceId instance, fs::path folder, bool write_access)
      : store_(std::move(store)),
        repository_(repository),
        instance_(instance),
        folder_(std::move(folder)),
        write_access_(write_access) {}

  asio::awaitable<state::StateResult<std::optional<state::Hash32>>> load() override {
    auto entry = co_await load_entry(*store_, repository_, state::kStagedAnchorRecord, instance_);
    if (!entry) co_return std::unexpected(state::StateErrorSet(std::move(entry).error()));
    // The record wins over the legacy file; the file is asked only when the record is absent or
    // zero.
    if (*entry) co_return *entry;
    // Without a folder there is nowhere to look for a legacy file, which here means "nothing
    // staged" and not a failure.
    if (folder_.empty()) co_return std::optional<state::Hash32>();
    co_return co_await legacy_staged_anchor(folder_);
  }

  asio::awaitable<state::StateResult<void>> store(const state::Hash32& address) override {
    auto stored = co_await store_entry(*store_, write_access_, repository_, state::kStagedAnchorRecord, instance_,
                                       address, "failed to store staged anchor");
    if (!stored) co_return std::unexpected(state::StateErrorSet(std::move(stored).error()));
    co_return state::StateResult<void>{};
  }

 private:
  std::shared_ptr<mutable_store::MutableStorage> store_;
  RepositoryId repository_;
  InstanceId instance_;
  fs::path folder_;
  // Fixed at construction and tested on each store(); load() ignores it.
  bool write_access_;
};

// Renames a legacy file out of the way; a failure is logged and the file is
// looked at again by the next writing open.
asio::awaitable<void> retire_legacy_file(const fs::path& file, std::string_view what) {
  fs::path target = file;
  // Appended to the file name itself, so the renamed file stays in the same folder and the rename
  // does not cross file systems.
  target += kMigratedAnchorSuffix;
  std::error_code ec;
  // The error_code form does not throw, so a failed rename cannot fail the open. The records exist
  // by then, so the next attempt finds the file stale and only repeats the rename.
  fs::rename(file, target, ec);
  if (ec) {
    VOSSEL_LOG(base::kLogError, kRepositoryTarget,
               "Failed to remove old " + std::string(what) + " anchor file: " + ec.message());
  }
  co_return;
}

}  // namespace

std::shared_ptr<state::StagedAnchorStore> make_instance_staged_anchor_store(
    std::shared_ptr<mutable_store::MutableStorage> store, RepositoryId repository, InstanceId instance,
    fs::path repository_folder, bool write_access) {
  return std::make_shared<InstanceStagedAnchorStore>(std::move(store), repository, instance,
                                                     std::move(repository_folder), write_access);
}

// Reads a record by any name and id in the repository's partition, with load_entry's rule that
// absent and zero both give none.
asio::awaitable<RepositoryResult<std::optional<state::Hash32>>> load_keyed_value(const Repository& repository,
                                                                                 std::string_view name,
                                                                                 const InstanceId& id) {
  co_return co_await load_entry(*repository.record->stores.mutable_store, repository.id(), name, id);
}

// Returns exactly the first kLegacyAnchorFileSize bytes. A shorter file is an error, so callers
// may copy at fixed offsets without checking lengths; extra bytes at the end of a longer file are
// ignored.
asio::awaitable<RepositoryResult<std::array<std::uint8_t, kLegacyAnchorFileSize>>> read_legacy_anchor_file(
    fs::path file) {
  auto bytes = co_await io::io_driver_read_whole_file(io::default_io_driver(), file);
  // The I/O error itself, without a frame text of its own: the caller's
  // context (or log line) shows the system's words, not a config reader's.
  if (!bytes) {
    // An operating-system failure keeps its error number; other kinds have only their message to
    // pass on.
    const io::IoError& error = bytes.error();
    co_return std::unexpected(RepositoryError::internal(error.kind == io::IoErrorKind::Os
                                                            ? error_set::make_errno_error(error.os_error)
                                                            : error_set::make_message_error(error.message)));
  }
  // The text is the I/O error's own, so a caller's context shows it instead
  // of the platform's message for the code.
  if ((*bytes)->size() < kLegacyAnchorFileSize)
    co_return std::unexpected(RepositoryError::internal(error_set::make_io_error(
        std::make_error_code(std::errc::message_size), "anchor file ended before the anchor length")));
  std::array<std::uint8_t, kLegacyAnchorFileSize> out{};
  std::copy_n((*bytes)->begin(), out.size(), out.begin());
  co_return out;
}

asio::awaitable<RepositoryResult<CurrentAnchor>> poll_load_current_anchor(const Repository& repository) {
  co_return co_await poll_load_current_anchor(*repository.record->stores.mutable_store, repository.id(),
                                              repository.ids.instance, repository.engine_folder);
}

namespace {

// What the records and the legacy file say of the current anchor: the anchor,
// or none when neither a branch record nor a legacy file names one (with the
// anchor record's value, zero when absent). Failed reads are returned.
struct AnchorLookup {
  // Set when a branch record or a legacy file decided the anchor; its anchor may still be zero.
  std::optional<CurrentAnchor> found;
  // Filled from the anchor record before the branch is considered, so load_current_anchor_id can
  // use it when `found` is empty.
  state::Hash32 recorded{};
};

// Decides in a fixed order: the branch record first, then the legacy file, then nothing found. An
// anchor record alone does not settle the lookup; it is handed back in `recorded` and the caller
// decides what it means.
asio::awaitable<RepositoryResult<AnchorLookup>> look_up_current_anchor(mutable_store::MutableStorage& store,
                                                                       const RepositoryId& partition,
                                                                       const InstanceId& instance,
                                                                       const fs::path& engine_folder) {
  auto anchor = co_await load_entry(store, partition, kCurrentAnchorRecord, instance);
  if (!anchor) co_return std::unexpected(std::move(anchor).error());
  auto branch = co_await load_entry(store, partition, "anchor-current-branch", instance);
  if (!branch) co_return std::unexpected(std::move(branch).error());
  AnchorLookup out;
  if (*anchor) out.recorded = **anchor;
  // With a branch record the legacy file is never opened. If the anchor record is missing, the
  // result is that branch with a zero anchor.
  if (*branch) {
    CurrentAnchor found;
    found.anchor = out.recorded;
    std::copy_n((*branch)->begin(), found.branch.size(), found.branch.begin());
    out.found = found;
    co_return out;
  }
  // Reached only without a branch record, so an instance that has one loads even when no engine
  // folder is known.
  if (engine_folder.empty())
    co_return std::unexpected(RepositoryError::internal("repository context has no dot vossel path"));
  const fs::path file = engine_folder / kLegacyCurrentAnchorFile;
  if (!legacy_file_present(file)) co_return out;
  auto bytes = co_await read_legacy_anchor_file(file);
  // A legacy file that is present but unreadable is a failure, unlike a missing one, which leaves
  // `found` empty.
  if (!bytes) co_return std::unexpected(RepositoryError::internal("anchor branch is missing"));
  VOSSEL_LOG(base::kLogDebug, kInstanceTarget, "Loaded current anchor from legacy file (mutable store keys absent)");
  CurrentAnchor found;
  // The file holds the anchor in bytes 0 to 31 and the branch id straight after it, from byte 32.
  std::copy_n(bytes->begin(), found.anchor.size(), found.anchor.begin());
  std::copy_n(bytes->begin() + 32, found.branch.size(), found.branch.begin());
  out.found = found;
  co_return out;
}

}  // namespace

// The strict form of the lookup, for callers that need an anchor with a branch. `engine_folder` is
// taken by value, so this coroutine's frame keeps it alive while look_up_current_anchor holds a
// reference to it across its awaits.
asio::awaitable<RepositoryResult<CurrentAnchor>> poll_load_current_anchor(mutable_store::MutableStorage& store,
                                                                          const RepositoryId& partition,
                                                                          const InstanceId& instance,
                                                                          fs::path engine_folder) {
  auto lookup = co_await look_up_current_anchor(store, partition, instance, engine_folder);
  if (!lookup) co_return std::unexpected(std::move(lookup).error());
  // An anchor record without a branch record or legacy file also ends here; load_current_anchor_id
  // accepts that case.
  if (!lookup->found) co_return std::unexpected(RepositoryError::internal("anchor branch is missing"));
  co_return *lookup->found;
}

// The same load as load_staged_anchor, with the failure converted from the state error set into
// RepositoryError.
asio::awaitable<RepositoryResult<std::optional<state::Hash32>>> poll_load_staged_anchor(const Repository& repository) {
  auto staged = co_await repository.staged_anchor->load();
  if (!staged) co_return std::unexpected(RepositoryError(std::move(staged).error()));
  co_return *staged;
}

// The staged address when it says something the current one does not. With current A: staged B
// gives B, while staged A or zero gives none.
std::optional<state::Hash32> copy_optional_hash_pair(const state::Hash32& current, const state::Hash32& staged) {
  if (is_zero(staged) || staged == current) return std::nullopt;
  return staged;
}

namespace {
constexpr std::string_view kAnchorContext = "Failed to deserialize anchor";
}  // namespace

// The lenient form of the lookup: where poll_load_current_anchor fails for lack of a branch, this
// returns the recorded anchor, or zero, with a zero branch. Failed reads are still errors.
asio::awaitable<state::StateResult<CurrentAnchor>> load_current_anchor_id(const Repository& repository) {
  auto lookup = co_await look_up_current_anchor(*repository.record->stores.mutable_store, repository.id(),
                                                repository.ids.instance, repository.engine_folder);
  if (!lookup) co_return std::unexpected(state::StateErrorSet(std::move(lookup).error()).context(kAnchorContext));
  if (lookup->found) co_return *lookup->found;
  // A bare instance (no branch record, no legacy file) stands on the empty
  // state, or on its recorded anchor; a record that could not be read is
  // never taken for that.
  CurrentAnchor out;
  out.anchor = lookup->recorded;
  co_return out;
}

// Opens the state headers the instance stands on: the current one, and the staged one only when it
// differs. Any failure ends the load, so a result never holds a half-read pair.
asio::awaitable<state::StateResult<AnchorState>> load_current_anchor_state(const Repository& repository) {
  AnchorState out;
  auto anchor = co_await load_current_anchor_id(repository);
  if (!anchor) co_return std::unexpected(std::move(anchor).error());
  out.current_id = anchor->anchor;
  out.branch = anchor->branch;
  auto current = co_await state::open_state_header(*repository.access, out.current_id);
  // The anchor was read; a state that cannot be opened reports itself.
  if (!current) co_return std::unexpected(std::move(current).error());
  out.current = std::move(*current);

  // Taking an unreadable staged anchor for none would hide the staged work
  // and let the caller store over it.
  auto staged_id = co_await repository.staged_anchor->load();
  if (!staged_id) co_return std::unexpected(std::move(staged_id).error().context(kAnchorContext));
  if (*staged_id) {
    // A staged anchor equal to the current one leaves `out.staged` unset, and the same header is
    // not opened twice.
    if (auto staged_address = copy_optional_hash_pair(out.current_id, **staged_id)) {
      auto staged = co_await state::open_state_header(*repository.access, *staged_address);
      if (!staged) co_return std::unexpected(std::move(staged).error());
      out.staged = std::move(*staged);
    }
  }
  co_return out;
}

// Writes the anchor record only; the branch record is left as it is.
asio::awaitable<state::StateResult<void>> store_current_anchor(const Repository& repository,
                                                                const state::Hash32& address) {
  auto stored = co_await store_entry(*repository.record->stores.mutable_store, repository.may_write(), repository.id(),
                                     kCurrentAnchorRecord, repository.ids.instance, address,
                                     "failed to store current anchor");
  if (!stored) co_return std::unexpected(state::StateErrorSet(std::move(stored).error()));
  co_return state::StateResult<void>{};
}

asio::awaitable<state::StateResult<void>> store_staged_anchor(const Repository& repository,
                                                               const state::Hash32& address) {
  co_return co_await repository.staged_anchor->store(address);
}

// Clears the staged anchor by storing zeros, which load() treats like an absent record. It is a
// write like any other and needs write access.
asio::awaitable<state::StateResult<void>> store_staged_anchor_call(const Repository& repository) {
  const state::Hash32 none{};
  co_return co_await repository.staged_anchor->store(none);
}

asio::awaitable<state::StateResult<std::optional<state::Hash32>>> load_staged_anchor(const Repository& repository) {
  co_return co_await repository.staged_anchor->load();
}

// Moves legacy anchor files into records, in three steps: write the records, flush, rename the
// files. A failure with the current anchor ends the call with an error, while a failure with the
// staged anchor is logged and its file left in place. Running it again after success finds no
// files and does nothing.
asio::awaitable<RepositoryResult<void>> migrate_legacy_anchors(const Repository& repository) {
  const fs::path current_file = repository.engine_folder / kLegacyCurrentAnchorFile;
  const fs::path staged_file = repository.engine_folder / kLegacyStagedAnchorFile;
  const bool has_current = legacy_file_present(current_file);
  const bool has_staged = legacy_file_present(staged_file);
  // The usual case once files are migrated: two file checks and no store access.
  if (!has_current && !has_staged) co_return RepositoryResult<void>{};
  auto& store = *repository.record->stores.mutable_store;
  const InstanceId& instance = repository.ids.instance;

  // "Migrated" means the records were written just now, "stale" that a record was there already
  // and the file is outdated. At most one is set; both lead to the rename, but only the first
  // needs a flush.
  bool current_migrated = false, current_stale = false;
  if (has_current) {
    auto anchor = co_await load_entry(store, repository.id(), kCurrentAnchorRecord, instance);
    if (!anchor) co_return std::unexpected(std::move(anchor).error().context("Failed to deserialize repository anchor"));
    auto branch = co_await load_entry(store, repository.id(), "anchor-current-branch", instance);
    if (!branch) co_return std::unexpected(std::move(branch).error().context("Failed to deserialize repository anchor"));
    // Either record alone makes the file outdated. Its contents are then not read, so an old file
    // cannot overwrite newer records.
    if (*anchor || *branch) {
      current_stale = true;
    } else {
      auto bytes = co_await read_legacy_anchor_file(current_file);
      if (!bytes) co_return std::unexpected(std::move(bytes).error().context("Failed to deserialize repository anchor"));
      state::Hash32 branch_value{};
      // The branch id is 16 bytes and a record 32: file bytes 32 to 47 go to the front and the
      // remaining 16 bytes stay zero.
      std::copy_n(bytes->begin() + 32, 16, branch_value.begin());
      state::Hash32 anchor_value{};
      std::copy_n(bytes->begin(), 32, anchor_value.begin());
      auto stored_branch = co_await store_entry(store, repository.may_write(), repository.id(), "anchor-current-branch",
                                                instance, branch_value, "failed to store current anchor branch");
      if (!stored_branch)
        co_return std::unexpected(std::move(stored_branch).error().context("Failed to serialize repository anchor"));
      auto stored_anchor = co_await store_entry(store, repository.may_write(), repository.id(), kCurrentAnchorRecord,
                                                instance, anchor_value, "failed to store current anchor");
      if (!stored_anchor)
        co_return std::unexpected(std::move(stored_anchor).error().context("Failed to serialize repository anchor"));
      current_migrated = true;
    }
  }

  bool staged_migrated = false, staged_stale = false;
  if (has_staged) {
    // Read with load_entry and not through repository.staged_anchor, whose load() can fall back to
    // this very file and would make a missing record look present.
    auto entry = co_await load_entry(store, repository.id(), state::kStagedAnchorRecord, instance);
    if (!entry) {
      VOSSEL_LOG(base::kLogError, kRepositoryTarget,
                 "Failed to read file-based staged anchor for migration: " + entry.error().display());
    } else if (*entry) {
      staged_stale = true;
    } else if (auto bytes = co_await read_legacy_anchor_file(staged_file); !bytes) {
      VOSSEL_LOG(base::kLogError, kRepositoryTarget,
                 "Failed to read file-based staged anchor for migration: " + bytes.error().display());
    } else {
      state::Hash32 anchor_value{};
      std::copy_n(bytes->begin(), 32, anchor_value.begin());
      auto stored = co_await store_entry(store, repository.may_write(), repository.id(), state::kStagedAnchorRecord,
                                         instance, anchor_value, "failed to store staged anchor");
      // The file is not marked for renaming here, so the staged anchor stays readable from it and
      // a later run can try again.
      if (!stored) {
        VOSSEL_LOG(base::kLogError, kRepositoryTarget, "Failed to migrate staged anchor revision: " + stored.error().display());
      } else {
        staged_migrated = true;
      }
    }
  }

  if (current_migrated || staged_migrated) {
    // The entries must be durable before the files go: a crash in between
    // leaves the files, which the next open migrates again.
    auto flushed = co_await flush_repository_stores(repository.record->stores, "Failed to flush stores to disk");
    // Returning here skips both renames, so the files survive a failed flush.
    if (!flushed) co_return std::unexpected(std::move(flushed).error());
  }
  // A stale file is renamed without a flush of its own, as nothing was written for it in this
  // call.
  if (current_migrated || current_stale) {
    co_await retire_legacy_file(current_file, "current");
    if (current_migrated)
      VOSSEL_LOG(base::kLogInfo, kRepositoryTarget, "Migrated file-based current anchor to mutable store");
  }
  // Renaming also takes the file out of the fallback in load(), which would otherwise reach it
  // whenever the staged record is zero.
  if (staged_migrated || staged_stale) {
    co_await retire_legacy_file(staged_file, "staged");
    if (staged_migrated)
      VOSSEL_LOG(base::kLogInfo, kRepositoryTarget, "Migrated file-based staged anchor to mutable store");
  }
  co_return RepositoryResult<void>{};
}

}  // namespace vossel::repository
