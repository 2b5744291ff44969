#pragma once
// The epoch of a store directory: a 16-byte file ("epoch") naming one state of
// the store's files. Every claim for writing replaces it, so a process that
// finds another epoch than the one it last saw knows that someone else changed
// the store. Layout, little-endian: id (u64), counter (u64).
//
// Plain values and blocking file helpers; no locking.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "vossel/io/io_error.hpp"

namespace vossel::store_lock {

inline constexpr std::size_t kStoreEpochSize = 16;

struct StoreEpoch {
  std::uint64_t id = 0;
  std::uint64_t counter = 0;
  bool operator==(const StoreEpoch&) const = default;
};

// What is known of an epoch file. NeverSeen only describes a handle that has
// not looked yet; a read gives Missing, Invalid or Valid.
enum class EpochState : std::uint8_t { NeverSeen, Missing, Invalid, Valid };

struct EpochView {
  EpochState state = EpochState::Missing;
  StoreEpoch epoch;  // meaningful only when Valid

  static EpochView valid(StoreEpoch e) { return EpochView{EpochState::Valid, e}; }
  bool operator==(const EpochView&) const = default;
};

// Decodes the file's bytes: exactly 16 bytes are Valid, any other length Invalid.
EpochView decode_store_epoch(std::span<const std::uint8_t> bytes);

// The 16 bytes of `epoch`.
std::array<std::uint8_t, kStoreEpochSize> encode_store_epoch(StoreEpoch epoch);

// The epoch that follows `current`: the same id with the counter advanced
// (wrapping) when it is Valid, otherwise a fresh random id with counter 1.
StoreEpoch next_store_epoch(const EpochView& current);

// Blocking: reads at most the first 16 bytes of `path`. A missing file is
// Missing; every other failure and every size but 16 is Invalid.
EpochView read_store_epoch_file(const std::filesystem::path& path);

// Blocking: writes `epoch` to `new_path` (which must not exist) and renames it
// over `path`. A leftover `new_path` from an interrupted write is removed and
// the write tried once more. On failure neither file is left half-written.
io::IoResult<void> write_store_epoch_file(const std::filesystem::path& path, const std::filesystem::path& new_path,
                                          StoreEpoch epoch);

}  // namespace vossel::store_lock
