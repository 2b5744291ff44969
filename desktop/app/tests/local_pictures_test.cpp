// Pictures that pages load by path: only picture files inside the allowed
// folders, whatever name or link leads to them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vossel/testing/temp_dir.hpp>

#include "tw2/desktop/local_pictures.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;

// Every path in this test is judged against one scope that allows `inside` alone, and each refused
// case breaks a rule of its own.
TEST(LocalPictures, OnlyPicturesInsideTheAllowedFoldersAreServed) {
  vossel::testing::TempDir dir;
  const fs::path inside = dir.path() / "project", outside = dir.path() / "elsewhere";
  fs::create_directories(inside / "art");
  fs::create_directories(outside);
  // The bytes are not a real PNG, so the image/png expected below can only come from the file's
  // name.
  std::ofstream(inside / "art" / "a.png", std::ios::binary) << "png bytes";
  std::ofstream(inside / "notes.txt") << "secret";
  std::ofstream(outside / "b.png", std::ios::binary) << "other";
  // Both links carry a .png name, so a check of the name alone would pass them. The first leads to
  // a text inside the scope, the second to a picture outside it: type and place both have to be
  // judged on the file reached.
  fs::create_symlink(inside / "notes.txt", inside / "notes.png");
  fs::create_symlink(outside / "b.png", inside / "link.png");
  app_context::LocalFileScope scope;
  scope.allow_folder(inside);

  // The plain case comes first: it shows that the scope does serve something, so the refusals
  // below are not those of a scope that allows nothing.
  auto served = serve_local_picture(scope, (inside / "art" / "a.png").string());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_type, "image/png");
  EXPECT_EQ(served->body, "png bytes");

  struct Case {
    const char* what;
    fs::path path;
  } refused[] = {
      {"not a picture", inside / "notes.txt"},
      {"a picture outside the folders", outside / "b.png"},
      {"a picture's name linked to a text", inside / "notes.png"},
      {"a link out of the folder", inside / "link.png"},
      {"a way out through ..", inside / "art" / ".." / ".." / "elsewhere" / "b.png"},
      {"a missing file", inside / "gone.png"},
      {"a relative path", fs::path("project/art/a.png")},
  };
  for (const auto& c : refused) EXPECT_FALSE(serve_local_picture(scope, c.path.string())) << c.what;
}

// Only the extension counts, whatever its case: "/a/png" has the right letters but no dot, so it
// has no type.
TEST(LocalPictures, TypesFollowTheExtensionInAnyCase) {
  EXPECT_EQ(picture_content_type("/a/B.PNG"), "image/png");
  EXPECT_EQ(picture_content_type("/a/c.JpEg"), "image/jpeg");
  EXPECT_EQ(picture_content_type("/a/t.webp"), "image/webp");
  EXPECT_FALSE(picture_content_type("/a/page.html"));
  EXPECT_FALSE(picture_content_type("/a/image.svg"));
  EXPECT_FALSE(picture_content_type("/a/png"));
  // Sound, video and models have a lookup of their own; it knows .glb but not .gltf.
  EXPECT_EQ(media_content_type("/a/clip.MP4"), "video/mp4");
  EXPECT_EQ(media_content_type("/a/take.wav"), "audio/wav");
  EXPECT_EQ(media_content_type("/a/model.glb"), "model/gltf-binary");
  EXPECT_FALSE(media_content_type("/a/model.gltf"));
  EXPECT_FALSE(media_content_type("/a/notes.txt"));
}

// The same function serves media, and a link named clip.mp4 gains nothing from its name when its
// target lies outside the folder.
TEST(LocalPictures, MediaAndModelsAreServedLikePictures) {
  vossel::testing::TempDir dir;
  const fs::path inside = dir.path() / "project", outside = dir.path() / "elsewhere";
  fs::create_directories(inside);
  fs::create_directories(outside);
  std::ofstream(inside / "take.wav", std::ios::binary) << "RIFF";
  std::ofstream(outside / "secret.txt") << "secret";
  fs::create_symlink(outside / "secret.txt", inside / "clip.mp4");
  app_context::LocalFileScope scope;
  scope.allow_folder(inside);
  auto served = serve_local_picture(scope, (inside / "take.wav").string());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_type, "audio/wav");
  EXPECT_EQ(served->body, "RIFF");
  EXPECT_FALSE(serve_local_picture(scope, (inside / "clip.mp4").string())) << "a media name linked out of the folder";
}

}  // namespace
}  // namespace tw2::desktop
