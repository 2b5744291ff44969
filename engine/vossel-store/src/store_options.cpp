#include "vossel/store/store_options.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace vossel::store {

TuningRecord normalise_tuning(TuningRecord tuning) {
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    if (tuning[i] == 0 || tuning[i] >= 100) tuning[i] = 70;
  }
  return tuning;
}

bool resolve_verify_write(std::uint8_t flag_byte) {
  if ((flag_byte & 1) != 0) return true;
  const char* value = std::getenv("VOSSEL_IMMUTABLE_STORE_VERIFY_WRITE");
  if (value == nullptr) return false;
  std::string text(value);
  if (text == "1") return true;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "true";
}

}  // namespace vossel::store
