#pragma once
// The parts of a call's execution context taken from its globals and its
// thread when the call starts (private): the call identifier, the calling
// thread's global override of the path settings, the process-wide store
// limits the globals name.

#include <string>

#include "vossel/client/globals.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::client::detail {

// `given`, or a new random UUID version 4 (36 characters, hyphenated, lower
// case) when it is empty.
std::string call_id_or_new(const std::string& given);

// Fills `context` from `globals` (whose call identifier is already set) and
// the calling thread's global override, and hands the store limits of the
// globals to the store: `compress_task_limit` and `file_parallel_count_limit`
// (0: the engine's default; a file limit only lowers the default). The store
// fixes its limits at first use, so the first call that reaches it decides.
void prepare_call_context(storage::ExecutionContext& context, const VosselGlobals& globals);

// The identifier of the call whose context the caller runs in (the storage
// sessions' correlation id); empty outside a call.
std::string current_call_id();
// The auth mode of that call's globals; Auto outside a call.
VosselAuthMode current_call_auth_mode();
void forget_call_id(const storage::ExecutionContext* context);

}  // namespace vossel::client::detail
