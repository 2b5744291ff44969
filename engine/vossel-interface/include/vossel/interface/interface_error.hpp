#pragma once
// The interface error record of a failed public engine call: the kind's code
// from the one kind table (error_set/kind_id.hpp; -1 for `Internal`), its
// display text and the trace frames in push order, raising site first. A
// successful call reports code 0 with a null message and no trace. The record
// owns its buffers; `free_interface_error` releases them (idempotent).

#include <cstdint>
#include <string>

#include "vossel/error_set/error_record.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::interface {

using VosselInterfaceError = error_set::VosselCallError;

// Code 0, nothing allocated.
inline VosselInterfaceError success_interface_error() { return error_set::kEmptyErrorRecord; }

// The record of `error`: code by its kind, text rendered fresh, every frame's
// file copied, a non-empty frame message copied (else null), line and column
// as they are; no frame gives a null trace.
template <error_set::AnyErrorSet Set>
VosselInterfaceError build_interface_error(const Set& error) {
  return error_set::make_error_record(error);
}
VosselInterfaceError build_interface_error(std::int32_t code, std::string text, const error_set::Trace& trace);

void free_interface_error(VosselInterfaceError& record) noexcept;

}  // namespace vossel::interface
