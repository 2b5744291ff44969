/*
 * Writes a file twice through the atomic writer for names of up to 255 bytes, then reads it back
 * and lists its folder to check the result.
 */
#include "tw2/vcs/whole_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tw2::vcs {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The order is whatever directory iteration yields, which is unspecified, so comparing the result
// with a fixed list is dependable only for a folder of at most one entry.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// A name the file system accepts must stay writable: the temporary beside it
// may not grow with it.
TEST(WriteFileAtomicallyTest, WritesAndReplacesFilesOfAnyLegalNameLength) {
  // Where a name may have 255 bytes, a suffix of six bytes already overflows on the 250-byte name,
  // and a single byte does on the last two.
  const std::vector<std::string> names = {
      "notes.txt",
      std::string(246, 'a') + ".png",  // 250 bytes
      std::string(251, 'b') + ".png",  // 255 bytes
      std::string(255, 'c'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    TempDir dir;
    const fs::path target = dir.path() / name;
    ASSERT_TRUE(write_file_atomically(target, "first").has_value());
    // The target exists by now, so this call exercises replacement rather than creation.
    const auto written = write_file_atomically(target, "second");
    ASSERT_TRUE(written.has_value()) << written.error().message();
    const auto read = read_whole_file(target);
    // Both layers must hold a value before the double dereference below.
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, "second");
    // Exact equality also fails on a leftover temporary.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
  }
}

}  // namespace
}  // namespace tw2::vcs
