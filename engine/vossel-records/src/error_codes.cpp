/*
 * Each set answers from its own code table, so nothing is mapped here.
 */
#include "vossel/records/error_codes.hpp"

namespace vossel::records {

std::int32_t link_error_kind_code(const error_set::LinkError& error) { return error.code(); }

std::int32_t file_reset_error_kind_code(const error_set::FileResetError& error) { return error.code(); }

}  // namespace vossel::records
