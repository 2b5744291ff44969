#pragma once
// The cancellation of an engine call. The caller's operation (for the
// desktop, the operation a user can cancel) attaches its token to the call's
// execution context before it publishes the context; work of the call that
// can stop early (the clone's tree walk) asks for the token of the context it
// runs in and checks it at its await points.
//
// Kept beside the context rather than in it, so the context's record stays as
// it is. Registry: a process-wide map from context to token under one mutex,
// taken only to attach and to look up; entries of contexts that are gone are
// dropped as new ones are attached.

#include <memory>

#include "vossel/base/cancel.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::repository {

// Attaches `token` to `context` (a second attach replaces the first). Never
// fails.
void attach_call_cancellation(const std::shared_ptr<storage::ExecutionContext>& context, base::CancelToken token);

// The token attached to `context`; one that never fires when none is.
base::CancelToken call_cancellation(const std::shared_ptr<storage::ExecutionContext>& context);

// The token of the running task's context; one that never fires outside a
// call or when none is attached.
base::CancelToken current_call_cancellation();

}  // namespace vossel::repository
