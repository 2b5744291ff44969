// libFuzzer: the storage service's answers and the checks on received fragments.
#include "fuzz_input.hpp"
#include "storage.pb.h"
#include "vossel/storage/fragment_response_check.hpp"
#include "wire_decoders.hpp"

namespace pb = ::vossel::storage::v1;
using namespace vossel::grpc;

namespace {

// Here payload is the byte count that arrived, while the header holds the size the fragment
// claims. The two are compared only when the header check returns nothing, and the result is
// discarded, so a mismatch does not end the run.
void check_fragment(const pb::Fragment& f, std::size_t payload) {
  const vossel::storage::Fragment header{f.flags(), f.size_payload(), f.size_content()};
  if (!vossel::storage::check_fragment_response(header)) (void)(payload == header.size_payload);
}

// An unset address reads as protobuf's default instance with empty byte fields, so callers need no
// presence test.
void read_address(const pb::Address& a) {
  (void)wire::bytes_into<32>(a.hash());
  (void)wire::bytes_into<16>(a.context());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto* body = data + 1;
  const auto length = size - 1;
  // Selector 9 leaves remainder 2 and so picks the copy answer.
  switch (data[0] % 7) {
    case 0: {
      pb::GetResponse m;
      if (fuzz::parse_as(body, length, m)) {
        read_address(m.address());
        check_fragment(m.fragment(), m.payload().size());
      }
      break;
    }
    case 1: {
      pb::PutResponse m;
      if (fuzz::parse_as(body, length, m)) read_address(m.address());
      break;
    }
    case 2: {
      pb::CopyResponse m;
      if (fuzz::parse_as(body, length, m)) read_address(m.source_address());
      break;
    }
    case 3: {
      pb::GetResolvedResponse m;
      // The fragment is checked only beside a resolved value of exactly 32 bytes; with 31 the case
      // ends after parsing.
      if (fuzz::parse_as(body, length, m) && m.resolved().size() == 32 && m.has_fragment())
        check_fragment(m.fragment(), m.payload().size());
      break;
    }
    case 4: {
      pb::QueryResponse m;
      (void)fuzz::parse_as(body, length, m);
      break;
    }
    case 5: {
      pb::VerifyResponse m;
      (void)fuzz::parse_as(body, length, m);
      break;
    }
    // Remainder 6 lands here, and the current value is converted at any length.
    default: {
      pb::MutableCompareAndSwapResponse m;
      if (fuzz::parse_as(body, length, m)) (void)wire::bytes_into_hash32(m.current_value());
      break;
    }
  }
  return 0;
}
