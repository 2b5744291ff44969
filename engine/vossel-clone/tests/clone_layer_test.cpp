// The layer a clone takes along: looked up by name, its branch's latest
// revision found, and the layer revision matching the cloned revision's
// metadata value chosen; each failure carries its own context.

#include "vossel/clone/clone_layer.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::clone {
namespace {

using find::test::kMain;
using find::test::Repo;
using find::test::run;

// Revisions numbered 1.. on one line, each with "build" = its value.
std::vector<state::Hash32> clone_layer_line(Repo& repo, const std::vector<std::string>& values, std::uint8_t salt) {
  std::vector<find::test::Revision> line;
  // The first revision has the zero hash as its parent, and each later one the id of the revision
  // before it.
  state::Hash32 parent{};
  std::uint64_t number = 1;
  for (const auto& value : values) {
    std::vector<std::uint8_t> blob;
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(store_handles::append_metadata_entry(blob, "build", std::vector<std::uint8_t>(value.begin(), value.end()),
                                                     store_handles::MetadataValueType::Text));
    // The entry is stored as a record of its own and the revision carries only its hash, so the
    // record has to exist before the revision is made.
    const state::Hash32 metadata = run(state::store_state_record(*repo.handle.access, blob)).value();
    line.push_back(find::test::make_revision(number++, parent, salt, {}, 0, metadata));
    parent = line.back().id;
  }
  repo.store_locally(line);
  // The ids keep the order of the values: ids[k] is the revision whose "build" is values[k], and
  // the last one is the newest.
  std::vector<state::Hash32> ids;
  for (const auto& r : line) ids.push_back(r.id);
  return ids;
}

// Holds a main repository, a layer repository and a remote that knows only the layer. Both
// repositories start without revisions, so each test lays out its own lines and sets the layer's
// head itself.
class CloneLayer : public ::testing::Test {
 protected:
  Repo main{false};
  Repo art{false};
  // The id's leading bytes print as 415254, which is the text the log check looks for.
  RemoteRepositoryRecord art_record{state::RepositoryId{0x41, 0x52, 0x54}, "art", kMain, "main"};
  CloneRemote remote;
  // Read at each lookup, so a test can switch it between two calls of resolve().
  bool lookup_fails = false;

  void SetUp() override {
    remote.get_repository = [this](const std::string&, const RemoteRepositorySelector& selector)
        -> asio::awaitable<std::expected<RemoteRepositoryRecord, error_set::TransportError>> {
      if (lookup_fails) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
      // Only a lookup by the name "art" succeeds. One by id, or by another name such as "sky",
      // gets NotFound.
      if (selector.by_id || selector.name != "art") co_return std::unexpected(error_set::TransportError::make(error_set::NotFound{}));
      co_return art_record;
    };
  }

  CloneLayerOpener art_opener() {
    return [this](const state::RepositoryId& id)
               -> asio::awaitable<std::expected<branch::SharedRepository, error_set::CloneError>> {
      EXPECT_EQ(id, art_record.id);
      // The deleter is empty because the fixture owns the handle; a deleting pointer would free a
      // member. The pointer must not outlive the fixture.
      co_return branch::SharedRepository(&art.handle, [](const branch::RepositoryHandle*) {});
    };
  }

  // Runs one whole layer lookup for a clone of main_revision on kMain. Passing no metadata name
  // asks for the layer's latest revision instead of a matching one.
  std::expected<CloneLayerChoice, error_set::CloneError> resolve(std::string name, std::optional<std::string> metadata,
                                                                 const state::Hash32& main_revision) {
    const CloneLayerRequest request{"https://example.invalid/main", std::move(name), std::move(metadata), kMain,
                                    main_revision};
    return run(resolve_clone_layer(remote, main.handle, request, art_opener()));
  }
};

TEST_F(CloneLayer, TheLayerRevisionOfTheClonedRevisionsValueIsChosen) {
  const auto art_line = clone_layer_line(art, {"1", "2", "3"}, 1);
  const auto main_line = clone_layer_line(main, {"1", "2", "3"}, 2);
  // Storing the line does not give the branch a head. Without this call the lookup would end in
  // "Failed to get layer latest revision".
  art.set_head(kMain, art_line.back());
  vossel::testing::LogCapture logs(base::kLogInfo);
  // For k = 0 the value is "1", so art_line[0] must win although the layer's head carries "3". The
  // main revision stays the one that was asked for.
  for (std::size_t k : {0u, 1u, 2u}) {
    auto chosen = resolve("art", "build", main_line[k]);
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(chosen->layer_revision, art_line[k]);
    EXPECT_EQ(chosen->main_revision, main_line[k]);
    EXPECT_EQ(chosen->repository.id, art_record.id);
  }
  const auto texts = logs.lines();
  const auto has = [&](const std::string& text) {
    return std::any_of(texts.begin(), texts.end(), [&](const auto& l) { return l.message.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Resolved layer repository: art -> 415254"));
  EXPECT_TRUE(has("Resolving layer revisions"));
  EXPECT_TRUE(has("Layer art found revision "));
  // Every cloned revision found its value directly, so the search had no reason to move to another
  // main revision.
  EXPECT_FALSE(has("Using main repository revision"));

  // Without an entry name the latest is taken.
  auto latest = resolve("art", std::nullopt, main_line[0]);
  ASSERT_TRUE(latest) << latest.error().display();
  // The cloned revision carries "1", yet the layer revision with "3" is taken: without an entry
  // name the values play no part.
  EXPECT_EQ(latest->layer_revision, art_line.back());
}

// The call's search-nearest setting lets a cloned revision whose value no
// layer revision carries match through an older main revision.
TEST_F(CloneLayer, TheCallsSearchNearestSettingLetsAnOlderMainRevisionMatch) {
  const auto art_line = clone_layer_line(art, {"1", "2"}, 1);
  // No layer revision has "9". The strict search fails on it, while the nearest search steps back
  // to the main revision with "2" and pairs it with the layer's "2".
  const auto main_line = clone_layer_line(main, {"1", "2", "9"}, 2);
  art.set_head(kMain, art_line.back());
  for (const bool nearest : {false, true}) {
    auto context = std::make_shared<storage::ExecutionContext>();
    context->history_search_nearest = nearest;
    // The scope lasts for one loop pass, so it covers the resolve() call and the next pass starts
    // with its own context.
    storage::ExecutionContextScope scope(context);
    auto chosen = resolve("art", "build", main_line[2]);
    if (!nearest) {
      ASSERT_FALSE(chosen);
      EXPECT_TRUE(vossel::testing::has_context(chosen.error(), "Unable to find a matching revision for layer"));
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(chosen->layer_revision, art_line[1]);
    // The choice names the older main revision that matched, not the one requested, so a caller
    // must read it from the result.
    EXPECT_EQ(chosen->main_revision, main_line[1]);
  }
}

TEST_F(CloneLayer, EachFailureCarriesItsContext) {
  const auto main_line = clone_layer_line(main, {"1"}, 2);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string layer;
    const char* context;
  };
  // The order counts. The third case needs the layer to have no head yet, and the fourth gives it
  // one that later cases would inherit.
  const Case cases[] = {
      {"lookup fails", [&] { lookup_fails = true; }, "art", "Failed to resolve given layer repository"},
      {"unknown layer", [] {}, "sky", "Failed to resolve given layer repository"},
      {"no branch in the layer", [] {}, "art", "Failed to get layer latest revision"},
      {"no matching value",
       [&] {
         const auto art_line = clone_layer_line(art, {"7"}, 1);
         art.set_head(kMain, art_line.back());
       },
       "art", "Unable to find a matching revision for layer"},
  };
  for (const Case& c : cases) {
    // The first case leaves the lookup failing, which would hide the failures the later cases are
    // after.
    lookup_fails = false;
    c.arrange();
    auto failed = resolve(c.layer, "build", main_line[0]);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_NE(failed.error().debug().find(c.context), std::string::npos) << c.name << ": " << failed.error().debug();
  }
  // A transport failure stays what it was.
  lookup_fails = true;
  auto disconnected = resolve("art", "build", main_line[0]);
  ASSERT_FALSE(disconnected);
  // The error can still be tested for its original type after the layer lookup has handled it.
  EXPECT_TRUE(disconnected.error().is<error_set::Disconnected>()) << disconnected.error().debug();
}

}  // namespace
}  // namespace vossel::clone
