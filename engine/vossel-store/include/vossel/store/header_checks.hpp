#pragma once
// Checks a fragment header must pass before the store accepts it, and the
// size checks of reads. Pure functions; each failure is a StoreError whose
// message the user sees: the size-threshold and destination messages are
// `Oversized`, every other one `Internal`.

#include <cstdint>
#include <expected>
#include <optional>

#include "vossel/storage/store_records.hpp"

namespace vossel::store {

using CheckResult = std::expected<void, storage::StoreError>;

// Sizes against the threshold (262144), server-managed bits (0x200300), at
// most one compression bit, never compressed and fragmented, a non-empty
// payload no larger than its content, and equal sizes for a plain payload.
CheckResult check_fragment_header(const storage::Fragment& header);

// check_fragment_header; a fragment list must be whole 40-byte references;
// a given payload must be exactly size_payload bytes.
CheckResult check_put_header(const storage::Fragment& header, std::optional<std::uint64_t> payload_length);

// Served sizes before a read: size_payload and an unfragmented size_content
// within the threshold.
CheckResult check_served_sizes(const storage::Fragment& header);

// Fails when `length` differs from size_payload.
CheckResult check_loaded_length(const storage::Fragment& header, std::uint64_t length);

// "content of {} bytes exceeds the {} byte destination buffer" when the destination is shorter.
CheckResult check_destination_length(std::uint64_t content_length, std::uint64_t destination_length);

// No fragmented or compression bit (low byte 0) and size_payload == size_content.
inline bool is_plain_payload(const storage::Fragment& header) {
  return (header.flags & 0xff) == 0 && header.size_payload == header.size_content;
}

}  // namespace vossel::store
