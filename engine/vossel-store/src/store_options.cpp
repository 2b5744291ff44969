/*
 * Brings caller-supplied settings into usable form: percentages outside 1 to 99 become the
 * default, and write verification is on if either the caller's flag or the environment asks for
 * it.
 */
#include "vossel/store/store_options.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace vossel::store {

TuningRecord normalise_tuning(TuningRecord tuning) {
  for (auto* percentage : {&tuning.compaction_target_percentage, &tuning.eviction_target_percentage}) {
    if (*percentage == 0 || *percentage >= 100) *percentage = kDefaultTargetPercentage;
  }
  return tuning;
}

bool resolve_verify_write(std::uint8_t flag_byte) {
  // Only the lowest bit counts: 3 turns verification on, while 2 leaves it to the environment.
  if ((flag_byte & 1) != 0) return true;
  const char* value = std::getenv("VOSSEL_IMMUTABLE_STORE_VERIFY_WRITE");
  if (value == nullptr) return false;
  std::string text(value);
  if (text == "1") return true;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "true";
}

}  // namespace vossel::store
