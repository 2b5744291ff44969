// Feeds arbitrary bytes to the request decoder (the stand-in service's side);
// a decoded request is encoded again and must decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vossel/service_link/request_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::service_link;
  auto decoded = decode_service_request(std::span(data, size));
  if (!decoded) return 0;
  const auto again = encode_service_request(decoded->record, decoded->environment);
  auto back = decode_service_request(again);
  if (!back || back->record.call.position != decoded->record.call.position ||
      !wire_equal(back->record.call.args, decoded->record.call.args) || !(back->record.globals == decoded->record.globals) ||
      back->environment != decoded->environment)
    std::abort();
  return 0;
}
