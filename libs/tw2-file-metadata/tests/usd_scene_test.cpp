/*
 * Checks how UsdSceneExtractor handles its input, its scratch folder and its result, with a lambda
 * in place of the picture service. The lambda runs inside extract, so it can record the path it
 * was given and what lies on disk at that moment; the assertions after the call then compare that
 * with what is left. Two guards change state of the whole process, TMPDIR and the file size limit,
 * and restore it when they go out of scope. The last two tests use no lambda: one runs the default
 * service, the other looks the extractor up in the registry.
 */
#include "tw2/file_metadata/extractors/usd_scene.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <webp/decode.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

namespace fs = std::filesystem;

// Points the temporary directory of this process at a folder of the test for
// its lifetime, so the extractor's scratch folder can be watched.
class UsdScratchTmpdir {
 public:
  explicit UsdScratchTmpdir(const fs::path& folder) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~UsdScratchTmpdir() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set, so the destructor removes the variable instead of leaving it
  // set to an empty value.
  std::optional<std::string> previous_;
};

// Folders are listed as well as files, so an empty scratch folder left behind still counts as an
// entry.
std::vector<fs::path> usd_entries_below(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path());
  return out;
}

// Four bytes per pixel, all 200: 64 x 32 gives 8192 bytes. The cast comes first so the product is
// not computed in 32 bits.
QuickLookImage usd_test_picture(std::uint32_t w, std::uint32_t h) {
  return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
}

const std::vector<std::uint8_t> kUsdaBytes = {'#', 'u', 's', 'd', 'a', ' ', '1', '.', '0', '\n'};

TEST(UsdScene, KnownPathIsReadInPlaceAndNothingIsWritten) {
  tw2::testing::TempDir dir;
  const fs::path scratch = dir.path() / "tmp";
  fs::create_directories(scratch);
  const fs::path scene = dir.path() / "scene.usda";
  std::ofstream(scene) << "#usda 1.0\n";
  // Declared after dir, so TMPDIR is restored before dir is destroyed. It points at a subfolder,
  // which keeps scene.usda out of the entries counted below.
  UsdScratchTmpdir tmpdir(scratch);

  std::optional<fs::path> asked;
  std::vector<fs::path> scratch_during;
  bool scratch_is_folder = false;
  UsdSceneExtractor extractor([&](const fs::path& file, std::uint32_t) {
    asked = file;
    scratch_during = usd_entries_below(scratch);
    // The size check comes first, so element 0 is read only when it exists.
    scratch_is_folder = scratch_during.size() == 1 && fs::is_directory(scratch_during[0]);
    return std::expected<QuickLookImage, ExtractError>(usd_test_picture(64, 32));
  });
  auto out = extractor.extract(kUsdaBytes, 256, "usda", scene.string());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(asked, scene);
  ASSERT_EQ(scratch_during.size(), 1u);  // the scratch folder only, empty
  EXPECT_TRUE(scratch_is_folder);
  EXPECT_TRUE(usd_entries_below(scratch).empty());
  EXPECT_FALSE(out->metadata.has_value());
}

TEST(UsdScene, BytesWithoutPathGoToAnInputFileThatIsRemovedAfterwards) {
  struct Case {
    std::optional<std::string_view> extension;
    std::string file_name;
  };
  // A missing extension and an empty one must both give input.dat.
  for (const Case& c : {Case{"usdz", "input.usdz"}, Case{std::nullopt, "input.dat"}, Case{"", "input.dat"}}) {
    tw2::testing::TempDir dir;
    UsdScratchTmpdir tmpdir(dir.path());
    std::optional<fs::path> asked;
    std::string seen_bytes;
    UsdSceneExtractor extractor([&](const fs::path& file, std::uint32_t) {
      asked = file;
      std::ifstream in(file, std::ios::binary);
      // Read during the call, since the input file is gone once extract returns.
      seen_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return std::expected<QuickLookImage, ExtractError>(usd_test_picture(8, 8));
    });
    auto out = extractor.extract(kUsdaBytes, 256, c.extension, std::nullopt);
    ASSERT_TRUE(out.has_value()) << c.file_name;
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->filename(), c.file_name);
    // Two levels up: the file lies in a scratch folder of its own, directly below TMPDIR.
    EXPECT_EQ(asked->parent_path().parent_path(), dir.path());
    EXPECT_EQ(seen_bytes, std::string(kUsdaBytes.begin(), kUsdaBytes.end()));
    EXPECT_TRUE(usd_entries_below(dir.path()).empty()) << "scratch folder left behind";
  }
}

TEST(UsdScene, ServiceErrorsPassUnchangedAndTheScratchFolderGoes) {
  tw2::testing::TempDir dir;
  UsdScratchTmpdir tmpdir(dir.path());
  // The return type is spelled out because std::unexpected alone would be deduced as the lambda's
  // result.
  UsdSceneExtractor extractor([](const fs::path&, std::uint32_t) -> std::expected<QuickLookImage, ExtractError> {
    return std::unexpected(ExtractError::failed("quicklook timed out (asset too slow to render)"));
  });
  auto out = extractor.extract(kUsdaBytes, 256, "usd", std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "extraction failed: quicklook timed out (asset too slow to render)");
  EXPECT_TRUE(usd_entries_below(dir.path()).empty());
}

// Caps the size of files this process writes, the way a full disk would stop
// a write part way, with the signal that would end the process ignored.
class UsdFileSizeCap {
 public:
  explicit UsdFileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = previous_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    capped.rlim_cur = bytes;
    applied_ = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
  }
  ~UsdFileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  bool applied() const { return applied_; }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
  bool applied_ = false;
};

TEST(UsdScene, AFailedInputWriteGivesTheSystemsReason) {
  tw2::testing::TempDir dir;
  UsdScratchTmpdir tmpdir(dir.path());
  bool asked = false;
  UsdSceneExtractor extractor([&](const fs::path&, std::uint32_t) {
    asked = true;
    return std::expected<QuickLookImage, ExtractError>(usd_test_picture(8, 8));
  });
  // Declared outside the block so the result outlives the cap, which is lifted before the checks
  // on it run.
  std::optional<ExtractResult> out;
  {
    // The input has 10 bytes, so a limit of 4 stops the write part way with EFBIG.
    UsdFileSizeCap cap(4);
    ASSERT_TRUE(cap.applied());
    out = extractor.extract(kUsdaBytes, 256, "usda", std::nullopt);
  }
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text(), "io error: " + std::string(std::strerror(EFBIG)));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(usd_entries_below(dir.path()).empty()) << "scratch folder left behind";
}

TEST(UsdScene, PictureIsScaledToTheEdgeAsLosslessWebp) {
  UsdSceneExtractor extractor([](const fs::path&, std::uint32_t edge) {
    EXPECT_EQ(edge, 256u);
    return std::expected<QuickLookImage, ExtractError>(usd_test_picture(1024, 512));
  });
  auto out = extractor.extract(kUsdaBytes, 256, "usdc", std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->thumbnail.has_value());
  EXPECT_EQ(out->thumbnail->format, "webp");
  // The longer side sets the scale: 1024 to 256 is a quarter, so 512 becomes 128.
  EXPECT_EQ(out->thumbnail->width, 256u);
  EXPECT_EQ(out->thumbnail->height, 128u);
  int w = 0, h = 0;
  // Reads the size from the encoded bytes themselves, so the reported width and height are not
  // taken on their word.
  ASSERT_TRUE(WebPGetInfo(out->thumbnail->bytes.data(), out->thumbnail->bytes.size(), &w, &h));
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 128);
}

TEST(UsdScene, ThisMachinesServiceHasNoUsdPicture) {
  tw2::testing::TempDir dir;
  const fs::path scene = dir.path() / "scene.usda";
  std::ofstream(scene) << "#usda 1.0\n";
  // Uses the real default service, so the outcome depends on the machine: the test holds only
  // where that service has no picture for USD files.
  auto out = UsdSceneExtractor().extract(kUsdaBytes, 256, "usda", scene.string());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), ExtractError::unsupported());
}

TEST(UsdScene, RegisteredForTheFourExtensionsEvenWithAWorkerFolder) {
  tw2::testing::TempDir dir;
  for (const auto& options : {FileKindTableOptions{}, FileKindTableOptions{dir.path(), std::nullopt, false}}) {
    const auto registry = build_file_kind_tables(options);
    // The upper-case entry shows that the lookup ignores case. A null extractor and one of another
    // type both make the cast null and fail the check.
    for (const char* ext : {"usd", "usda", "usdc", "USDZ"})
      EXPECT_NE(dynamic_cast<const UsdSceneExtractor*>(registry.preview_extractor_for(ext).get()), nullptr) << ext;
  }
}

}  // namespace
}  // namespace tw2::file_metadata
