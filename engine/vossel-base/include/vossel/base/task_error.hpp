#pragma once
// Why a task handed to a runtime (runtime.hpp) produced no result. A task's
// own failures are values of its result type; this covers what happens
// around it: an exception that escaped it, a wait that was cancelled, a limit
// that ran out.

#include <exception>
#include <expected>
#include <string>

namespace vossel::base {

enum class TaskErrorKind {
  Failed,     // an exception escaped the task; `message` holds its text
  Cancelled,  // the wait was cancelled; blocking work may still be running
  TimedOut,   // a time-limited wait ran out; the task was left to end on its own
};

struct TaskError {
  TaskErrorKind kind = TaskErrorKind::Failed;
  std::string message;
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

// The error for an exception that escaped a task: its what() text, or
// "unknown exception" for one that is not a std::exception.
TaskError task_error_from(const std::exception_ptr& failure);

}  // namespace vossel::base
