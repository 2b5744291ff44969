// libFuzzer: the lock and admin services' answers and their records.
#include "admin.pb.h"
#include "fuzz_input.hpp"
#include "wire_decoders.hpp"

using namespace vossel::grpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector to read, and size - 1 would wrap around.
  if (size == 0) return 0;
  const auto* body = data + 1;
  const auto length = size - 1;
  // The remainder gives each selector value a case: 5 picks the query answer. A lone selector byte
  // parses as an empty message.
  switch (data[0] % 4) {
    case 0: {
      ::kvt::lock::LockResponse m;
      if (fuzz::parse_as(body, length, m)) (void)wire::entries_of(m.locks());
      break;
    }
    case 1: {
      ::kvt::lock::QueryResponse m;
      if (fuzz::parse_as(body, length, m)) (void)wire::entries_of(m.result());
      break;
    }
    case 2: {
      ::kvt::lock::UnlockResponse m;
      if (fuzz::parse_as(body, length, m))
        for (const auto& r : m.resources()) (void)wire::resource_from_wire(r);
      break;
    }
    // Remainder 3 exercises parsing alone; no field is read afterwards.
    default: {
      ::kvt::rpc::ObliterateResponse m;
      (void)fuzz::parse_as(body, length, m);
      break;
    }
  }
  return 0;
}
