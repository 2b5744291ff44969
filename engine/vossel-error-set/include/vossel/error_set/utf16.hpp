#pragma once
// UTF-16 to and from the UTF-8 the engine works in, for text files written by
// editors that save UTF-16 (ignore and filter files). The byte-order mark is
// the caller's: these functions see only the code units after it.
// Pure functions.

#include <expected>
#include <string>
#include <string_view>

namespace vossel::error_set {

// `bytes` as UTF-8, or the failure message: "UTF-16 LE ends mid code unit",
// "not valid UTF-16 BE: unpaired surrogate at byte N" (N counted in `bytes`).
std::expected<std::string, std::string> decode_utf16(std::string_view bytes, bool big_endian);

// `text` as UTF-16 code units in the given order. An ill-formed UTF-8
// sequence becomes U+FFFD, since UTF-16 has no way to carry the raw byte.
std::string encode_utf16(std::string_view text, bool big_endian);

}  // namespace vossel::error_set
