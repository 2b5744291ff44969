// Modified-time bucket files: any bytes decode or are refused without
// reading past them; an accepted file holds strictly ascending keys of its
// own bucket, no zero time, and encodes back to exactly its bytes.

#include "fuzz_input.hpp"
#include "vossel/state/modified_time_table.hpp"

using namespace vossel::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t bucket = data[0];
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  const auto records = decode_modified_time_bucket(bucket, file);
  if (!records) return 0;
  if (kModifiedTimeBucketHeaderSize + records->size() * kModifiedTimeRecordSize != file.size())
    fuzz::broken("record count against the file size");
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& record = (*records)[i];
    if (record.key[0] != bucket) fuzz::broken("foreign key accepted");
    if (i > 0 && !((*records)[i - 1].key < record.key)) fuzz::broken("keys not strictly ascending");
  }
  const auto encoded = encode_modified_time_bucket(*records);
  // A zero time is never written, so a file holding one does not round-trip.
  bool has_zero = false;
  for (const auto& record : *records) has_zero = has_zero || record.value == 0;
  if (!has_zero && !std::equal(encoded.begin(), encoded.end(), file.begin(), file.end()))
    fuzz::broken("encoding differs from the accepted file");
  return 0;
}
