#pragma once
// Decoding a filter file's bytes into UTF-8 text.
//
// A UTF-8 byte-order mark is skipped; a UTF-16 LE or BE mark selects UTF-16;
// a UTF-32 mark is refused. Without a mark the distribution of zero bytes
// decides: mostly-zero halves of 4-byte groups mean UTF-32 (refused), zero
// bytes at mostly even or odd offsets mean UTF-16 BE or LE, anything else is
// UTF-8. A NUL in the decoded text is refused, since no rule can hold one.
// Pure function.

#include <expected>
#include <string>
#include <string_view>

namespace vossel::filter {

// The decoded text, or the failure message without the source name: "UTF-32
// is not a supported encoding", "UTF-16 LE ends mid code unit", "not valid
// UTF-16 BE: ...", "not valid UTF-8: ...", "NUL at byte N of the decoded
// text: ...".
std::expected<std::string, std::string> decode_filter_text(std::string_view bytes);

}  // namespace vossel::filter
