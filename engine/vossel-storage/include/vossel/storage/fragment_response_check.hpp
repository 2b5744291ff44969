#pragma once
// The checks of a header a server sent with a fetched fragment, made before
// any of its sizes is trusted. In this order, the first failure deciding:
// size_payload 0; size_payload over FRAGMENT_SIZE_THRESHOLD; size_content
// below size_payload; fragmented together with any of bits 1 to 7;
// unfragmented with size_content over the threshold. The payload's length
// is the caller's own check. Pure; safe from any thread.

#include <optional>
#include <string>

#include "vossel/storage/fragment_header.hpp"

namespace vossel::storage {

// The failed check's text ("fragment response has size_payload == 0", ...),
// or nothing for an acceptable header.
std::optional<std::string> check_fragment_response(const Fragment& header);

}  // namespace vossel::storage
