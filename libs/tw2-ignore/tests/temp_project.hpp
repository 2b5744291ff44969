/*
 * Gives a test short helpers for making, reading and probing files by paths relative to a
 * temporary folder, which lives as long as the object.
 */
#pragma once
// A project folder of its own for each test, removed afterwards.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::ignore::testing {

class TempProject {
 public:
  TempProject() = default;
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // Pass relative paths only: joining an absolute one would replace the root and lead outside the
  // folder.
  std::filesystem::path at(std::string_view rel) const { return dir_.path() / rel; }

  void mkdir(std::string_view rel) const { std::filesystem::create_directories(at(rel)); }

  void write(std::string_view rel, std::string_view text) const {
    const auto p = at(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  // A missing file reads as an empty string; use exists() to tell the two apart.
  std::string read(std::string_view rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Follows links, so a link whose target is missing counts as absent.
  bool exists(std::string_view rel) const { return std::filesystem::exists(at(rel)); }

 private:
  tw2::testing::TempDir dir_;
};

}  // namespace tw2::ignore::testing
