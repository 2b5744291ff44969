// libFuzzer: the revision and repository services' answers and their records.
#include "fuzz_input.hpp"
#include "wire_decoders.hpp"

namespace revpb = ::vossel::revision::v1;
namespace repopb = ::vossel::repository::v1;
using namespace vossel::grpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guards both the selector read and the subtraction below, which would wrap around at zero.
  if (size == 0) return 0;
  const auto* body = data + 1;
  const auto length = size - 1;
  // Selector 7 leaves remainder 2 and so picks the revision list.
  switch (data[0] % 5) {
    case 0: {
      revpb::BranchGetResponse m;
      // The converter runs only for a branch that was present, not for protobuf's default
      // instance.
      if (fuzz::parse_as(body, length, m) && m.has_branch()) (void)wire::remote_branch_from_message(m.branch());
      break;
    }
    case 1: {
      revpb::BranchPushResponse m;
      // The signature goes in at whatever length the input gave it, so the conversion meets short
      // and overlong values too.
      if (fuzz::parse_as(body, length, m)) (void)wire::bytes_into_hash32(m.revision_signature());
      break;
    }
    case 2: {
      revpb::RevisionListResponse m;
      if (fuzz::parse_as(body, length, m))
        for (const auto& item : m.items()) (void)wire::bytes_into_hash32(item.signature());
      break;
    }
    case 3: {
      repopb::RepositoryGetResponse m;
      if (fuzz::parse_as(body, length, m) && m.has_repository())
        (void)wire::remote_repository_from_message(m.repository());
      break;
    }
    // Remainder 4 lands here.
    default: {
      repopb::RepositoryMetadataSetResponse m;
      if (fuzz::parse_as(body, length, m)) (void)wire::bytes_into_hash32(m.metadata());
      break;
    }
  }
  return 0;
}
