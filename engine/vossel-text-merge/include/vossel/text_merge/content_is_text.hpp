#pragma once
// Whether a content is text, judged from its first 4096 bytes: the test that
// decides between a text merge and a binary conflict.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <variant>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::text_merge {

using error_set::RealizeError;

// Bytes read from the start of a content for the test.
inline constexpr std::size_t kTextProbeLength = 4096;

enum class ContentText : std::uint8_t { Text, NotText, NoContent };

// A stored content, read through `access` (the local store, then the remote).
struct StoredContent {
  std::shared_ptr<const state::StoreAccess> access;
  storage::Address address;
};

// A stored content or a file on disk (a working file).
using ContentReference = std::variant<StoredContent, std::filesystem::path>;

// The test over a content's first bytes (at most kTextProbeLength of them):
//  - not text when the first four, as a little-endian u32, are 0x9E2A83C1 or
//    0xC1832A9E (a tag some binary formats begin with that is valid UTF-8);
//  - not text when the magic-byte detector recognises a type that is not a
//    "text/" one (XML, HTML, scripts and the like go on to the next test);
//  - otherwise text when the bytes are valid UTF-8, or become so after cutting
//    one to three bytes from their end (a character split by the read limit).
// No bytes at all are not text.
ContentText bytes_are_text(std::span<const std::uint8_t> prefix);

// Reads the referenced content's first bytes and tests them. No content when
// nothing can be read: the content or file does not exist, or is empty. Other
// read failures are returned (Internal, or the store's kind).
asio::awaitable<std::expected<ContentText, RealizeError>> stored_content_is_text(ContentReference content);

}  // namespace vossel::text_merge
