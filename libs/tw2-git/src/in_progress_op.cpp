/*
 * Renders an InProgressOp as a single string for logs. The visitor picks the alternative, field
 * pairs each member with its printed name, and debug_record joins the pairs, formatting each value
 * through the debug_text overload for its type.
 */
#include "tw2/git/in_progress_op.hpp"

#include <string_view>
#include <utility>

#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// An overload for a new field type must stand above debug_record: for standard and built-in types,
// the template finds only the overloads declared before it.
std::string debug_text(const std::string& text) { return debug_quote(text); }
std::string debug_text(std::uint32_t value) { return std::to_string(value); }
std::string debug_text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + debug_text(list[i]);
  return out + "]";
}

// Each field as name: value in declaration order, so the log keeps what the
// dispatch decided on.
template <class... Fields>
std::string debug_record(std::string_view name, const Fields&... fields) {
  std::string out(name);
  out += " {";
  // Counts the fields written so far: the first is preceded by a space, later ones by a comma, as
  // in "Stale { conflict_paths: [] }".
  std::size_t index = 0;
  ((out += (index++ ? ", " : " ") + std::string(fields.first) + ": " + debug_text(fields.second)), ...);
  return out + " }";
}

// The pair refers to the value without copying it, so it must not outlive the operation being
// printed.
template <class T>
std::pair<const char*, const T&> field(const char* name, const T& value) {
  return {name, value};
}

}  // namespace

std::string in_progress_debug_form(const InProgressOp& op) {
  return std::visit([](const auto& v) -> std::string {
    using T = std::decay_t<decltype(v)>;
    namespace ops = in_progress_ops;
    if constexpr (std::is_same_v<T, ops::None>) {
      return "None";
    } else if constexpr (std::is_same_v<T, ops::Merge>) {
      return debug_record("Merge", field("source_branch", v.source_branch), field("target_branch", v.target_branch),
                          field("conflict_paths", v.conflict_paths));
    } else if constexpr (std::is_same_v<T, ops::Rebase>) {
      return debug_record("Rebase", field("source_branch", v.source_branch), field("target_branch", v.target_branch),
                          field("commit_subject", v.commit_subject), field("current_step", v.current_step),
                          field("total_steps", v.total_steps), field("conflict_paths", v.conflict_paths));
    } else if constexpr (std::is_same_v<T, ops::CherryPick> || std::is_same_v<T, ops::Revert>) {
      return debug_record(std::is_same_v<T, ops::CherryPick> ? "CherryPick" : "Revert",
                          field("commit_sha", v.commit_sha), field("commit_subject", v.commit_subject),
                          field("current_step", v.current_step), field("total_steps", v.total_steps),
                          field("conflict_paths", v.conflict_paths));
    } else {
      // Takes whatever alternative is left, which is Stale. A new alternative needs its own branch
      // above, or it would be printed as "Stale" if it has conflict_paths and fail to compile if
      // not.
      return debug_record("Stale", field("conflict_paths", v.conflict_paths));
    }
  }, op);
}

}  // namespace tw2::git
