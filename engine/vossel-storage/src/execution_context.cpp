/*
 * Tracks the current ExecutionContext in a thread-local pointer that a scope object swaps in and
 * puts back when destroyed, so scopes nest. The identity slot is separate: a mutex guards it, and
 * the first value stored wins.
 */
#include "vossel/storage/execution_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vossel::storage {

namespace {
thread_local std::shared_ptr<ExecutionContext> t_current_context;
}  // namespace

std::optional<std::string> CallIdentitySlot::get() const {
  std::lock_guard guard(lock_);
  return identity_;
}

bool CallIdentitySlot::fill_if_empty(const std::string& identity) {
  std::lock_guard guard(lock_);
  if (identity_) return false;
  identity_ = identity;
  return true;
}

std::shared_ptr<ExecutionContext> try_current_execution_context() { return t_current_context; }

std::shared_ptr<ExecutionContext> current_execution_context() {
  if (!t_current_context) {
    std::fputs("ExecutionContext not set on VOSSEL_CONTEXT\n", stderr);
    std::abort();
  }
  return t_current_context;
}

ExecutionContextScope::ExecutionContextScope(std::shared_ptr<ExecutionContext> context)
    : previous_(std::exchange(t_current_context, std::move(context))) {}

// Scopes must end in reverse order on the thread that opened them, or the wrong context is
// restored.
ExecutionContextScope::~ExecutionContextScope() { t_current_context = std::move(previous_); }

}  // namespace vossel::storage
