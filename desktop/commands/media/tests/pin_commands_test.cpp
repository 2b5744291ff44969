/*
 * Runs the thumbnail commands by name through a command harness and checks their replies, their
 * error texts and what they leave in the preview cache. The fixture opens a real cache in the
 * harness's data folder and installs the commands on a shared state, so a test can put choices
 * straight into the cache and then ask the commands about them. Replacing a member of that state,
 * such as the cache or the blocking-pool hook, also reaches the commands already installed.
 */
#include "tw2/commands/media/pin_commands.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Encodes a plain 8 by 8 picture, 8 * 8 * 4 = 256 bytes all set to 200, and returns the encoded
// bytes as the JSON number array that `imageData` takes.
json image_bytes() {
  auto picture = file_metadata::encode_thumbnail_webp({std::vector<std::uint8_t>(8 * 8 * 4, 200), 8, 8}, 8);
  EXPECT_TRUE(picture);
  return json(picture->bytes);
}

class PinCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    open_cache();
    install_pin_commands(h.dispatcher(), state);
    id = vcs::new_uuid_v4();
  }
  // Also called in mid-test to reopen the cache from the same folder. ASSERT_TRUE returns from the
  // enclosing function, so this helper and `pin` have to return void.
  void open_cache() {
    auto previews = open_preview_services(h.context.data_dir, {}, 1);
    ASSERT_TRUE(previews) << previews.error();
    state->previews = *previews;
  }
  // Builds the cache's reference to a file of the test's project. With the dashes gone the id is
  // 32 hex digits, and digits 2i and 2i+1 make byte i: an id starting with `6f1d` gives 0x6f, then
  // 0x1d.
  file_metadata::FileThumbnailRef file(const std::string& rel) {
    file_metadata::FileThumbnailRef f{rel, {}};
    auto text = id;
    std::erase(text, '-');
    for (std::size_t i = 0; i < 16; ++i) f.project[i] = std::uint8_t(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return f;
  }
  // A pin (working-copy choice) of `rel`, and optionally a choice for `version`.
  void pin(const std::string& rel, std::optional<std::string> version = std::nullopt) {
    auto bytes = image_bytes().get<std::vector<std::uint8_t>>();
    // The choice is stored for the working-copy content and tied to the project's file by the
    // reference; the commands are later given only the project id and the path.
    auto stored = state->previews->cache->set_render_override(file_metadata::ContentLocator::working_copy("1_1", rel),
                                                              file_metadata::ThumbnailResolution::low(), bytes, file(rel));
    ASSERT_TRUE(stored) << stored.error().text();
    if (version) {
      // Copies the working-copy choice stored above, so it has to come after it.
      auto copied = state->previews->cache->pin_override_to_version(file(rel), *version,
                                                                    file_metadata::ThumbnailResolution::low(), true);
      ASSERT_TRUE(copied);
    }
  }

  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  std::string id;
};

TEST_F(PinCommands, PinsAreAskedForWithEitherSeparator) {
  pin("art/logo.png");
  // Answers come back in the order of the paths asked for, one per path, even where two spellings
  // mean the same file.
  EXPECT_EQ(h.ok("has_pinned_thumbnails", {{"projectId", id}, {"relPaths", {"art\\logo.png", "art/logo.png", "other.png"}}}),
            json({true, true, false}));
  EXPECT_EQ(h.ok("has_pinned_thumbnails", {{"projectId", id}, {"relPaths", json::array()}}), json::array());
  EXPECT_EQ(h.ok("has_explicit_thumbnails", {{"projectId", id}, {"addresses", {"a", "b", "c"}}}), json({false, false, false}));
  EXPECT_EQ(h.ok("share_shown_thumbnails", {{"projectId", id}, {"requests", json::array()}}), json(nullptr));

  // A pin is kept in the cache's file: it is there after the cache is opened again.
  state->previews->scheduler->shutdown();
  // Dropping the old services first makes the answer below come from what was written to disk, not
  // from an instance still held here.
  state->previews.reset();
  open_cache();
  EXPECT_EQ(h.ok("has_pinned_thumbnails", {{"projectId", id}, {"relPaths", {"art/logo.png"}}}), json({true}));
}

TEST_F(PinCommands, UnpinRemovesPinsAndTheKeysVersion) {
  pin("a.png", "rev1");
  // The key names revision rev1 of the same file, so one call clears both the pin and that
  // revision's choice; true says that something was removed.
  EXPECT_EQ(h.ok("unpin_thumbnail", {{"projectId", id}, {"relPath", "a.png"}, {"key", "ver:rev1|a.png"}}), json(true));
  EXPECT_EQ(h.ok("has_pinned_thumbnails", {{"projectId", id}, {"relPaths", {"a.png"}}}), json({false}));
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // there is an image. A missing choice is thus a successful read with nothing in it.
  auto left = state->previews->cache->read_override_image(id, "a.png", "rev1", file_metadata::ThumbnailResolution::low());
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left) << "the revision's choice went too";
  EXPECT_EQ(h.ok("unpin_thumbnail", {{"projectId", id}, {"relPath", "a.png"}}), json(false)) << "nothing left";

  pin("b.png", "rev2");
  // A key that cannot be read is not an error: the call still removes the pin and replies true,
  // but has no revision to clear, so the choice for rev2 stays.
  EXPECT_EQ(h.ok("unpin_thumbnail", {{"projectId", id}, {"relPath", "b.png"}, {"key", "garbage"}}), json(true));
  auto kept = state->previews->cache->read_override_image(id, "b.png", "rev2", file_metadata::ThumbnailResolution::low());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept) << "without a usable key only the pin goes";
}

TEST_F(PinCommands, CustomThumbnailsAreStoredAsTheContentsRender) {
  const std::string key = "wc:12_34:art/logo.png";
  auto path = h.ok("set_custom_thumbnail", {{"key", key}, {"imageData", image_bytes()}, {"projectId", nullptr}});
  ASSERT_TRUE(path.is_string());
  EXPECT_TRUE(fs::exists(path.get<std::string>()));
  // Parsing the same key gives the locator under which the command must have filed the picture, so
  // the lookup checks where it was stored as well as that it was.
  auto render = state->previews->cache->touch_render_entry(*file_metadata::parse_content_locator(key),
                                                           file_metadata::ThumbnailResolution::low());
  ASSERT_TRUE(render && *render && (*render)->picture);
  EXPECT_EQ((*render)->picture->path.string(), path.get<std::string>());

  EXPECT_EQ(h.error("set_custom_thumbnail", {{"key", "thumb-1"}, {"imageData", image_bytes()}}), "invalid key: thumb-1");
  // These are valid bytes but no picture, so the call gets past the argument checks and fails in
  // decoding. Only the start of the text is compared, as the rest depends on the decoder.
  auto decode = h.error("set_custom_thumbnail", {{"key", key}, {"imageData", {1, 2, 3}}});
  EXPECT_EQ(decode.rfind("custom thumbnail decode", 0), 0u) << decode;
  // 256 is one more than a byte can hold, so the list is refused rather than wrapped to 0.
  EXPECT_FALSE(h.call("set_custom_thumbnail", {{"key", key}, {"imageData", {1, 256}}}).ok);
  // The bad image data is what gets reported, whether the project id is null or a text that is no
  // UUID.
  for (json project : {json(nullptr), json("nope")})
    EXPECT_EQ(h.error("set_custom_thumbnail", {{"key", key}, {"imageData", {1.5}}, {"projectId", project}}),
              "invalid args `imageData` for command `set_custom_thumbnail`: invalid type: floating point `1.5`, "
              "expected u8");
  EXPECT_EQ(h.error("set_custom_thumbnail", {{"key", key}, {"imageData", image_bytes()}, {"projectId", 7}}),
            "invalid args `projectId` for command `set_custom_thumbnail`: invalid type: integer `7`, expected a "
            "formatted UUID string");
}

TEST_F(PinCommands, CacheFailuresNameTheirOperationOnce) {
  pin("a.png");
  // The cache loses its table of chosen thumbnails under the commands.
  sqlite3* db = nullptr;
  // A second connection to the cache's own database file changes it while the services still have
  // it open.
  ASSERT_EQ(sqlite3_open((h.context.data_dir / "thumbnails" / "file-metadata.db").c_str(), &db), SQLITE_OK);
  char* failure = nullptr;
  const int dropped = sqlite3_exec(db, "DROP TABLE overrides", nullptr, nullptr, &failure);
  // Closed before the assertion, which would otherwise leave the test with the connection open if
  // the drop failed.
  sqlite3_close(db);
  ASSERT_EQ(dropped, SQLITE_OK) << (failure ? failure : "");
  EXPECT_EQ(h.error("has_pinned_thumbnails", {{"projectId", id}, {"relPaths", {"a.png"}}}),
            "has_overrides: no such table: overrides");
  EXPECT_EQ(h.error("unpin_thumbnail", {{"projectId", id}, {"relPath", "a.png"}}), "clear override: no such table: overrides");
}

TEST_F(PinCommands, CacheWorkRunsOnTheBlockingPool) {
  std::vector<std::string> pooled;
  std::string running;
  // Stands in for the pool by running the job at once on the calling thread, so `running` still
  // names the command that handed it over and the captured locals are still alive.
  state->spawn_blocking = [&](std::function<void()> job) {
    pooled.push_back(running);
    job();
  };
  const std::pair<std::string, json> calls[] = {
      {"has_pinned_thumbnails", {{"projectId", id}, {"relPaths", {"a.png"}}}},
      {"set_custom_thumbnail", {{"key", "wc:1_1:a.png"}, {"imageData", image_bytes()}}},
      {"unpin_thumbnail", {{"projectId", id}, {"relPath", "a.png"}}},
      {"has_explicit_thumbnails", {{"projectId", id}, {"addresses", {"a"}}}},
      {"share_shown_thumbnails", {{"projectId", id}, {"requests", json::array()}}},
  };
  for (const auto& [name, args] : calls) {
    running = name;
    EXPECT_TRUE(h.call(name, args).ok) << name;
  }
  // Comparing the whole list also checks that each of the three hands over exactly one job, since
  // a second one would repeat its name.
  EXPECT_EQ(pooled, (std::vector<std::string>{"has_pinned_thumbnails", "set_custom_thumbnail", "unpin_thumbnail"}))
      << "only the commands that use the cache";
}

TEST_F(PinCommands, SharedThumbnailRequestsAreReadAsThumbnailRequests) {
  const std::string prefix = "invalid args `requests` for command `share_shown_thumbnails`: ";
  struct Case {
    json requests;
    std::optional<std::string> error;  // none: accepted
  };
  // A request may be an object with named fields or an array of four by position. Elements are
  // read in order and the first problem wins: `["blob:1"]` stops at the missing second element
  // with length 1, while `["blob:1", "a.png", true]` reports the boolean, not its length of 3.
  const Case cases[] = {
      {json::array({{{"key", "blob:1"}, {"rel_path", "a.png"}}, json::array({"blob:2", "b.png", nullptr, "HEAD"})}),
       std::nullopt},
      {json::array({{{"key", "blob:1"}}}), prefix + "missing field `rel_path`"},
      {json::array({json::array({"blob:1"})}),
       prefix + "invalid length 1, expected struct ThumbnailRequest with 4 elements"},
      {json::array({json::array({"blob:1", "a.png", nullptr, nullptr, nullptr})}),
       prefix + "invalid length 5, expected fewer elements in array"},
      {json::array({{{"key", 5}, {"rel_path", "a.png"}}}), prefix + "invalid type: integer `5`, expected a string"},
      {json::array({{{"key", "blob:1"}, {"rel_path", "a.png"}, {"fetch_rev", 1}}}),
       prefix + "invalid type: integer `1`, expected a string"},
      {json::array({json::array({"blob:1", "a.png", true})}), prefix + "invalid type: boolean `true`, expected a string"},
      {json::array({5}), prefix + "invalid type: integer `5`, expected struct ThumbnailRequest"},
      {json::object(), prefix + "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests.dump());
    auto reply = h.call("share_shown_thumbnails", {{"projectId", id}, {"requests", c.requests}});
    // `value` holds the error text when the call fails and the command's result when it succeeds,
    // so both branches below compare the same member.
    EXPECT_EQ(reply.ok, !c.error) << reply.value.dump();
    if (c.error) EXPECT_EQ(reply.value, json(*c.error));
    else EXPECT_EQ(reply.value, json(nullptr));
  }
}

}  // namespace
}  // namespace tw2::commands::media
