// Data folders that something else stands in the way of.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <vossel/testing/test_support.hpp>

#include "tw2/core/app_folder.hpp"

namespace tw2::core {
namespace {

namespace fs = std::filesystem;

// The one entry of `dir` whose name begins with `prefix`.
std::optional<fs::path> moved_aside(const fs::path& dir, const std::string& prefix) {
  std::optional<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) found = e.path();
  return found;
}

TEST(AppFolder, BlockersAreMovedAsideOnce) {
  vossel::testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  struct Case {
    const char* name;
    std::function<void()> block;
    fs::path folder;
    const char* blocker;
  } cases[] = {
      {"a file named like the folder", [&] { std::ofstream(data / "db") << "x"; }, data / "db", "db"},
      {"a dangling link", [&] { fs::create_symlink(data / "nowhere", data / "thumbnails"); }, data / "thumbnails",
       "thumbnails"},
      {"a file where a parent should be", [&] { std::ofstream(data / "conversions") << "x"; },
       data / "conversions" / "cad-frames", "conversions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    ASSERT_TRUE(ensure_app_folder(c.folder));
    EXPECT_TRUE(fs::is_directory(c.folder));
    auto moved = moved_aside(data, std::string(c.blocker) + ".blocked-");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(std::regex_match(moved->filename().string(), std::regex(std::string(c.blocker) + "\\.blocked-[0-9]+")));
  }
  // An existing folder, and a link to one, are left as they are.
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", data / "logs");
  ASSERT_TRUE(ensure_app_folder(data / "logs"));
  EXPECT_TRUE(fs::is_symlink(data / "logs"));
  EXPECT_FALSE(moved_aside(data, "logs.blocked-"));
}

}  // namespace
}  // namespace tw2::core
