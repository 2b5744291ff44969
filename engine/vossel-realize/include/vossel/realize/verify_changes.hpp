#pragma once
// Verifying a whole incoming change list against the working copy before it
// is realized: every change is held against the local files by the
// local-edit check (local_edits.hpp), the checks running side by side; files
// whose content is already right may get their executable bit fixed; and
// what remains to realize comes back as a new list, sorted by path, each
// change with the flags its check added. Nothing is realized here.
//
// The first failing check (a refusal `LocalModifications` or any other
// error) ends the spawning of further checks; the running ones are still
// waited for, their outcomes dropped, and that first error is the result.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vossel/realize/local_edits.hpp"

namespace vossel::realize {

// Unfinished checks allowed before the next is spawned.
inline constexpr std::size_t kMaxPendingChecks = 1001;
// Tasks that set executable bits at once.
inline constexpr std::size_t kMaxModeWorkers = 64;

// The caller's options that the verification reads.
struct LocalVerificationSettings {
  // What the changes come from (a content address in hexadecimal, or
  // empty), for the caller's own use; the verification does not read it.
  std::string source;
  std::uint16_t diff_mode = 2;
  bool keep_local_edits = false;
  bool check_without_record_refresh = false;
};

// Everything one verification needs, built by the caller and shared
// read-only by all its checks.
struct LocalVerificationContext {
  std::shared_ptr<const state::ChangeList> changes;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // The repository's modified-time records and content comparison.
  std::shared_ptr<state_data::FileProbe> probe;
  working_copy::ModifiedTimeKeyForm key_form;
  // The working copy's current state, where it is mounted and its node there.
  state::NodeMapping current;
  state::LinkOpener open_link;
  std::shared_ptr<const LocalVerificationSettings> settings = std::make_shared<LocalVerificationSettings>();
  // Set the executable bit of the changes whose content is already right.
  bool apply_mode_only_changes = false;
};

// One change's check: its decision and its flags afterwards.
struct LocalEditResult {
  LocalEditDecision decision = LocalEditDecision::LeaveLocal;
  std::uint16_t flags = 0;
};

// The changes to realize, sorted by the path each applies to. A `ModeOnly`
// or `LeaveLocal` change is never in it.
asio::awaitable<RealizeResult<std::shared_ptr<const state::ChangeList>>> verify_changes_with_local_file_system(
    std::shared_ptr<const LocalVerificationContext> context);

// The changes whose result is `Realize`, in list order, each carrying the
// flags of its result. `results` has one entry per change.
state::ChangeList keep_changes_to_realize(const state::ChangeList& changes, std::span<const LocalEditResult> results);

// Sets the executable bit of every `ModeOnly` change's path to bit 0 of its
// `to` mode, with at most kMaxModeWorkers tasks; the first error is the
// result ("Failed to set the mode of {path}"). Nothing in a dry run.
asio::awaitable<RealizeResult<void>> apply_mode_only_changes(std::shared_ptr<const state::ChangeList> changes,
                                                             std::shared_ptr<const std::vector<LocalEditResult>> results,
                                                             std::shared_ptr<working_copy::FilesystemOperation> operation);

}  // namespace vossel::realize
