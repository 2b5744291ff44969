#include "tw2/command_helpers/stack_flow.hpp"

#include <string_view>

namespace tw2::command_helpers {
namespace {

// Clears the caller's scratch set on every way out, so it can be reused.
struct ScratchGuard {
  std::unordered_set<std::string>& set;
  ~ScratchGuard() { set.clear(); }
};

// The selected entry that `path` or one of its parent folders names, if any.
const std::string* selected_at_or_above(const std::unordered_set<std::string>& selected, std::string_view path) {
  for (;;) {
    if (auto it = selected.find(std::string(path)); it != selected.end()) return &*it;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return nullptr;
    path = path.substr(0, slash);
  }
}

}  // namespace

SelectionRecord collect_path_set_with_flag(FileSelection selection) {
  return SelectionRecord{static_cast<std::uint8_t>(selection.kind == 1 ? 1 : 0), std::move(selection.paths)};
}

void stack_flow_selection(StackFlowLists& out, std::span<const ChangeRow> changes, const SelectionRecord& selection,
                          std::unordered_set<std::string>& scratch, std::uint8_t mode) {
  ScratchGuard guard{scratch};
  out = {};
  for (const auto& p : selection.paths) {
    // A folder may arrive with a trailing separator.
    std::string_view v = p;
    while (v.size() > 1 && v.ends_with('/')) v.remove_suffix(1);
    scratch.emplace(v);
  }
  std::unordered_set<std::string> matched;
  auto match = [&](const ChangeRow& row) -> bool {
    if (mode != 2) {
      if (!scratch.contains(row.path)) return false;
      matched.insert(row.path);
      return true;
    }
    bool any = false;
    for (const std::string* p : {&row.path, row.old_path ? &*row.old_path : nullptr}) {
      if (!p) continue;
      if (const std::string* hit = selected_at_or_above(scratch, *p)) {
        matched.insert(*hit);
        any = true;
      }
    }
    return any;
  };
  const bool take_listed = selection.kind == 1;
  for (const auto& row : changes) (match(row) == take_listed ? out.taken : out.kept).push_back(row);
  if (take_listed)
    for (const auto& p : selection.paths) {
      std::string_view v = p;
      while (v.size() > 1 && v.ends_with('/')) v.remove_suffix(1);
      if (!matched.contains(std::string(v))) out.unmatched.push_back(p);
    }
}

void run_stack_flow_selection(StackFlowLists& out, FileSelection selection, std::span<const ChangeRow> changes,
                              std::uint8_t mode, std::unordered_set<std::string>& scratch) {
  // The record owns the paths and goes when this returns, also by an exception.
  const SelectionRecord record = collect_path_set_with_flag(std::move(selection));
  stack_flow_selection(out, changes, record, scratch, mode);
}

}  // namespace tw2::command_helpers
