/*
 * Checks on arguments before git runs: a search for given flags and a refusal of contradictory
 * merge options.
 */
#include "tw2/git/arg_guards.hpp"

namespace tw2::git {

bool args_contain_flag(std::span<const std::string_view> args, std::span<const std::string_view> flags) {
  // For "--author", "--author=x" matches but "--authors" does not.
  for (auto a : args)
    for (auto f : flags)
      if (a == f || (a.size() > f.size() && a.starts_with(f) && a[f.size()] == '=')) return true;
  return false;
}

GitExpected<void> check_merge_options(bool no_commit, bool rebase) {
  if (no_commit && rebase) return std::unexpected(vcs::VcsError::internal("a merge that does not commit cannot rebase"));
  return {};
}

}  // namespace tw2::git
