#pragma once
// The engine's error vocabulary: every context message of every area.
// Call sites name a message instead of repeating its text, for example
//
//   return with_context<MergeError>(std::move(state),
//                                   context::revision_branch_merge::deserializing_staged_state);
//   return with_context<SharedError>(std::move(created),
//                                    context::storage_packstore::failed_to_create_packstore_directory(dir));
//
// and the area's `targets` decide which error sets the step may convert into.

#include "vossel/error_set/context_messages_branch.hpp"
#include "vossel/error_set/context_messages_file.hpp"
#include "vossel/error_set/context_messages_revision.hpp"
#include "vossel/error_set/context_messages_services.hpp"
#include "vossel/error_set/context_steps.hpp"
