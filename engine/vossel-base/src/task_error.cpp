#include "vossel/base/task_error.hpp"

namespace vossel::base {

TaskError task_error_from(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return TaskError{TaskErrorKind::Failed, e.what()};
  } catch (...) {
    return TaskError{TaskErrorKind::Failed, "unknown exception"};
  }
}

}  // namespace vossel::base
