/*
 * Checks the paths and the removal of the side files a merge leaves next to a file, and the
 * writing of a file's content into a store. The removal cases build a real folder, run the removal
 * inside one filesystem operation and compare the files left on disk. The content cases write
 * through a store context, wait for the tracked writes to end and read the bytes back from the
 * same store and partition.
 */
#include "vossel/commit/side_files.hpp"

#include <gtest/gtest.h>

#include "vossel/defrag/buffer_read.hpp"
#include "vossel/path/case_fold.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/write/write_tracker.hpp"

namespace vossel::commit {
namespace {

namespace fs = std::filesystem;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// Runs `remove_merge_side_files` for `path` inside one operation of the
// native provider over `root`.
void remove_side_files(const fs::path& root, std::string_view path) {
  auto provider = std::make_shared<working_copy::OsFilesystemProvider>(root.string());
  auto operation = run_await(working_copy::start_filesystem_operation(*provider));
  ASSERT_TRUE(operation.has_value());
  // Nothing is asserted on the removal itself, so a side file that cannot be deleted does not end
  // the helper; the operation must still finish without an error afterwards.
  run_await(remove_merge_side_files(*operation, path::vossel_path_value_from_str(path)));
  ASSERT_TRUE(run_await(working_copy::finish_filesystem_operation(*operation)).has_value());
}

TEST(MergeSideFiles, SuffixJoinsTheLastNameInBothTexts) {
  const auto side = path::new_shared_path_pair(
      path::append_file_name_suffix(path::vossel_path_value_from_str("Docs/Read Me.md"), "~theirs"));
  EXPECT_EQ(path::path_ref_as_str(side), "Docs/Read Me.md~theirs");
  // The second text is compared with that of a path built from the whole string, so the test holds
  // whatever form that text takes, as long as joining the suffix gives the same one.
  EXPECT_EQ(path::path_entry_as_str(side), path::path_entry_as_str(path::vossel_path_value_from_str(
                                               "Docs/Read Me.md~theirs")));
}

TEST(MergeSideFiles, RemovalTakesWhatIsThereAndNeverFails) {
  const struct {
    const char* name;
    std::vector<std::string> files;       // written before the removal
    std::vector<std::string> remaining;   // expected afterwards
  } cases[] = {
      {"only base", {"a/b.txt", "a/b.txt~base"}, {"a/b.txt"}},
      {"all three", {"a/b.txt", "a/b.txt~mine", "a/b.txt~theirs", "a/b.txt~base"}, {"a/b.txt"}},
      {"none", {"a/b.txt"}, {"a/b.txt"}},
      // A folder with content where "~mine" would be cannot be removed; the
      // other two still go.
      {"mine refused",
       {"a/b.txt", "a/b.txt~mine/keep", "a/b.txt~theirs", "a/b.txt~base"},
       {"a/b.txt", "a/b.txt~mine/keep"}},
      {"other files stay", {"a/b.txt~base", "a/c.txt~base", "a/b.txt~mine.bak"}, {"a/c.txt~base", "a/b.txt~mine.bak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) {
      // Parents are made per file, so "a/b.txt~mine/keep" turns "a/b.txt~mine" into a folder with
      // content, which is what the refused case needs.
      fs::create_directories((dir / f).parent_path());
      write_file(dir / f, f);
    }
    remove_side_files(dir.path(), "a/b.txt");
    std::vector<std::string> remaining;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Folders are left out, so "a" and a surviving "a/b.txt~mine" show only through the files in
      // them. The generic form keeps '/' as the separator on every platform, to match the table.
      if (entry.is_regular_file()) remaining.push_back(fs::relative(entry.path(), dir.path()).generic_string());
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::ranges::sort(remaining);
    std::vector<std::string> expected = c.remaining;
    std::ranges::sort(expected);
    EXPECT_EQ(remaining, expected);
  }
}

TEST(FileContentWriting, StoresTheFileAndReadsBackWhole) {
  TempDir dir;
  store::StoreOptions options;
  options.root = dir / "store";
  auto opened = run_await(store::open_local_immutable_store(options));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const storage::Partition partition{7};
  const storage::Id16 content_id{1, 2, 3, 4};

  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{3 * 262144 + 5}}) {
    SCOPED_TRACE(size);
    const auto bytes = vossel::testing::noise(size, size + 1);
    const fs::path file = dir / ("f" + std::to_string(size));
    write_file(file, std::string(bytes.begin(), bytes.end()));

    auto tracker = std::make_shared<write::WriteTracker>();
    write::StoreContext context;
    context.target.store = opened->store;
    context.target.partition = partition;
    context.target.tracker = tracker;
    auto written = run_await(write_file_content(file, content_id, context));
    // Drops the context's share of the tracker, so the pointer moved into await_all below is the
    // last one this test holds.
    context = {};
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // The result of the write is not enough to read back: the tracked store writes have to end
    // first.
    ASSERT_TRUE(run_await(write::await_all(std::move(tracker))).has_value());
    EXPECT_EQ(written->size, size);
    EXPECT_EQ(written->address.tail, content_id);

    if (size == 0) continue;  // empty content is the zero hash, nothing stored
    read::ReadContext reading;
    reading.store = opened->store;
    reading.partition = partition;
    auto back = run_await(defrag::read_whole_content(reading, written->address));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(std::ranges::equal(*back, bytes));
  }
}

TEST(FileContentWriting, FailureCarriesItsContext) {
  TempDir dir;
  auto opened = run_await(store::open_local_immutable_store(store::StoreOptions{}));
  ASSERT_TRUE(opened.has_value());
  write::StoreContext context;
  context.target.store = opened->store;
  // The file "missing" is never created, so the write has to fail, and the last frame of the
  // error's trace must name the step.
  auto written = run_await(write_file_content(dir / "missing", storage::Id16{}, context));
  ASSERT_FALSE(written.has_value());
  const auto& frames = written.error().trace().locations;
  ASSERT_TRUE(frames.back().context);
  EXPECT_EQ(*frames.back().context, kWritingContentFromFile);
}

}  // namespace
}  // namespace vossel::commit
