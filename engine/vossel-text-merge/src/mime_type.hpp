#pragma once
// The file-type detector by leading magic bytes (libmagic's binary
// signatures; its guesses from text content are off).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vossel::text_merge {

// The MIME type of the type whose signature `bytes` begin with; none when no
// signature matches or the detector cannot be used.
std::optional<std::string> recognised_mime_type(std::span<const std::uint8_t> bytes);

}  // namespace vossel::text_merge
