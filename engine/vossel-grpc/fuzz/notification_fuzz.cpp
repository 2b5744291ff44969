// libFuzzer: notification events and the environment's answer.
#include "fuzz_input.hpp"
#include "wire_decoders.hpp"

using namespace vossel::grpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Even selectors take the event, odd ones the environment answer.
  if (data[0] % 2 == 0) {
    ::vossel::notification::Event m;
    if (fuzz::parse_as(data + 1, size - 1, m)) (void)wire::event_from_wire(m);
  } else {
    ::vossel::environment::v1::EnvironmentGetResponse m;
    // Without the has_environment() test, an answer lacking the field would hand the converter
    // protobuf's default instance.
    if (fuzz::parse_as(data + 1, size - 1, m) && m.has_environment())
      (void)wire::environment_from_wire(m.environment());
  }
  return 0;
}
