#pragma once
// Taking staging back off paths: what `vossel::file::unstage` does, and what
// a reset of paths does before it restores them. For every node that a path
// covers the staged state forgets what staging recorded (adds stay as dirty
// adds, modified files get their committed metadata and content back,
// deletes and moves lose their staged marks, a changed link pin returns to
// the committed pin), so the paths show again as plain working-copy changes
// or as unchanged. Working files are left as they are; only a link whose pin
// is reset has its folder brought to the committed pin, and only when the
// caller hands in the link services that can do that.
//
// Storing is the last step and happens in this order: discards of collected
// nodes, then the new staged state, then its anchor (or the empty anchor when
// nothing is left staged). Any failure before the anchor is written leaves
// the previous staged anchor in force. The caller holds the repository's
// write token for the whole run.
//
// Events of the run (through the call's execution context):
// 108 `UnstageStarted` (paths to unstage), 109 `UnstageProgress` and 110
// `UnstageFinished` (the four counters and their sum), 111 a staged state
// stored, 112 `PathUnstaged`, 132 a path outside the working tree.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/state/state.hpp"

namespace vossel::realize {
class LinkServices;
}

namespace vossel::unstage {

using error_set::UnstageError;
template <class T>
using UnstageResult = std::expected<T, UnstageError>;

inline constexpr const char* kUnstageLogTarget = "vossel_revision::file::unstage";

struct UnstageOptions {
  bool single_node = false;    // only the node a path names, not its subtree
  bool discard_local = false;  // a link reset may discard local changes in its folder
};

// "UnstageOptions { single_node: false, discard_local: false }".
std::string unstage_options_text(const UnstageOptions& options);

// Shared by the caller (progress events) and the walk; relaxed adds.
struct UnstageCounters {
  std::atomic<std::uint64_t> nodes_unstaged{0};  // nodes whose staging was undone
  std::atomic<std::uint64_t> adds_discarded{0};  // staged adds of files or links discarded
  std::atomic<std::uint64_t> files_unstaged{0};  // files or links reported with `PathUnstaged`
  std::atomic<std::uint64_t> extra_count{0};     // reported and summed; no step raises it

  // The four counters in field order, then their sum.
  std::array<std::uint64_t, 5> snapshot() const;
};

// Node ids to discard from the staged state once the walk is over.
class DiscardMap {
 public:
  void add(state::NodeId node);
  std::vector<state::NodeId> take();

 private:
  std::mutex lock_;
  std::vector<state::NodeId> nodes_;
};

// Kind 108.
struct UnstageStartedEvent {
  std::uint64_t paths = 0;
};
// Kinds 109 and 110.
struct UnstageCountersEvent {
  std::array<std::uint64_t, 5> counts{};
};
// Kind 111.
struct UnstageStateStoredEvent {
  std::array<std::uint8_t, 16> repository{};
  std::array<std::uint8_t, 32> staged_state{};
};
// Kind 112: mark 0 an unstaged file or link, 2 a discarded staged add.
struct PathUnstagedEvent {
  storage::EventText path;
  std::uint32_t mark = 0;
};

void emit_path_unstaged(std::string_view path, std::uint32_t mark);

// What the run needs besides the repository.
struct UnstageRequest {
  std::vector<std::string> paths;  // absolute, or relative to the working tree
  UnstageOptions options;
  // Brings a link folder to a pin when a changed pin is unstaged; null
  // leaves link folders as they are.
  realize::LinkServices* link_services = nullptr;
};

// Unstages `request.paths` in the repository. Paths outside the working tree
// are reported (event 132, "Ignoring invalid path: ...") and skipped.
asio::awaitable<UnstageResult<void>> unstage_paths(repository::SharedRepository repository, UnstageRequest request);

}  // namespace vossel::unstage
