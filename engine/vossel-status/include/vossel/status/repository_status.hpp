#pragma once
// vossel::repository::status: where the working copy stands. Everything it
// finds travels as engine events of the call: 153 (the revision record,
// always once, before any path is examined), 155 (the size count, with
// `count`), 154 (one per reported path) and 156 (the summary, with `scan` or
// `check_dirty`). It returns only success or an error.
//
// The writing form keeps the staged state consistent: it drops the staged
// anchor on `reset`, stores a staged state that changed during the run,
// replaces the staged anchor by an empty one when settling left no change,
// and writes or clears the layers' staged pins. The read-only form takes no
// write token and writes nothing at all: no mark cleared, no modified-time
// record, no staged state, anchor or pin (`reset` is ignored there).
//
// With `sync_point` and a branch whose metadata names a parent (its "stack",
// else "parent" and "branch-point"), `revision_merged_parent_branch` is the
// revision last merged in from that parent: the first revision on the
// current revision's first-parent line that is the branch point, or the
// parent side of a merge whose own metadata names the parent branch.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/status/status_types.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::status {

struct VosselRepositoryStatusArgs {
  bool staged = false;
  bool scan = false;
  bool check_dirty = false;
  bool reset = false;
  bool sync_point = false;
  bool revision_only = false;
  bool count = false;
  std::optional<std::vector<std::string>> paths;

  // "VosselRepositoryStatusArgs { staged: 1, ... }".
  std::string debug() const;
};

using VosselRepositoryStatusRevisionEventData = storage::VosselRepositoryStatusRevisionEventData;
std::string debug_text(const VosselRepositoryStatusRevisionEventData& record);

// The relation of the local and the remote head: "synchronized", "local
// ahead", "remote ahead" or "divergent".
std::string_view divergence_word(bool local_ahead, bool remote_ahead);

// How the local head L relates to the remote head R, where that can be told
// without walking history: equal heads or no remote state are in step; an
// unset head status compares revision numbers; a set one with the local
// number not above the remote's is divergent, and with R the last sync the
// local head is ahead. None: a search of L's first-parent line for R
// decides (found: local ahead; else divergent).
struct DivergenceInputs {
  state::Hash32 local;
  state::Hash32 remote;
  bool remote_state = false;  // the remote head's state could be opened
  std::uint64_t local_number = 0;
  std::uint64_t remote_number = 0;
  bool head_status = true;  // set, or unreadable
  state::Hash32 last_sync;
};
struct Divergence {
  bool local_ahead = false;
  bool remote_ahead = false;
  bool operator==(const Divergence&) const = default;
};
std::optional<Divergence> divergence_without_search(const DivergenceInputs& in);

struct StatusServices {
  // The repository's connection to its remote; empty: "no remote".
  branch::RepositoryHandle::RemoteConnector connect;
  // When `connect` is empty: makes it from the opened repository (its
  // configured remote); empty or giving an empty connector: "no remote".
  std::function<branch::RepositoryHandle::RemoteConnector(const repository::Repository&)> connector_of;
};

struct StatusBody {
  repository::SharedRepository repository;
  VosselRepositoryStatusArgs args;
  std::vector<state::PathValue> paths;  // converted; empty: the whole repository
  StatusServices services;
  bool may_write = true;
};

// The body of the call (steps in the file comment). Errors: the context texts
// "dropping staged anchor for status reset", "deserializing current and
// staged state", "deserializing layer state", "loading branch metadata",
// "loading branch info", "deserializing local state", the sync point's
// "deserializing branch state", "deserializing parent state", "deserializing
// parent metadata" and "reading parent branch from metadata", the count's, the path examination's and link
// settling's, "deleting staged revision anchor", "serializing staged revision
// state", "serializing staged revision anchor", "serializing layer staged
// revision state", "storing layer staged revision pin", "clearing layer
// staged revision pin".
asio::awaitable<StatusResult<void>> compute_repository_status(StatusBody body);

// The caller's paths relative to the working tree (relative texts are taken
// against the process's current directory); a path outside the root or
// through an engine folder fails with "converting user paths". An empty
// working tree fails with "repository context has no working-tree path".
StatusResult<std::vector<state::PathValue>> convert_status_paths(const std::filesystem::path& working_tree,
                                                                 const std::vector<std::string>& paths);

// The writing form and the read-only form of the call. `args_text` is the
// argument log line's record: the caller's own record as it gave it, when the
// call comes through the public interface; `args.debug()` when absent.
asio::awaitable<repository::CallOutcome> status(std::filesystem::path repository_path, VosselRepositoryStatusArgs args,
                                                StatusServices services = {},
                                                std::optional<std::string> args_text = std::nullopt);
asio::awaitable<repository::CallOutcome> status_read_only(std::filesystem::path repository_path,
                                                          VosselRepositoryStatusArgs args, StatusServices services = {},
                                                          std::optional<std::string> args_text = std::nullopt);

}  // namespace vossel::status
