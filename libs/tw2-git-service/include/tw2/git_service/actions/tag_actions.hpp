#pragma once
// Repository actions that put a tag on a commit and take it away again, and
// mirror the change on "origin" when the repository has one.
//
// The action guard covers the local step only; the push runs without it,
// without prompts, and is ended after `timeout`. Once the local step is done
// the change stands: a failed push or history reload comes back as the
// warning, never as the error. Blocks on git runs; call from a worker thread.

#include <chrono>
#include <string_view>

#include "tw2/git/runner.hpp"
#include "tw2/git/tag_ops.hpp"
#include "tw2/git_service/actions/after_change.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// The value: whether "origin" received the change (false without an origin
// URL, or when the push failed). Errors: StateNotReady (nothing runs);
// Internal for an option-like name or commit; the classified failure of the
// local step (no push, no reload).
git::GitExpected<AfterChange<bool>> create_tag(GitRepoService& service, std::string_view name,
                                               std::string_view commit,
                                               std::chrono::seconds timeout = git::kTagPushTimeout);
git::GitExpected<AfterChange<bool>> delete_tag(GitRepoService& service, std::string_view name,
                                               std::chrono::seconds timeout = git::kTagPushTimeout);

}  // namespace tw2::git_service
