// Feeds arbitrary bytes to the reply decoder; a decoded reply is encoded
// again and must decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vossel/service_link/reply_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vossel::service_link;
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  auto decoded = decode_service_message(buffer);
  if (!decoded) return 0;
  const auto again = encode_service_reply(decoded->reply);
  auto back = decode_service_message(std::make_shared<const std::vector<std::uint8_t>>(again));
  if (!back) std::abort();
  if (back->reply.variant != decoded->reply.variant) std::abort();
  if (decoded->reply.variant == ServiceReply::Variant::Event &&
      (back->reply.event.kind != decoded->reply.event.kind || !wire_equal(back->reply.event.fields, decoded->reply.event.fields)))
    std::abort();
  return 0;
}
