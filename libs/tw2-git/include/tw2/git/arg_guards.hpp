#pragma once
// Two checks made before git runs: whether an argument list carries a flag
// ("--get" or "--get=value", never "--get-all"), and the merge options that
// cannot go together.

#include <span>
#include <string_view>

#include "tw2/git/runner.hpp"

namespace tw2::git {

// An argument equal to a flag, or a flag followed by "=" and a value.
bool args_contain_flag(std::span<const std::string_view> args, std::span<const std::string_view> flags);

// Internal "a merge that does not commit cannot rebase" when both are set.
GitExpected<void> check_merge_options(bool no_commit, bool rebase);

}  // namespace tw2::git
