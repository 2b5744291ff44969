#include "vossel/interface/interface_error.hpp"

#include <utility>

namespace vossel::interface {

VosselInterfaceError build_interface_error(std::int32_t code, std::string text, const error_set::Trace& trace) {
  return error_set::make_error_record(code, std::move(text), trace);
}

void free_interface_error(VosselInterfaceError& record) noexcept { error_set::free_error_record(record); }

}  // namespace vossel::interface
