#pragma once
// The user's file selection applied to a repository's loaded changes before
// the commit, sync and submit flows stack their work: which changed files the
// flow carries and which it leaves alone. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace tw2::command_helpers {

// A file selection as the front end sends it: kind 1 names the files to take;
// every other kind names the files to leave out of "everything".
struct FileSelection {
  std::int64_t kind = 0;
  std::vector<std::string> paths;
};

// The selection in the form the flows read: kind 1 or 0, paths in order.
struct SelectionRecord {
  std::uint8_t kind = 0;
  std::vector<std::string> paths;
  bool operator==(const SelectionRecord&) const = default;
};

// Kind 1 stays 1, any other becomes 0; the paths are moved, not copied.
SelectionRecord collect_path_set_with_flag(FileSelection selection);

// One changed file of a repository ("/"-separated, relative to it); a move
// also names where the file was.
struct ChangeRow {
  std::string path;
  std::optional<std::string> old_path;
  bool operator==(const ChangeRow&) const = default;
};

struct StackFlowLists {
  std::vector<ChangeRow> kept;         // left alone by the flow
  std::vector<ChangeRow> taken;        // carried by the flow; empty means nothing to do
  std::vector<std::string> unmatched;  // taken-kind paths that matched no row
  bool operator==(const StackFlowLists&) const = default;
};

// Splits `changes` (order kept in both lists) by the selection. Modes 0 and 1
// match a row by its path; mode 2 also by its old path and by a selected
// folder above either. `scratch` must be empty; it holds the selected paths
// while the split runs and is cleared again. Replaces `out`'s contents.
void stack_flow_selection(StackFlowLists& out, std::span<const ChangeRow> changes, const SelectionRecord& selection,
                          std::unordered_set<std::string>& scratch, std::uint8_t mode);

// collect_path_set_with_flag, then stack_flow_selection.
void run_stack_flow_selection(StackFlowLists& out, FileSelection selection, std::span<const ChangeRow> changes,
                              std::uint8_t mode, std::unordered_set<std::string>& scratch);

}  // namespace tw2::command_helpers
