#pragma once
// Reading and atomically replacing a project's ignore file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tw2/vcs/atomic_write.hpp"

namespace tw2::ignore::detail {

// The whole file, none when it does not exist, or the error that kept it from
// being read (then the file must not be rewritten).
std::expected<std::optional<std::string>, std::error_code> read_whole_file(const std::filesystem::path& path);

// The ignore file is replaced as every other file is.
using tw2::vcs::write_file_atomically;

}  // namespace tw2::ignore::detail
