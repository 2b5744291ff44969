#pragma once
// The extension that picks a model reader.

#include <filesystem>
#include <string>

namespace tw2::convert3d {

// The text after the last dot of the file name, ASCII lower-cased; empty when
// there is none or the name only starts with a dot.
inline std::string extension_lower(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace tw2::convert3d
