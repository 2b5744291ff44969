/*
 * Gives I/O errors their readable text and turns them into traced errors.
 */
#include "vossel/io/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace vossel::io {

bool IoError::is_not_found() const { return is_os(ENOENT); }

std::string IoError::display() const {
  // Only the Os kind has a meaningful errno; other kinds bring their own message. ENOENT reads "No
  // such file or directory (os error 2)" on Linux.
  if (kind != IoErrorKind::Os) return message;
  return std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")";
}

std::string whole_file_limit_message(std::uint64_t length) {
  return std::to_string(length) +
         " bytes exceeds the 8388608 byte whole-file limit; open the file and use read_exact_at or "
         "write_all_at";
}

error_set::Traced<error_set::Internal> io_error_into_traced(const IoError& error, std::string_view context,
                                                            std::source_location loc) {
  auto source = error.kind == IoErrorKind::Os ? error_set::make_errno_error(error.os_error)
                                              : error_set::make_message_error(error.message);
  return error_set::wrap_foreign(std::move(source), context, loc);
}

}  // namespace vossel::io
