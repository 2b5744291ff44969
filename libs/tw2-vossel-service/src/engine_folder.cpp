#include "tw2/vossel_service/engine_folder.hpp"

namespace tw2::vossel_service {

std::optional<std::filesystem::path> find_engine_folder(const std::filesystem::path& root) {
  for (const char* name : {".vossel", ".kvt"}) {
    std::error_code ec;
    std::filesystem::path folder = root / name;
    if (std::filesystem::is_directory(folder, ec)) return folder;
  }
  return std::nullopt;
}

}  // namespace tw2::vossel_service
