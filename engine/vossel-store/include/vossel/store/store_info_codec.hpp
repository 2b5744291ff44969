#pragma once
// The store info file's 12 bytes and their checks. Pure functions.
//
//   offset 0  u32 magic    0x495F5349 ("IS_I" on disk)
//   offset 4  u32 version  0, the only accepted one
//   offset 8  u32 value    0xFFFFFFFF in a new store
//
// Little-endian. A longer file is accepted and read to byte 12.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "vossel/io/io_error.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::store {

inline constexpr std::uint32_t kStoreInfoMagic = 0x495F5349;
inline constexpr std::uint32_t kStoreInfoVersion = 0;
inline constexpr std::size_t kStoreInfoSize = 12;

struct StoreInfo {
  std::uint32_t magic = kStoreInfoMagic;
  std::uint32_t version = kStoreInfoVersion;
  // The store value: written once when the store is created and carried
  // through reloads; no operation of the store reads it.
  std::uint32_t value = 0xFFFFFFFF;
  bool operator==(const StoreInfo&) const = default;
};

// Why the info file could not be read.
struct InfoFileError {
  enum class Kind : std::uint8_t {
    Io,             // `io` holds the system's error
    UnexpectedEof,  // "Info file is {} bytes, expected {}"
    InvalidData,    // wrong magic or version
  };
  Kind kind = Kind::Io;
  io::IoError io;
  std::string message;  // for UnexpectedEof and InvalidData

  std::string display() const { return kind == Kind::Io ? io.display() : message; }
  // The error as the store reports it: Internal, with `context` on its one frame.
  storage::StoreError into_store_error(std::string_view context,
                                       std::source_location loc = std::source_location::current()) const;
};

// nullopt: the file does not exist (absent). Otherwise the valid record or the failure.
using StoreInfoRead = std::expected<std::optional<StoreInfo>, InfoFileError>;

// The 12 bytes of `info`.
std::array<std::uint8_t, kStoreInfoSize> encode_store_info(const StoreInfo& info);

// Checks and decodes the file's first bytes (a short span is a short file).
std::expected<StoreInfo, InfoFileError> decode_store_info(std::span<const std::uint8_t> bytes);

}  // namespace vossel::store
