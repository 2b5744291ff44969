#pragma once
// Carrying out the decision about one working-tree entry on the working
// state: modify, move (a letter-case rename), add, replace, or clear a dirty
// mark that no longer holds; and reporting it.

#include <asio/awaitable.hpp>
#include <optional>

#include "vossel/scan/scan_types.hpp"

namespace vossel::scan {

// Change codes.
namespace change_code {
inline constexpr std::uint8_t Unchanged = 0;
inline constexpr std::uint8_t Modified = 1;
inline constexpr std::uint8_t NoNode = 2;
inline constexpr std::uint8_t FileOverNode = 3;  // a regular file where the node is not a file
inline constexpr std::uint8_t NodeOverOther = 4;  // a file node where the disk has no regular file
}  // namespace change_code

struct EntryChange {
  ScanEntry entry;  // its `a.node` is the node (INVALID: none), `disk` what the disk showed
  bool node_read = false;  // the working node was read; `entry.flags` are its flags
  std::optional<PathValue> rename_path;  // the node's own path when its stored name differs in case
  std::uint8_t code = change_code::Unchanged;
  bool is_folder = false;
};

// Marks and reports as the code asks; gives the node added in place of a
// replaced one (INVALID otherwise). Counters: Added for new entries,
// Unchanged, Changed.
asio::awaitable<StateResult<NodeId>> apply_entry_change(const EntryChange& change, const ScanRun& run,
                                                        ScanCounters& counters);

}  // namespace vossel::scan
