#include <gtest/gtest.h>

#include <mutex>

#include "read_fixture.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/read_file_head.hpp"

namespace tw2::vossel::test {
namespace {

namespace lg = tw2::logging;

// The log names of the back end's started calls, in order.
class StartedCalls final : public lg::Collector {
 public:
  void collect(const lg::Event& event) override {
    if (event.target != kVosselLogTarget) return;
    bool start = false;
    std::string cmd;
    for (const auto& f : event.fields) {
      const auto* text = std::get_if<std::string>(&f.value);
      if (f.name == "ev" && text && *text == "start") start = true;
      if (f.name == "cmd" && text) cmd = *text;
    }
    if (!start) return;
    std::lock_guard lock(mutex_);
    names_.push_back(cmd);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

struct InstalledStartedCalls {
  std::shared_ptr<StartedCalls> calls = std::make_shared<StartedCalls>();
  InstalledStartedCalls() { EXPECT_TRUE(lg::install_collector(calls)); }
  ~InstalledStartedCalls() { lg::uninstall_collector(calls.get()); }
};

std::size_t count_of(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

std::size_t blob_files_left() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    n += e.path().filename().string().starts_with("tw2-vossel-blob-");
  return n;
}

TEST(ContentAddress, Shapes) {
  const std::string hash(64, 'a');
  const std::string context(32, '0');
  auto plain = parse_content_address(hash);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 0xaa);
  EXPECT_EQ((*plain)[40], 0);
  auto full = parse_content_address(hash + "-" + std::string(31, '0') + "7");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[47], 7);
  for (const std::string& bad : {hash.substr(1), hash + "-" + context + "-" + context, hash + "-12", std::string(64, 'g')})
    EXPECT_FALSE(parse_content_address(bad)) << bad;
  EXPECT_TRUE(new_blob_temp_path().filename().string().starts_with("tw2-vossel-blob-"));
  EXPECT_EQ(new_blob_temp_path().extension(), ".tmp");
}

using ReadFileHead = EngineRepoFixture;

TEST_F(ReadFileHead, SmallFilesWholeLargeFilesByRange) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  std::string large(3'000'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7919 % 26));
  write_file(work / "small.txt", std::string(1000, 's'));
  write_file(work / "big.bin", large);
  commit_all(work, "files");
  const BackendReadContext ctx = context_for(work);
  const std::size_t left_before = blob_files_left();

  InstalledStartedCalls log;
  auto small = read_file_head_at_revision(ctx, "HEAD", "small.txt", kWholeFileLimit, kFileHeadLength);
  ASSERT_TRUE(small) << small.error().display();
  EXPECT_EQ(*small, std::string(1000, 's'));
  auto names = log.calls->names();
  EXPECT_EQ(count_of(names, "storage-open"), 0u);
  EXPECT_EQ(count_of(names, "file-write-capped"), 1u);

  auto head = read_file_head_at_revision(ctx, "HEAD", "big.bin", kWholeFileLimit, kFileHeadLength);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(*head, large.substr(0, kFileHeadLength));
  names = log.calls->names();
  EXPECT_EQ(count_of(names, "storage-open"), 1u);
  EXPECT_EQ(count_of(names, "storage-get-file-range"), 1u);
  EXPECT_EQ(count_of(names, "storage-close"), 1u);
  EXPECT_EQ(count_of(names, "file-write-capped"), 1u);  // the ranged read sufficed

  auto nothing = read_file_head_at_revision(ctx, "HEAD", "big.bin", kWholeFileLimit, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(count_of(log.calls->names(), "storage-open"), 1u);

  auto missing = read_file_head_at_revision(ctx, "HEAD", "nosuch.txt", kWholeFileLimit, kFileHeadLength);
  EXPECT_FALSE(missing);
  EXPECT_EQ(blob_files_left(), left_before);
}

}  // namespace
}  // namespace tw2::vossel::test
