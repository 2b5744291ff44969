#pragma once
// Publishing one target's line: the remote branch made to exist (restored
// when the server keeps it deleted, created when it has none), the content
// of each revision uploaded, and the server's branch moved forward one
// revision at a time with BranchPush; then the pushed revision recorded as
// the branch's local latest.
//
// The local head only ever moves by compare-and-swap from the head the push
// started from: a commit made on the branch while the push ran is never
// overwritten (the push then logs "Not recording pushed revision {}, the
// local latest moved on" and leaves the head alone).
//
// A revision whose parent is not the server's latest is re-parented onto it
// (events 66, 67) and pushed under its new id. BranchPush answered "not
// found" recreates the branch and sends again; "missing fragment" uploads
// the revision's content once more (repair mode) and sends again, once.
//
// Log lines: target "vossel_revision::branch::push" (the history search:
// "vossel_revision::find"), information level.

#include <asio/awaitable.hpp>

#include "vossel/branch_push/push_target.hpp"

namespace vossel::branch_push {

asio::awaitable<BranchResult<void>> push_branch_line(PushTarget& target, bool fast_forward_merge);

}  // namespace vossel::branch_push
