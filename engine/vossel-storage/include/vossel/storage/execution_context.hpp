#pragma once
// The execution context of an engine call: the per-call record that every task
// working for the call can reach (its working directory, event relay and call
// switches live there). Engine code asks for the context of the task it runs
// in; tasks run inside a context through context_carry.hpp.
//
// Only the handle and the current-context slot are here so far. The engine's
// call entry points (the client interface and the execution-context code of
// the links and transport layers) complete the record with its fields and
// create one per call.
//
// The current context is a per-thread slot that an executor wrapper sets
// around every step of a task (context_carry.hpp), so it follows the task
// across threads. The record itself is shared and immutable once published.

#include <memory>

namespace vossel::storage {

// Fields are added by the call entry points; the storage code only passes the
// handle on.
struct ExecutionContext {};

// A new shared reference to the context installed for the running task, or
// null when none is installed. Never fails.
std::shared_ptr<ExecutionContext> try_current_execution_context();

// Installs `context` (null: none) as the current context of this thread until
// the scope ends, then restores the previous one. Scopes nest; each must end
// on the thread that began it.
class ExecutionContextScope {
 public:
  explicit ExecutionContextScope(std::shared_ptr<ExecutionContext> context);
  ~ExecutionContextScope();
  ExecutionContextScope(const ExecutionContextScope&) = delete;
  ExecutionContextScope& operator=(const ExecutionContextScope&) = delete;

 private:
  std::shared_ptr<ExecutionContext> previous_;
};

}  // namespace vossel::storage
