#include "vossel/store/header_checks.hpp"

#include <bit>
#include <cstdio>
#include <string>

#include "vossel/base/fragment_size.hpp"

namespace vossel::store {

namespace {

storage::StoreError internal(std::string message) { return storage::StoreError::internal(std::move(message)); }

std::string hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#x", value);
  return value == 0 ? std::string("0x0") : std::string(buf);
}

base::ImmutableDataSizes sizes_of(const storage::Fragment& header) {
  return {static_cast<std::uint8_t>(header.flags & 0xff), header.size_payload, header.size_content};
}

CheckResult plain_sizes(const storage::Fragment& header) {
  auto r = base::check_plain_fragment(sizes_of(header));
  if (!r) return std::unexpected(storage::StoreError(std::move(r.error())));
  return {};
}

}  // namespace

CheckResult check_served_sizes(const storage::Fragment& header) {
  auto r = base::check_fragment_sizes(sizes_of(header));
  if (!r) return std::unexpected(storage::StoreError(std::move(r.error())));
  return {};
}

CheckResult check_loaded_length(const storage::Fragment& header, std::uint64_t length) {
  auto r = base::check_fragment_payload(sizes_of(header), length);
  if (!r) return std::unexpected(storage::StoreError(std::move(r.error())));
  return {};
}

CheckResult check_fragment_header(const storage::Fragment& header) {
  if (auto r = check_served_sizes(header); !r) return r;
  if (const auto managed = header.flags & 0x200300; managed != 0)
    return std::unexpected(
        internal("fragment flags contain server-managed bits not permitted on ingress: " + hex(managed)));
  const std::uint32_t compression = header.flags & 0xfe;
  if (std::popcount(compression) > 1)
    return std::unexpected(internal("fragment has multiple compression flags set: " + hex(compression)));
  if (compression != 0 && (header.flags & 0x1) != 0)
    return std::unexpected(internal("fragment flags cannot combine compressed and fragmented"));
  if (header.size_payload == 0) return std::unexpected(internal("fragment size_payload must be > 0"));
  if (header.size_content < header.size_payload)
    return std::unexpected(internal("fragment size_payload " + std::to_string(header.size_payload) +
                                    " exceeds size_content " + std::to_string(header.size_content)));
  return plain_sizes(header);
}

CheckResult check_put_header(const storage::Fragment& header, std::optional<std::uint64_t> payload_length) {
  if (auto r = check_fragment_header(header); !r) return r;
  if ((header.flags & 0x1) != 0 && header.size_payload % 40 != 0)
    return std::unexpected(internal("fragment list of " + std::to_string(header.size_payload) +
                                    " bytes is not a whole number of references"));
  if (payload_length) return check_loaded_length(header, *payload_length);
  return {};
}

CheckResult check_destination_length(std::uint64_t content_length, std::uint64_t destination_length) {
  if (destination_length >= content_length) return {};
  return std::unexpected(storage::StoreError::make(error_set::Oversized{
      "content of " + std::to_string(content_length) + " bytes exceeds the " + std::to_string(destination_length) +
      " byte destination buffer"}));
}

}  // namespace vossel::store
