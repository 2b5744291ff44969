#pragma once
// The DejaVu faces every machine gets from bootstrap; a test that needs them
// fails when they are missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tw2::cad::testing {

inline std::string dejavu(const std::string& file) {
  std::string path = "/usr/share/fonts/truetype/dejavu/" + file;
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " missing: run scripts/bootstrap";
  return path;
}

}  // namespace tw2::cad::testing
