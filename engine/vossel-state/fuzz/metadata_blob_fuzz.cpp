// Metadata blobs: the checked reader and the address scan stay inside the
// blob; every address found lies in it.

#include "fuzz_input.hpp"
#include "vossel/state/metadata_addresses.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> blob(data, size);
  (void)validate_metadata_blob(blob);
  std::vector<FragmentAddress> found;
  (void)collect_metadata_entry_addresses(blob, found);
  if (found.size() * 60 > size) fuzz::broken("more addresses than the blob can hold");
  return 0;
}
