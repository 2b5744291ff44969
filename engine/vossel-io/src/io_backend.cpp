/*
 * Chooses the process-wide I/O backend from VOSSEL_IO_BACKEND and hands out the same instance
 * afterwards. The selection functions report a bad value as an error, while io_backend prints it
 * and carries on with a default backend.
 */
#include "vossel/io/io_backend.hpp"

#include <cstdio>
#include <cstdlib>

#include "vossel/io/io_file.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::io {

IoResult<std::shared_ptr<PsyncBackend>> select_io_backend_for(std::optional<std::string_view> value) {
  if (!value) return std::make_shared<PsyncBackend>();
  std::string lowered(*value);
  // Only ASCII letters are folded, so "PSYNC" and "Auto" are accepted whatever the locale.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "psync" || lowered == "auto") return std::make_shared<PsyncBackend>();
  return std::unexpected(IoError::fixed(IoErrorKind::InvalidInput, "unsupported VOSSEL_IO_BACKEND \"" + lowered +
                                                                       "\" (supported: " +
                                                                       std::string(kSupportedIoBackends) + ")"));
}

IoResult<std::shared_ptr<PsyncBackend>> select_io_backend() {
  const char* raw = std::getenv("VOSSEL_IO_BACKEND");
  // A value that is not valid UTF-8 is treated as if the variable were unset, not as an error.
  if (raw == nullptr || !error_set::is_valid_utf8(raw)) return select_io_backend_for(std::nullopt);
  return select_io_backend_for(std::string_view(raw));
}

std::shared_ptr<PsyncBackend> io_backend() {
  // Filled once and never released.
  static auto* slot = new std::shared_ptr<PsyncBackend>([] {
    auto chosen = select_io_backend();
    // The choice happens on the first call; later changes to the environment have no effect.
    if (chosen) return *chosen;
    std::fprintf(stderr, "vossel-io: %s; using the probed backend instead\n", chosen.error().message.c_str());
    return std::make_shared<PsyncBackend>();
  }());
  return *slot;
}

IoDriver default_io_driver() { return io_backend(); }

}  // namespace vossel::io
