/*
 * Decodes a fragment from a response body and hands on its payload only after the header and the
 * lengths agree. The order of the checks matters: the body must be long enough before the header
 * is read, and the header must be valid before its payload size is compared. The payload is copied
 * last, so a refused response costs no copy.
 */
#include "fragment_response.hpp"

#include "vossel/storage/fragment_response_check.hpp"

namespace vossel::quic {

// The bytes are ORed into the fields, which must therefore start at zero.
storage::Fragment read_fragment_header(const std::uint8_t* p) {
  storage::Fragment f;
  for (int i = 0; i < 4; ++i) f.flags |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  for (int i = 0; i < 4; ++i) f.size_payload |= static_cast<std::uint32_t>(p[4 + i]) << (8 * i);
  for (int i = 0; i < 8; ++i) f.size_content |= static_cast<std::uint64_t>(p[8 + i]) << (8 * i);
  return f;
}

std::string fragment_debug(const storage::Fragment& f) {
  return "Fragment { flags: " + std::to_string(f.flags) + ", size_payload: " + std::to_string(f.size_payload) +
         ", size_content: " + std::to_string(f.size_content) + " }";
}

transport::TransportResult<transport::FragmentWithPayload> check_fragment_response(std::string_view op,
                                                                                   const transport::Payload& body,
                                                                                   std::size_t offset) {
  using error_set::TransportError;
  const std::string name(op);
  // An offset of 32 needs at least 48 bytes. Passing this test also keeps the unsigned subtraction
  // below from wrapping.
  if (body->size() < offset + 16) return std::unexpected(TransportError::internal(name + ": Invalid server response"));
  const auto f = read_fragment_header(body->data() + offset);
  auto invalid = [&](const std::string& reason) {
    return std::unexpected(TransportError::internal(name + ": invalid fragment " + fragment_debug(f) + ": " + reason));
  };
  if (auto problem = storage::check_fragment_response(f)) return invalid(*problem);
  const std::size_t after = body->size() - offset - 16;
  // The match must be exact. A body of 60 bytes with offset 32 leaves 12 for the payload, so a
  // header naming 10 or 14 is refused.
  if (after != f.size_payload)
    return std::unexpected(TransportError::internal(name + ": Invalid server payload for fragment " + fragment_debug(f) +
                                                    ", got " + std::to_string(after) + " bytes"));
  const std::size_t start = offset + 16;
  return transport::FragmentWithPayload{
      f, std::make_shared<const std::vector<std::uint8_t>>(body->begin() + static_cast<std::ptrdiff_t>(start),
                                                          body->end())};
}

}  // namespace vossel::quic
