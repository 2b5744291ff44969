#pragma once
// What the files of the local-edit check share.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vossel/realize/local_edits.hpp"
#include "vossel/state_data/state_snapshot.hpp"

namespace vossel::realize::local_edits {

using error_set::RealizeError;

inline constexpr const char* kLogTarget = "vossel_revision::fs::realize";
// Refusals and failures of the check must always leave a line.
inline constexpr std::uint32_t kRefusalLevel = 5;

void log_info(const std::string& line);
void log_warning(const std::string& line);
void log_refusal(const std::string& line);

// A side names a node: its state, repository and an id other than 0 and
// the invalid id.
bool side_has_node(const state::NodeChangeState& side);

// The node the current state holds at `path`; none outside the mapping, at
// a link or when the lookup fails.
asio::awaitable<std::optional<state::NodeId>> find_node_under_mapping(const state::NodeMapping& mapping,
                                                                      const state::PathValue& path);

// The current mapping's state as it stood when `node` was found in it
// (`state_id`, read under the state's lock before the lookup): the held
// handles while the state still has that id, else that state reopened from
// the store. A failure carries "Failed to deserialize state {state_id}".
asio::awaitable<RealizeResult<state_data::SnapshotHandles>> refresh_current_snapshot(const state::NodeMapping& current,
                                                                                     state::NodeId node,
                                                                                     const state::Hash32& state_id);

enum class FileComparison : std::uint8_t { Equal = 0, Different = 1, Unreadable = 2 };

// The working file at `path` against `node`'s stored content; a known local
// size that differs decides without reading.
asio::awaitable<RealizeResult<FileComparison>> compare_local_file_to_node(const LocalEditContext& context,
                                                                         const state::PathValue& path,
                                                                         const state::Node& node,
                                                                         std::optional<std::uint64_t> local_size);

RealizeError unreadable_for_comparison(const state::PathValue& path,
                                       std::source_location loc = std::source_location::current());

// Whether the local folder at `path` holds what realizing `change` would
// lose: `Realize` when it holds nothing of the user's, else the refusal
// `LocalModifications` (with the lines listing what was found). The folder is
// compared with the change's `from` subtree; a case-only rename is no edit,
// and a file an incoming move takes over counts only when it differs from
// the moved content. Untracked entries count only with `untracked_count`
// (the folder is then replaced, not emptied); without a `from` folder every
// entry is untracked.
asio::awaitable<RealizeResult<LocalEditDecision>> scan_local_folder(const LocalEditContext& context,
                                                                    const state::NodeChange& change,
                                                                    const state::PathValue& path,
                                                                    bool untracked_count);

}  // namespace vossel::realize::local_edits
