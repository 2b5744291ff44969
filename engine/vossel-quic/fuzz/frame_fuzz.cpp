// libFuzzer: the QUIC storage protocol's decoders on what a server sends. The
// first byte picks the target: response frames cut into chunks and routed to
// registered commands (both header forms), or one fragment response with its
// checks.
#include <cstdint>
#include <memory>
#include <vector>

#include "fragment_response.hpp"
#include "response_reader.hpp"

using namespace vossel::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  data += 1;
  size -= 1;
  if (mode % 2 == 0) {
    ResponseReader reader(mode & 2 ? kLongHeaderSize : kShortHeaderSize, mode & 4 ? kMaxPayload : 1024);
    std::vector<std::shared_ptr<CommandSlot>> slots;
    for (int i = 0; i < 4; ++i) {
      slots.push_back(std::make_shared<CommandSlot>());
      (void)reader.pending()->register_command(slots.back());
    }
    // Chunk lengths come from the input as well, so every split is reachable.
    std::size_t at = 0;
    std::size_t step = 1 + (mode >> 3);
    while (at < size) {
      const std::size_t n = std::min(step, size - at);
      reader.on_data(std::span(data + at, n));
      at += n;
      step = 1 + (data[at - 1] % 61);
    }
    reader.on_end(StreamEnd::Finished);
    for (const auto& s : slots)
      if (!s->is_set()) __builtin_trap();
    return 0;
  }
  auto body = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  auto checked = check_fragment_response("get", body, mode & 2 ? 32 : 0);
  if (checked && checked->payload->size() != checked->header.size_payload) __builtin_trap();
  return 0;
}
