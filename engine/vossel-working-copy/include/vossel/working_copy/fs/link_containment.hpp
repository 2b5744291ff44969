#pragma once
// The link check of every change below a working-copy root: the path join
// refuses ".." and absolute paths, but a link that stands in place of a
// folder would still carry the change to wherever it leads.

#include <asio/awaitable.hpp>
#include <filesystem>

#include "vossel/io/io_error.hpp"

namespace vossel::working_copy {

// Whether a link stands in place of a folder on the way from `root` down to
// `joined` (`joined` itself only with `with_last`). The walk ends at the
// first component that is missing or not a folder; the change then meets
// that itself. Runs on the I/O pool; `Cancelled` when the wait was given up.
asio::awaitable<io::IoResult<bool>> lies_beyond_a_link(const std::filesystem::path& root,
                                                       const std::filesystem::path& joined, bool with_last);

}  // namespace vossel::working_copy
