// Files dropped from another program: only regular files named as dropped
// become readable to pages, and only they.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vossel/testing/temp_dir.hpp>

#include "tw2/desktop/dropped_files.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DroppedFiles, OnlyDroppedRegularFilesBecomeReadable) {
  vossel::testing::TempDir dir;
  const fs::path place = dir.path() / "desk";
  fs::create_directories(place / "folder");
  std::ofstream(place / "shot.png", std::ios::binary) << "png";
  std::ofstream(place / "beside.txt") << "not dropped";
  fs::create_symlink(place / "beside.txt", place / "link.txt");
  ASSERT_EQ(::mkfifo((place / "pipe").c_str(), 0600), 0);

  DroppedFiles dropped;
  const std::string file = (place / "shot.png").string();
  const struct {
    const char* what;
    std::string path;
  } refused[] = {
      {"a folder", (place / "folder").string()},
      {"a link", (place / "link.txt").string()},
      {"a pipe", (place / "pipe").string()},
      {"a relative path", "desk/shot.png"},
      {"a path through ..", (place / "folder" / ".." / "beside.txt").string()},
      {"a path through .", (place / "." / "beside.txt").string()},
      {"a missing file", (place / "gone.txt").string()},
  };
  std::vector<std::string> paths = {file};
  for (const auto& r : refused) paths.push_back(r.path);
  const auto accepted = dropped.accept(paths);
  EXPECT_EQ(accepted.paths, std::vector<std::string>{file});
  ASSERT_EQ(accepted.refused.size(), std::size(refused));
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(accepted.refused[i], refused[i].path) << refused[i].what;
    EXPECT_FALSE(serve_dropped_file(dropped, refused[i].path)) << refused[i].what;
  }

  const auto served = serve_dropped_file(dropped, file);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->file, file);
  EXPECT_EQ(served->content_type, "application/octet-stream");
  EXPECT_FALSE(serve_dropped_file(dropped, (place / "beside.txt").string())) << "a file beside the dropped one";

  // The place that held the dropped file now holds a link: nothing is served.
  fs::remove(file);
  fs::create_symlink(place / "beside.txt", file);
  EXPECT_FALSE(serve_dropped_file(dropped, file));
}

}  // namespace
}  // namespace tw2::desktop
