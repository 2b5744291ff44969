/*
 * Checks canonical_path against std::filesystem::canonical on a small tree of folders, files and
 * symlinks, comparing both the path and the error code. Two further tests cover a removed working
 * directory and a path with a NUL byte. The first two tests change the working directory of the
 * whole process and put it back before the temporary folder goes away.
 */
#include "vossel/store_lock/canonical_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vossel/testing/temp_dir.hpp"

namespace vossel::store_lock {
namespace {

namespace fs = std::filesystem;

// The library's canonical form is the reference, for answers and errors alike.
TEST(CanonicalPath, AgreesWithTheLibraryOnEveryKindOfPath) {
  vossel::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b" / "c");
  std::ofstream(root / "a" / "file") << "x";
  fs::create_directory_symlink(root / "a" / "b", root / "to_b");
  // A relative target is resolved from the folder that holds the link, so this one leads to a/b/c
  // under the root.
  fs::create_directory_symlink("b/c", root / "a" / "relative_to_c");
  fs::create_directory_symlink(root / "to_b", root / "to_to_b");
  fs::create_symlink(root / "missing", root / "dangling");
  const fs::path cwd = fs::current_path();
  // Gives the relative cases a known base: "b/c" has to resolve to a/b/c under the root.
  fs::current_path(root / "a");
  const std::string cases[] = {
      (root / "a" / "b").string(),
      (root / "a" / "b" / ".." / "b" / "." / "c").string(),
      (root / "to_b" / "c").string(),
      (root / "a" / "relative_to_c").string(),
      (root / "to_to_b").string(),
      (root / "a" / "file").string(),
      (root / "a" / "b" / "").string(),
      "b/c",
      ".",
      "/",
      (root / "dangling").string(),
      (root / "missing" / "x").string(),
      (root / "a" / "file" / "below").string(),
      "",
  };
  for (const auto& text : cases) {
    std::error_code ours_ec, library_ec;
    const fs::path ours = canonical_path(text, ours_ec);
    const fs::path library = fs::canonical(text, library_ec);
    EXPECT_EQ(ours, library) << text;
    EXPECT_EQ(ours_ec, library_ec) << text;
  }
  fs::current_path(cwd);
}

TEST(CanonicalPath, AFolderRemovedWhileOpenIsNotNamedByTheKernel) {
  vossel::testing::TempDir dir;
  const fs::path gone = fs::canonical(dir.path()) / "gone";
  fs::create_directory(gone);
  const fs::path cwd = fs::current_path();
  fs::current_path(gone);
  fs::remove(gone);
  std::error_code ours_ec, library_ec;
  const fs::path ours = canonical_path(".", ours_ec);
  const fs::path library = fs::canonical(".", library_ec);
  // Restored before the checks, so later tests do not start in a folder that no longer exists.
  fs::current_path(cwd);
  EXPECT_EQ(ours, library);
  EXPECT_EQ(ours_ec, library_ec);
}

// Unlike the library, which answers for the folder named before the NUL.
TEST(CanonicalPath, APathWithANulByteIsRefused) {
  vossel::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "a");
  std::error_code ec;
  // The explicit length of 3 keeps the NUL and the "/b" after it; without it the string would end
  // at the NUL and be empty.
  const fs::path ours = canonical_path(fs::path((root / "a").native() + std::string("\0/b", 3)), ec);
  EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(ours.empty());
}

}  // namespace
}  // namespace vossel::store_lock
