#pragma once
// The compact binary serialisation of the service messages, in columnar form:
// for n values of a record every field becomes a column and the columns follow
// each other in field order; nested records and arrays contribute their
// columns in place, an array first its length column and then its elements'
// columns, an enumeration its position column and then each variant's columns
// for the values that chose it. Forms (all little-endian):
//   u8/u16/u32/u64: fixed width; bool, enumeration positions: one byte;
//   Id16/Hash32/Hash32x2: raw bytes; Text and Blob: a column of 8-byte
//   lengths, then all bytes back to back; array lengths: 8 bytes each.
// Encoding is total: a value of the wrong type encodes as 0 or empty.
// Decoding checks every length against the bytes left before it reads or
// allocates, and fails on any position out of range.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/service_link/wire_value.hpp"

namespace vossel::service_link {

// Appends the columns of `records` (each laid out as `fields`) to `out`.
void encode_columns(const FieldList& fields, std::span<const WireRecord* const> records,
                    std::vector<std::uint8_t>& out);
// One record.
void encode_record(const FieldList& fields, const WireRecord& record, std::vector<std::uint8_t>& out);

// Reads columns from a byte span; `base` is the whole buffer that views may
// refer into. Not thread-safe; one decoding at a time.
class ColumnReader {
 public:
  explicit ColumnReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && pos_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::uint8_t byte();
  std::uint32_t u32();
  // `count` records laid out as `fields`; empty (and the reader failed) on
  // damaged input.
  std::vector<WireRecord> records(const FieldList& fields, std::size_t count);
  // One record; nullopt on damaged input.
  std::optional<WireRecord> record(const FieldList& fields);

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  std::vector<WireValue> field(const FieldType& type, std::size_t count);
  std::vector<std::uint64_t> lengths(std::size_t count, std::uint64_t& total);
  void fail() { ok_ = false; }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vossel::service_link
