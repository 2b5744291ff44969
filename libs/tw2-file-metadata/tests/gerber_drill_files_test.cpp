// Drill files found beside a Gerber job file by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tw2/file_metadata/extractors/gerber/board_job.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::file_metadata::gerber {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "M48\n"; }

// Reduces the found paths to bare file names, so that lists compare without the temporary folder.
// A result with no value becomes an empty list as well, so a test that must tell the two apart
// looks at the optional itself.
std::vector<std::string> names(const std::optional<std::vector<fs::path>>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths.value_or(std::vector<fs::path>{})) out.push_back(p.filename().string());
  return out;
}

TEST(JobDrillFilesTest, NamesAndOrder) {
  vossel::testing::TempDir dir;
  for (const char* f : {"main-job.gbrjob", "main.drl", "main-PTH.drl", "main-NPTH.DRL", "main.gbr", "mainboard.drl",
                        "Main.drl", "main.copper.drl", "-x.exc", ".drl", "main-\xFF.drl"})
    touch(dir.path() / f);
  fs::create_directory(dir.path() / "main-dir.drl");
  // Names sort by byte: `-` (0x2D) comes before `.` (0x2E), and N before P. The extension may be
  // upper case, but the base name must match in case and be followed by `-` or the extension,
  // which rules out Main.drl, mainboard.drl and main.copper.drl. The name with a byte that is not
  // UTF-8 and the folder main-dir.drl are left out too.
  const std::vector<std::string> expected = {"main-NPTH.DRL", "main-PTH.drl", "main.drl"};
  for (const char* job : {"main-job.gbrjob", "main.gbrjob", "main-job.GBRJOB"})
    EXPECT_EQ(names(find_job_drill_files(dir.path() / job)), expected) << job;
  // The `-job` ending is matched by case: `-JOB` stays part of the base name, so nothing fits.
  EXPECT_TRUE(find_job_drill_files(dir.path() / "main-JOB.gbrjob")->empty());
  // Taking off `-job` leaves an empty base name, which still matches a name that starts with `-`,
  // but not the bare `.drl`.
  EXPECT_EQ(names(find_job_drill_files(dir.path() / "-job.gbrjob")), std::vector<std::string>{"-x.exc"});
  EXPECT_TRUE(find_job_drill_files(dir.path() / "\xFE.gbrjob")->empty());
  EXPECT_TRUE(find_job_drill_files(dir.path() / "other.gbrjob")->empty());
  // A folder that cannot be listed gives no value, unlike the empty list of a folder without
  // matches.
  EXPECT_FALSE(find_job_drill_files(dir.path() / "missing" / "main.gbrjob"));
  EXPECT_FALSE(find_job_drill_files("main.gbrjob"));  // no folder part

  fs::create_symlink(dir.path() / "main.drl", dir.path() / "main-link.xln");
  // A link to a regular file counts as the fourth drill file.
  EXPECT_EQ(names(find_job_drill_files(dir.path() / "main.gbrjob")).size(), 4u);
  fs::create_symlink(dir.path() / "gone", dir.path() / "main-dangling.drl");
  // One link whose target is gone costs the whole result; the four good files are not returned
  // without it.
  EXPECT_FALSE(find_job_drill_files(dir.path() / "main.gbrjob"));
}

TEST(JobDrillFilesTest, AJobPathEndingInDotsHasNoBaseName) {
  vossel::testing::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  // These two names would match if `..` or `.` were taken as the base name of the job.
  touch(dir.path() / "sub" / "..-a.drl");
  touch(dir.path() / "sub" / ".-a.drl");
  // "." and ".." name no file, so nothing is read, not even a missing folder.
  for (const fs::path& job : {dir.path() / "sub" / "..", dir.path() / "sub" / ".", dir.path() / "missing" / ".."}) {
    auto found = find_job_drill_files(job);
    ASSERT_TRUE(found) << job;
    EXPECT_TRUE(found->empty()) << job;
  }
}

TEST(JobDrillFilesTest, AtMostSixteen) {
  vossel::testing::TempDir dir;
  for (int k = 0; k < 16; ++k) touch(dir.path() / ("b-" + std::to_string(k + 10) + ".drl"));
  auto found = find_job_drill_files(dir.path() / "b-job.gbrjob");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 16u);
  EXPECT_TRUE(std::is_sorted(found->begin(), found->end()));
  // The seventeenth match takes the value away altogether; the list is not cut to sixteen.
  touch(dir.path() / "b.exc");
  EXPECT_FALSE(find_job_drill_files(dir.path() / "b-job.gbrjob"));
}

TEST(JobDrillFilesTest, RelativePathsStayRelative) {
  vossel::testing::TempDir dir;
  fs::create_directory(dir.path() / "fab");
  touch(dir.path() / "fab" / "x.drl");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto found = find_job_drill_files("fab/x-job.gbrjob");
  // The current folder belongs to the whole process, so it is put back before the assertions,
  // which can leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<fs::path>{"fab/x.drl"});
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
