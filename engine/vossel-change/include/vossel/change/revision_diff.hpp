#pragma once
// The revision diff: every difference between two revisions of a repository,
// reported to the caller as engine events of kind 164 — first the link pins
// that changed (which revision of a linked repository a link node holds),
// then the changed files and folders in path order. The operation returns
// only success or an error; the events are its output, and events already
// sent stay sent when a later step fails. Nothing is written to any store.
//
// The state diff runs as one producer task that fans out one task per
// requested path into one bounded channel; the whole stream is collected
// before the first node event, so events come in sorted order whatever the
// order in which the path tasks end. Every task carries the caller's
// execution context (its event channel and options).

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/find/link_pin_changes.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::change {

inline constexpr std::uint32_t kRevisionDiffEventKind = 164;

using RevisionDiffEvent = storage::RevisionDiffEvent;

// The requested paths: none diffs the whole tree; a present but empty list
// diffs nothing, while every link pin passes.
using RevisionDiffPaths = std::optional<std::vector<std::string>>;

// Whether a link pin at `path` passes the requested paths: always without a
// list, with an empty list or with an empty entry; else when an entry equals
// the path or names a folder the path lies below ("lib" passes "lib/x", not
// "library").
bool revision_diff_path_passes(std::string_view path, const RevisionDiffPaths& paths);

// The event action of a change action: Add, Delete, Move and Copy pass, every
// other value becomes 0.
std::uint32_t revision_diff_action(std::uint16_t action);

// The links a state holds: link node path, linked repository, pinned
// revision and branch, in registry order. Registry entries that name no node
// are skipped (logged). Fails with "Failed to read link registry" when the
// registry cannot be read and "Failed to list links" when a link node's path
// cannot.
asio::awaitable<state::StateResult<std::vector<find::LinkPin>>> list_state_links(state::State& state,
                                                                                 const state::StoreAccess& access);

// Diffs the two states below one path (the whole trees for the empty path)
// and sends every change into `sender`; ends when the path is done. The
// state diff's own result is returned unchanged.
asio::awaitable<state::StateResult<void>> diff_path_task(state::SharedChangeRepository repository,
                                                         state::SharedState from, state::SharedState to,
                                                         std::string path, state::DiffSender sender);

// The producer: one `diff_path_task` per requested path (the empty path when
// the list is absent, none for an empty list), all awaited. The first
// failing task's error is the result; a task that ended abnormally fails
// with "revision diff task failed". Drops its sender when it ends, which
// ends the stream once every task has ended.
asio::awaitable<state::StateResult<void>> produce_revision_diff(state::SharedChangeRepository repository,
                                                                state::SharedState from, state::SharedState to,
                                                                RevisionDiffPaths paths, state::DiffSender sender);

// Opens both revisions ("deserializing source state" / "deserializing
// target state"), collects the diff ("diffing states"; "streaming producer
// task did not finish" when the producer ended abnormally), pairs adds and
// deletes of one file into moves and sorts the changes, sends one event per
// changed link pin that passes the path filter ("diffing link pins"), then
// one per change (reading each side's node for its File bit, with the
// side's deserializing context). `repository` is the call's open
// repository: its store access and its path filter.
asio::awaitable<state::StateResult<void>> diff_revision_states(state::SharedChangeRepository repository,
                                                               const state::Hash32& source,
                                                               const state::Hash32& target, RevisionDiffPaths paths);

}  // namespace vossel::change
