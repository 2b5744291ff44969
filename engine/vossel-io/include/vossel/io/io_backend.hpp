#pragma once
// The choice of the process-wide I/O backend, steered by VOSSEL_IO_BACKEND.
// The only backend here is the positional synchronous one, "psync"; "auto"
// chooses it as well.

#include <memory>
#include <optional>
#include <string_view>

#include "vossel/io/io_error.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::io {

// The value list shown to users.
inline constexpr std::string_view kSupportedIoBackends = "auto, psync";

// Chooses a backend for a value of VOSSEL_IO_BACKEND (nullopt: not set or not
// valid text). ASCII letters are compared in lower case, nothing is trimmed.
// An unsupported value is an InvalidInput error naming the lower-cased value.
IoResult<std::shared_ptr<PsyncBackend>> select_io_backend_for(std::optional<std::string_view> value);

// Reads VOSSEL_IO_BACKEND and chooses.
IoResult<std::shared_ptr<PsyncBackend>> select_io_backend();

// The process-wide backend, chosen on first use (concurrent first users wait)
// and kept until the process ends. An unsupported value costs one line
// "vossel-io: ...; using the probed backend instead" on standard error.
std::shared_ptr<PsyncBackend> io_backend();

}  // namespace vossel::io
