/*
 * Each test builds a throwaway project tree and asks for the thumbnail an external actor takes
 * from the mesh its metadata refers to. The fixture turns a mesh path into such metadata and hands
 * it to the resolver with a recording provider. The recorded locators and bytes then show which
 * package was chosen, and that the picture was stored under the actor's own locator. Refusals are
 * proved by files that exist but must not be reached, and by a provider that was asked nothing.
 */
#include "tw2/file_metadata/scheduler/external_actor.hpp"

#include <gtest/gtest.h>

#include "quiet_provider.hpp"

#include <fstream>

#include "tw2/file_metadata/provider/metadata_provider.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {
namespace fs = std::filesystem;

// Answers every package with a picture file of its own and records what the
// resolver asked and stored.
class RecordingProvider : public test::QuietProvider {
 public:
  explicit RecordingProvider(fs::path pictures) : pictures_(std::move(pictures)) {}
  std::vector<ContentLocator> resolved;
  std::vector<ContentLocator> stored;
  std::vector<std::string> sources_read;

  std::expected<ResolvedThumbnail, ExtractError> resolve_thumbnail(const ContentLocator& locator, const ThumbnailResolution&,
                                                                   ContentSource source, const std::string& extension,
                                                                   const std::optional<std::string>&) override {
    EXPECT_EQ(extension, "gasset");
    resolved.push_back(locator);
    // The locator is recorded before the source is read, so a failing source leaves an entry in
    // resolved but none in sources_read, and the two lists may differ in length.
    auto bytes = source();
    if (!bytes) return std::unexpected(bytes.error());
    sources_read.emplace_back(bytes->begin(), bytes->end());
    // The count is taken after the push, so the first picture is p1.webm and no later call
    // overwrites an earlier one.
    const fs::path out = pictures_ / ("p" + std::to_string(resolved.size()) + ".webp");
    std::ofstream(out) << "picture";
    return ResolvedThumbnail{out.string(), std::nullopt, true};
  }
  std::expected<std::optional<std::filesystem::path>, ExtractError> set_render_override(
      const ContentLocator& locator, const ThumbnailResolution&, std::span<const std::uint8_t>,
      const std::optional<FileThumbnailRef>& file) override {
    // The picture is expected to arrive as bytes alone, without a file reference.
    EXPECT_FALSE(file);
    stored.push_back(locator);
    return std::optional<fs::path>{};
  }


 private:
  fs::path pictures_;
};

// Creating the parent folders first matters: a stream opened in a missing folder fails silently,
// and a test would then run without its file.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

struct ActorFixture {
  // Must stay the first member: project, shared and provider are built from its path in
  // declaration order, and it is destroyed after them.
  vossel::testing::TempDir dir;
  fs::path project = dir.path() / "project";
  fs::path shared = dir.path() / "shared";
  RecordingProvider provider{dir.path()};
  const ContentLocator actor = ContentLocator::working_copy("1_1", "MyGame/Content/__ExternalActors__/Maps/L1/A.gasset");

  std::optional<std::string> resolve(const std::string& mesh, const std::string& rel = "MyGame/Content/__ExternalActors__/Maps/L1/A.gasset") {
    // The home folder is named but never created here, so an engine can only come from the shared
    // folder.
    return resolve_with(mesh, EngineLocations{dir.path() / "home", shared}, rel);
  }
  std::optional<std::string> resolve_with(const std::string& mesh, const EngineLocations& engine,
                                          const std::string& rel = "MyGame/Content/__ExternalActors__/Maps/L1/A.gasset") {
    // The shape the game-package extractor gives an actor's metadata.
    const nlohmann::json metadata{{"is_actor", true}, {"actor", {{"label", "A"}, {"reference", mesh}}}};
    return resolve_external_actor_thumbnail(project, rel, metadata, actor, ThumbnailResolution::low(), provider, engine);
  }
};

TEST(ExternalActor, FindsPackagesOfTheProjectItsPluginsAndTheEngine) {
  ActorFixture f;
  write(f.project / "MyGame/Content/Props/Rock.gasset", "rock");
  write(f.project / "MyGame/Plugins/Environment/Trees/Content/Oak.gasset", "oak");
  // The blanks around 5.4 must be dropped, since the engine folder below is called GE_5.4.
  write(f.project / "MyGame/My.gproject", R"({"EngineAssociation": " 5.4 "})");
  fs::create_directories(f.project / "MyGame/Old.gproject");  // a folder is no project file
  write(f.shared / "GE_5.4/Engine/Content/Shapes/Cube.gasset", "cube");
  struct Case {
    const char* mesh;
    const char* read;
  };
  // The three mounts lead to different roots: Game to MyGame/Content, Trees to the Content folder
  // of the plugin folder with that name, one level down in Environment, and Engine to the shared
  // engine's Content.
  for (const Case c : {Case{"/Game/Props/Rock.Rock", "rock"}, Case{"/Trees/Oak.Oak", "oak"}, Case{"/Engine/Shapes/Cube.Cube", "cube"}}) {
    SCOPED_TRACE(c.mesh);
    auto picture = f.resolve(c.mesh);
    // Has to be fatal, because the lines below dereference the picture and call back() on the
    // recorded lists.
    ASSERT_TRUE(picture);
    EXPECT_TRUE(fs::exists(*picture));
    EXPECT_EQ(f.provider.sources_read.back(), c.read);
    EXPECT_EQ(f.provider.stored.back(), f.actor);
  }
  // Entry 0 belongs to the first case. Its path is relative to the project root, not absolute.
  EXPECT_EQ(f.provider.resolved[0].second, "MyGame/Content/Props/Rock.gasset");
  // The engine root is remembered: the project file is not needed again.
  fs::remove(f.project / "MyGame/My.gproject");
  EXPECT_TRUE(f.resolve("/Engine/Shapes/Cube.Cube"));
}

TEST(ExternalActor, ProjectFileIsKnownByItsExtensionInAnyLetterCase) {
  struct Case {
    const char* name;
    bool engine_found;
  };
  // Only the extension is compared without regard to case. A name that is nothing but ".gproject"
  // has no extension for std::filesystem, and the last two have a different one.
  for (const Case c : {Case{"My.gproject", true}, Case{"My.GPROJECT", true}, Case{"My.GProject", true},
                       Case{".gproject", false}, Case{"My.gproject.bak", false}, Case{"My.gprojects", false}}) {
    SCOPED_TRACE(c.name);
    ActorFixture f;  // a fresh project root: the engine root is remembered per root
    write(f.project / "MyGame" / c.name, R"({"EngineAssociation": "5.4"})");
    write(f.shared / "GE_5.4/Engine/Content/Shapes/Cube.gasset", "cube");
    EXPECT_EQ(f.resolve("/Engine/Shapes/Cube.Cube").has_value(), c.engine_found);
  }
}

TEST(ExternalActor, NoHomeFolderReadsNoInstallationTable) {
  ActorFixture f;
  write(f.project / "MyGame/My.gproject", R"({"EngineAssociation": "Custom"})");
  write(f.dir.path() / "engine/Engine/Content/Shapes/Cube.gasset", "cube");
  write(f.dir.path() / "Library/Application Support/Morrane/GameEngine/Install.ini",
        "[Installations]\nCustom=" + (f.dir.path() / "engine").string() + "\n");
  const auto saved = fs::current_path();
  // The table written above lies at its place relative to this folder, so a lookup with an empty
  // home joined in front would really find it and the engine.
  fs::current_path(f.dir.path());  // where a table path without a home would point
  const auto picture = f.resolve_with("/Engine/Shapes/Cube.Cube", EngineLocations{{}, f.shared});
  // Restored before the check and before the fixture deletes the folder, so that later tests don't
  // start in a folder that is gone.
  fs::current_path(saved);
  EXPECT_FALSE(picture);
}

TEST(ExternalActor, RefusesWhatCannotOrMustNotBeFound) {
  ActorFixture f;
  write(f.project / "MyGame/Content/Props/Rock.gasset", "rock");
  // Bait for the climbing paths: from MyGame/Content, "../../secret" is this file, and
  // MyGame/../Content/secret.gasset is the next one.
  write(f.project / "secret.gasset", "secret");
  write(f.project / "Content/secret.gasset", "secret");
  for (const char* mesh : {"/Script/Props/Rock.Rock", "/Game/../../secret.secret", "/Game/Props/Missing.Missing", "nomount",
                           "/../secret.secret"}) {
    SCOPED_TRACE(mesh);
    EXPECT_FALSE(f.resolve(mesh));
  }
  // The link sits inside Content and the mesh path holds no "..", yet Out/secret.gasset is really
  // the file in the project root. Comparing path text alone would let it through.
  fs::create_directory_symlink(f.project, f.project / "MyGame/Content/Out");
  EXPECT_FALSE(f.resolve("/Game/Out/secret.secret"));
  // Metadata without any actor entry gives no picture either.
  EXPECT_FALSE(resolve_external_actor_thumbnail(f.project, "A.gasset", nlohmann::json::object(), f.actor,
                                                ThumbnailResolution::low(), f.provider, EngineLocations{}));
  // Covers all the refusals above: each came before the provider was asked.
  EXPECT_TRUE(f.provider.resolved.empty());
}

TEST(ExternalActor, ObjectPathsSplitIntoMountAndPackage) {
  auto p = split_object_path("/Game/Props/Rock.Rock");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mount, "Game");
  // The object name after the dot is dropped, while inner folders stay in the package path.
  EXPECT_EQ(p->package_path, "Props/Rock");
  // A mount without a package behind it is no object path.
  EXPECT_FALSE(split_object_path("/Game"));
  EXPECT_FALSE(split_object_path(""));
}

}  // namespace
}  // namespace tw2::file_metadata
