/*
 * Checks whole-file reading, atomic replacement and the failure path of apply_ignore_block against
 * real files, since links, pipes and kills only show their effects on disk. Each test sets up its
 * own TempProject, acts on it and then inspects the folder that is left.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/ignore_file_io.hpp"
#include "temp_project.hpp"
#include "tw2/ignore/ignore_block.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace tw2::ignore {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

TEST(ReadWholeFile, MissingIsNoneAndAFolderIsAnError) {
  TempProject p;
  // The result has two layers: the outer one is empty on an error, the inner one when there is no
  // such file.
  auto missing = detail::read_whole_file(p.at("none"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  p.mkdir("dir");
  EXPECT_FALSE(detail::read_whole_file(p.at("dir")).has_value());
  p.write("f", std::string("a\0b", 3));
  auto f = detail::read_whole_file(p.at("f"));
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ(**f, std::string("a\0b", 3));
  // A committed link to a pipe is an error at once, not a wait for a writer.
  ASSERT_EQ(::mkfifo(p.at("pipe").c_str(), 0600), 0);
  fs::create_symlink(p.at("pipe"), p.at("link"));
  EXPECT_FALSE(detail::read_whole_file(p.at("link")).has_value());
}

// A writer killed at any moment leaves the old or the new text, never a mix.
TEST(WriteFileAtomically, KilledWriterLeavesAWholeFile) {
  TempProject p;
  const fs::path target = p.at(".gitignore");
  // Both texts are 1 MiB, so in the failure message below a smaller size means a cut-off file and
  // the full size means mixed content.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  ASSERT_TRUE(detail::write_file_atomically(target, a));
  const int rounds = vossel::testing::kill_rounds(3);
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the test framework's code. The
      // target starts as a, so the first write, i = 0, puts b.
      for (unsigned i = 0;; ++i) (void)detail::write_file_atomically(target, (i % 2) ? a : b);
    }
    // The delay grows by 20 ms a round (30, 50, 70), so the kills land at different points of a
    // write.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
    ::kill(child, SIGKILL);
    // Reaping the child first ensures that nothing still writes while the file is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = p.read(".gitignore");
    EXPECT_TRUE(now == a || now == b) << "size " << now.size();
  }
}

TEST(WriteFileAtomically, FailureLeavesNoTemporaryFile) {
  TempProject p;
  // A link into a folder that does not exist: reading sees no file, writing fails.
  fs::create_symlink(p.at("missing/target"), p.at(".gitignore"));
  auto r = apply_ignore_block(p.root(), ignore_writer_for(vcs::VcsKind::Git), {},
                              std::vector<std::string>{"os-dsstore"}, std::vector<std::string>{"unity-temp"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IgnoreError::Kind::WriteIgnoreFile);
  EXPECT_EQ(r.error().path, p.at(".gitignore"));
  EXPECT_TRUE(fs::is_symlink(p.at(".gitignore")));
  EXPECT_FALSE(p.exists(".tw/project.ini"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(p.root())) {
    EXPECT_TRUE(e.path().filename() == ".gitignore" || e.path().filename() == ".tw") << e.path();
    ++entries;
  }
  // Just the link and the .tw folder remain; a leftover temporary file would be a third entry.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace tw2::ignore
