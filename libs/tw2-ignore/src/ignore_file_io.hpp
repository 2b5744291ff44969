#pragma once
// Reading and atomically replacing a project's ignore file, as every other
// file is.

#include "tw2/vcs/whole_file.hpp"

namespace tw2::ignore::detail {

using tw2::vcs::read_whole_file;
using tw2::vcs::write_file_atomically;

}  // namespace tw2::ignore::detail
