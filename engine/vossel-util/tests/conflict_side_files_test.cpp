#include "vossel/util/conflict_side_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util_test_support.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::util::test {
namespace {

// A working copy below `root`, answering as the native provider does.
ProviderPathMetadata native_metadata(std::filesystem::path root, std::vector<std::string>* asked) {
  // The coroutine reads root and asked through this closure, so the provider must outlive every
  // probe it answers, and the vector must outlive the provider.
  return [root = std::move(root), asked](path::VosselPath path)
             -> asio::awaitable<std::expected<std::optional<ProviderPathKind>, io::IoError>> {
    // Logged before the lookup, so that probes which find nothing or fail are recorded too.
    asked->push_back(std::string(path::path_ref_as_str(path)) + " " + std::string(path::path_entry_as_str(path)));
    // The lookup uses the display text, since on a case-sensitive file system the folded key
    // d/a.txt~mine would miss the file D/A.txt~mine.
    auto status = co_await io::io_driver_file_stat(io::default_io_driver(), root / path::path_ref_as_str(path));
    if (!status) {
      // Absence is an answer, an empty optional; other failures are passed on as errors.
      if (status.error().is_not_found()) co_return std::optional<ProviderPathKind>();
      co_return std::unexpected(status.error());
    }
    switch (status->kind) {
      case io::FileKind::File: co_return ProviderPathKind::File;
      case io::FileKind::Directory: co_return ProviderPathKind::Directory;
      default: co_return ProviderPathKind::Other;
    }
  };
}

// Display text, then key text, of each side file asked for.
const std::string kMine = "D/A.txt~mine d/a.txt~mine";
const std::string kTheirs = "D/A.txt~theirs d/a.txt~theirs";
const std::string kBase = "D/A.txt~base d/a.txt~base";

TEST(ConflictSideFiles, FindsAnySideFileThatIsAFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    bool expected;
    std::vector<std::string> asked;
  };
  // The asked column fixes the order mine, theirs, base and the stop at the first hit: with both
  // mine and base present, base is never asked for. A directory of a matching name does not count,
  // and the search goes on past it.
  const Case cases[] = {
      {"none", {}, {}, false, {kMine, kTheirs, kBase}},
      {"only base", {"D/A.txt~base"}, {}, true, {kMine, kTheirs, kBase}},
      {"mine ends the probe", {"D/A.txt~mine", "D/A.txt~base"}, {}, true, {kMine}},
      {"theirs", {"D/A.txt~theirs"}, {}, true, {kMine, kTheirs}},
      {"a directory is not a side file", {}, {"D/A.txt~base"}, false, {kMine, kTheirs, kBase}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "D");
    for (const auto& f : c.files) write_file(dir / f, "side");
    for (const auto& d : c.directories) std::filesystem::create_directories(dir / d);
    std::vector<std::string> asked;
    const auto metadata = native_metadata(dir.path(), &asked);
    // D/A.txt itself is not created in any case, so the answer depends on its side files alone.
    EXPECT_EQ(run_await(conflict_side_file_exists(metadata, path::vossel_path_value_from_str("D/A.txt"))), c.expected)
        << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(ConflictSideFiles, AProviderErrorCountsAsAbsent) {
  int calls = 0;
  ProviderPathMetadata failing = [&calls](path::VosselPath path)
      -> asio::awaitable<std::expected<std::optional<ProviderPathKind>, io::IoError>> {
    ++calls;
    if (path::path_ref_as_str(path).ends_with("~base")) co_return ProviderPathKind::File;
    // Mine and theirs both fail here, and base is found on the third call, so an error neither
    // ends the search nor counts as a hit.
    co_return std::unexpected(io::IoError::from_errno(EACCES));
  };
  EXPECT_TRUE(run_await(conflict_side_file_exists(failing, path::vossel_path_value_from_str("a.txt"))));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vossel::util::test
