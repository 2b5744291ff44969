// The preview cache when its shared folder cannot be used.
#include "tw2/commands/media/preview_services.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "tw2/logging/event.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;

// Keeps the warnings logged while it is installed. The mutex guards the list because events can
// arrive from other threads than the one that reads it.
class Warnings : public logging::Collector {
 public:
  struct Seen {
    std::string message;
    std::vector<std::pair<std::string, std::string>> texts;
  };
  void collect(const logging::Event& event) override {
    // An event without fields is dropped here, as `front()` and `subspan(1)` below need at least
    // one.
    if (event.level != logging::Level::Warn || event.fields.empty()) return;
    Seen seen;
    // The first field is taken as the message, and later fields are kept only if they hold a
    // string.
    if (const auto* text = std::get_if<logging::DebugText>(&event.fields.front().value)) seen.message = text->text;
    for (const auto& field : event.fields.subspan(1))
      if (const auto* text = std::get_if<std::string>(&field.value)) seen.texts.emplace_back(field.name, *text);
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  // Returns a copy made under the lock, so the caller can walk it while more events arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST(PreviewServices, ABlockedThumbnailsFolderFallsBackToAPrivateCacheAndSaysWhich) {
  tw2::testing::TempDir dir;
  // A plain file with the folder's name keeps the folder from being created. The temporary stream
  // closes at the end of this statement, before the cache is opened.
  std::ofstream(dir.path() / "thumbnails") << "not a folder";
  auto warnings = std::make_shared<Warnings>();
  ASSERT_TRUE(logging::install_collector(warnings));
  auto previews = open_preview_services(dir.path(), {}, 1);
  // Uninstalled before the assertion, which could otherwise end the test with the collector still
  // in place for later ones.
  logging::uninstall_collector(warnings.get());
  ASSERT_TRUE(previews) << previews.error();
  const std::string shared = (dir.path() / "thumbnails").string();
  bool warned = false;
  // The text in the brackets is the cause of the failure and may vary, so only the start and the
  // end are compared.
  for (const auto& w : warnings->seen())
    if (w.message.starts_with("thumbnail cache not opened (") &&
        w.message.ends_with("); using a private one for this session")) {
      warned = true;
      EXPECT_EQ(w.texts, (std::vector<std::pair<std::string, std::string>>{{"dir", shared}}));
    }
  EXPECT_TRUE(warned);
  EXPECT_TRUE((*previews)->private_cache);
  EXPECT_NE((*previews)->cache->image_folder().string().find("/tw2-thumbnails-"), std::string::npos)
      << (*previews)->cache->image_folder();
  (*previews)->scheduler->shutdown();
}

TEST(PreviewServices, AUsableThumbnailsFolderHoldsTheSharedCache) {
  tw2::testing::TempDir dir;
  // The temporary folder starts out empty, so opening the services has to create `thumbnails`
  // itself.
  auto previews = open_preview_services(dir.path(), {}, 1);
  ASSERT_TRUE(previews) << previews.error();
  EXPECT_FALSE((*previews)->private_cache);
  EXPECT_TRUE(fs::is_directory(dir.path() / "thumbnails"));
  (*previews)->scheduler->shutdown();
}

}  // namespace
}  // namespace tw2::commands::media
