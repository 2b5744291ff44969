#include "vossel/io/io_backend.hpp"

#include <cstdio>
#include <cstdlib>

#include "vossel/io/io_file.hpp"

namespace vossel::io {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

IoResult<std::shared_ptr<PsyncBackend>> select_io_backend_for(std::optional<std::string_view> value) {
  if (!value) return std::make_shared<PsyncBackend>();
  std::string lowered(*value);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "psync" || lowered == "auto") return std::make_shared<PsyncBackend>();
  return std::unexpected(IoError::fixed(IoErrorKind::InvalidInput, "unsupported VOSSEL_IO_BACKEND \"" + lowered +
                                                                       "\" (supported: " +
                                                                       std::string(kSupportedIoBackends) + ")"));
}

IoResult<std::shared_ptr<PsyncBackend>> select_io_backend() {
  const char* raw = std::getenv("VOSSEL_IO_BACKEND");
  if (raw == nullptr || !valid_utf8(raw)) return select_io_backend_for(std::nullopt);
  return select_io_backend_for(std::string_view(raw));
}

std::shared_ptr<PsyncBackend> io_backend() {
  // Filled once and never released.
  static auto* slot = new std::shared_ptr<PsyncBackend>([] {
    auto chosen = select_io_backend();
    if (chosen) return *chosen;
    std::fprintf(stderr, "vossel-io: %s; using the probed backend instead\n", chosen.error().message.c_str());
    return std::make_shared<PsyncBackend>();
  }());
  return *slot;
}

IoDriver default_io_driver() { return io_backend(); }

}  // namespace vossel::io
