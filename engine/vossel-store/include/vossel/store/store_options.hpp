#pragma once
// What the opener of an immutable store passes: where it lives, the tuning
// numbers and the flag bytes. Plain values.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vossel::store {

// Six numbers handed to the store's maintenance and data operations. The
// second and third are percentages; the fifth is the starting bucket count of
// groups without a level; the sixth the groups' fan-out threshold.
using TuningRecord = std::array<std::uint64_t, 6>;
inline constexpr TuningRecord kDefaultTuning{5, 70, 70, 8, 1, 1000};

struct StoreFlags {
  std::uint8_t flag_a = 1;
  std::uint8_t flag_b = 0;
  std::uint8_t full_match_required = 0;
  std::uint8_t flag_d = 0;
  std::uint8_t flag_e = 0;
  std::uint8_t verify_write = 0;  // lowest bit: the configuration turned verification on
  std::uint8_t flag_f = 1;
  // Non-zero: the store's lock handle retains what it has seen, so claims
  // report a change only when another process wrote (zero: every claim that
  // takes the lock file reports one).
  std::uint8_t lock_setting = 1;
};

struct StoreOptions {
  std::optional<std::filesystem::path> root;  // none: a memory-only store without files or lock
  TuningRecord tuning = kDefaultTuning;
  StoreFlags flags;
};

// The percentages (second and third numbers) become 70 when 0 or 100 or more.
TuningRecord normalise_tuning(TuningRecord tuning);

// On when the flag byte's lowest bit is set; otherwise when the variable
// VOSSEL_IMMUTABLE_STORE_VERIFY_WRITE is exactly "1" or "true" in any case.
bool resolve_verify_write(std::uint8_t flag_byte);

}  // namespace vossel::store
