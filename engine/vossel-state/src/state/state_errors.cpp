/*
 * Converts between StateErrorSet and the erased, traced error form; on the way back, an error
 * marked from_internal is wrapped as internal instead of being coerced.
 */
#include "vossel/state/state_errors.hpp"

#include <utility>

namespace vossel::state {

error_set::ErasedTraced engine_error_to_traced_dyn(StateErrorSet error) {
  return error_set::erase_error(std::move(error));
}

std::expected<StateErrorSet, error_set::ErasedTraced> downcast_into_state_error_set(error_set::ErasedTraced error) {
  if (error.from_internal) return error_set::wrap_internal_error<StateErrorSet>(std::move(error));
  return error_set::coerce_error<StateErrorSet>(std::move(error));
}

}  // namespace vossel::state
