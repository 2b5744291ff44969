/*
 * Turns the store's info record into bytes and back, and turns failures to read it into store
 * errors. The record is three 32-bit fields in a fixed order, and encoder and decoder have to keep
 * the same order. Decoding checks the length, then the magic, then the version, and stops at the
 * first mismatch; the last field is passed on unchecked.
 */
#include "vossel/store/store_info_codec.hpp"

#include <cstdio>

#include "vossel/base/byte_codec.hpp"

namespace vossel::store {

namespace {

// Eight digits and the terminating zero fill the buffer exactly: 0x1f gives "0000001f".
std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

InfoFileError fixed_error(InfoFileError::Kind kind, std::string message) {
  return InfoFileError{kind, {}, std::move(message)};
}

}  // namespace

// An I/O failure keeps its underlying error; the other kinds have just their message, and io is
// left empty in them.
storage::StoreError InfoFileError::into_store_error(std::string_view context, std::source_location loc) const {
  if (kind == Kind::Io) return storage::StoreError(io::io_error_into_traced(io, context, loc));
  return storage::StoreError::wrap(error_set::make_message_error(message), context, loc);
}

std::array<std::uint8_t, kStoreInfoSize> encode_store_info(const StoreInfo& info) {
  std::array<std::uint8_t, kStoreInfoSize> out{};
  base::FixedByteWriter w(out);
  w.u32(info.magic);
  w.u32(info.version);
  w.u32(info.value);
  return out;
}

std::expected<StoreInfo, InfoFileError> decode_store_info(std::span<const std::uint8_t> bytes) {
  // Without this the reader would run past the end of a short file. Bytes beyond the record are
  // ignored.
  if (bytes.size() < kStoreInfoSize)
    return std::unexpected(fixed_error(InfoFileError::Kind::UnexpectedEof,
                                       "Info file is " + std::to_string(bytes.size()) + " bytes, expected " +
                                           std::to_string(kStoreInfoSize)));
  base::ByteReader r(bytes);
  StoreInfo info;
  info.magic = r.u32();
  // Checked before the version, so that a file of another kind is not reported as an unsupported
  // version.
  if (info.magic != kStoreInfoMagic)
    return std::unexpected(fixed_error(InfoFileError::Kind::InvalidData, "Info file has invalid magic 0x" +
                                                                             hex8(info.magic) + ", expected 0x" +
                                                                             hex8(kStoreInfoMagic)));
  info.version = r.u32();
  if (info.version != kStoreInfoVersion)
    return std::unexpected(fixed_error(InfoFileError::Kind::InvalidData,
                                       "Info file has unsupported version " + std::to_string(info.version) +
                                           ", expected " + std::to_string(kStoreInfoVersion)));
  info.value = r.u32();
  return info;
}

}  // namespace vossel::store
