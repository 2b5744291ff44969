// What the previews read of a local Vossel project through the commands:
// the line counts of its changed files against the committed versions, and
// thumbnails of committed versions ("ver:" keys) read from its store, after
// the working copy's file has changed or gone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "bridge_command_fixture.hpp"
#include "tw2/commands/media/media_state.hpp"
#include "tw2/commands/media/metadata_resolver.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/testing/special_entries.hpp"

namespace tw2::vossel_bridge::bridge_previews_test {
namespace {

using namespace bridge_fixture;

std::string previews_svg(const char* colour) {
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill=")") +
         colour + R"("/></svg>)";
}

class BridgePreviews : public BridgeCommandFixture {
 protected:
  void SetUp() override {
    auto timeline = std::make_shared<commands::timeline::TimelineEnv>();
    timeline->ops = vcs_env->operations;
    timeline->vossel = bridge.timeline;
    timeline->db = h.context.db;
    commands::timeline::install_changed_file_commands(h.dispatcher(), timeline);

    media = std::make_shared<commands::media::MediaState>();
    media->data_dir = h.context.data_dir;
    media->registry = h.context.registry;
    auto previews = commands::media::open_preview_services(h.context.data_dir, {}, 1);
    ASSERT_TRUE(previews) << previews.error();
    media->previews = *previews;
    media->send_channel = [this](const std::string&, const std::string&, const json& message) {
      std::lock_guard lock(mutex);
      replies.push_back(message);
      arrived.notify_all();
      return true;
    };
    // As the program wires them.
    media->read_revision_file = [read = bridge.read_stored_file](const commands::OpenProject& project,
                                                                 const std::string& revision, const std::string& path) {
      return read(project.id, revision, path);
    };
    media->open_repository = [slots = bridge.tree_slots](const commands::OpenProject& project, const std::string&)
        -> std::expected<commands::media::ProjectRepository, std::string> {
      auto state = slots(project.id);
      if (!state) return std::unexpected(commands::not_open_text(project.id));
      return commands::media::ProjectRepository{
          state->root, nullptr,
          commands::media::ProjectRepository::StateSlots{state->tree, state->changes, state->publish_tree}};
    };
    commands::media::install_thumbnail_commands(h.dispatcher(), media);
    commands::media::install_metadata_commands(h.dispatcher(), media);
  }
  void TearDown() override {
    if (media && media->previews) media->previews->scheduler->shutdown();
  }

  // The answers to one batch, by key, once each key has one (empty after 60 s).
  std::map<std::string, json> thumbnails(const std::string& id, const json& requests) {
    {
      std::lock_guard lock(mutex);
      replies.clear();
    }
    h.ok("request_thumbnails", {{"projectId", id}, {"requests", requests}, {"resolution", "thumbnail"},
                                {"caller", "history"}, {"priority", 1}, {"readOnly", true}, {"channel", "__CHANNEL__:3"}});
    std::unique_lock lock(mutex);
    std::map<std::string, json> out;
    arrived.wait_for(lock, std::chrono::seconds(60), [&] {
      out.clear();
      for (const auto& r : replies) out[r.value("key", std::string())] = r;
      return out.size() >= requests.size();
    });
    return out;
  }

  fs::path folder = work.path() / "Board";
  std::shared_ptr<commands::media::MediaState> media;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json> replies;
};

TEST_F(BridgePreviews, ChangedTextFilesCountTheirLinesAgainstTheCommittedVersion) {
  put_file(folder / "notes.txt", "one\ntwo\nthree\n");
  put_file(folder / "gone.txt", "a\nb\nc\n");
  put_file(folder / "same.txt", "kept\n");
  put_file(folder / "data.bin", std::string("\x00\x01\x02", 3));
  put_file(folder / "docs" / "long.md", "# Title\n");
  put_file(folder / "tail.txt", "a\nb");
  std::string old_lines, new_lines;
  for (int i = 0; i < 5000; ++i) {
    old_lines += "old " + std::to_string(i) + "\n";
    new_lines += "new " + std::to_string(i) + "\n";
  }
  put_file(folder / "rewritten.txt", old_lines);
  const std::string id = create_local(folder);
  commit(id, "first", {"notes.txt", "gone.txt", "same.txt", "data.bin", "docs/long.md", "tail.txt", "rewritten.txt"});
  EXPECT_EQ(h.ok("get_changed_line_stats", {{"projectId", id}}), json::array()) << "nothing changed yet";

  put_file(folder / "notes.txt", "one\nTWO\nthree\nfour\n");
  fs::remove(folder / "gone.txt");
  put_file(folder / "new.txt", "x\ny\n");
  put_file(folder / "data.bin", std::string("\x00\x09", 2));
  std::string lines = "# Title\n";
  for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\n";
  put_file(folder / "docs" / "long.md", lines);
  put_file(folder / "tail.txt", "a\nb\n");
  put_file(folder / "rewritten.txt", new_lines);
  // As the program's file watch does after files change.
  ASSERT_TRUE(bridge.operations->refresh_working_state(handle_of(id)));

  struct Row {
    std::uint32_t additions, deletions;
    bool binary;
    bool operator==(const Row&) const = default;
  };
  std::map<std::string, Row> got;
  for (const auto& r : h.ok("get_changed_line_stats", {{"projectId", id}}))
    got[r.at("path").get<std::string>()] = {r.at("additions").get<std::uint32_t>(), r.at("deletions").get<std::uint32_t>(),
                                            r.at("is_binary").get<bool>()};
  const std::map<std::string, Row> want = {
      {"notes.txt", {2, 1, false}},   // "two" rewritten, "four" added
      {"gone.txt", {0, 3, false}},    // deleted: every committed line removed
      {"new.txt", {2, 0, false}},     // new: every line added
      {"data.bin", {0, 0, true}},
      {"docs/long.md", {300, 0, false}},
      {"tail.txt", {1, 1, false}},            // the last line gained its newline
      {"rewritten.txt", {5000, 5000, false}},  // past the bounded search: counted whole
  };
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [path, row] : want) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(got.contains(path));
    EXPECT_EQ(got[path].additions, row.additions);
    EXPECT_EQ(got[path].deletions, row.deletions);
    EXPECT_EQ(got[path].binary, row.binary);
  }
}

// Pipes, sockets and devices are passed over as git passes them over; a
// committed file that became one counts as deleted. Nothing waits on a pipe.
TEST_F(BridgePreviews, EntriesThatAreNotFilesStayOutOfTheChangesAndTheirCounts) {
  put_file(folder / "notes.txt", "one\n");
  put_file(folder / "was_file.txt", "a\nb\n");
  const std::string id = create_local(folder);
  commit(id, "first", {"notes.txt", "was_file.txt"});

  put_file(folder / "notes.txt", "one\ntwo\n");
  // A picture's key taken while it was a file, asked for once it is a pipe.
  put_file(folder / "logo.svg", previews_svg("#c03"));
  const auto logo = file_metadata::working_copy_locator(folder, "logo.svg");
  ASSERT_TRUE(logo);
  fs::remove(folder / "logo.svg");
  tw2::testing::make_special_entry(folder / "logo.svg", tw2::testing::SpecialEntry::Pipe);
  fs::remove(folder / "was_file.txt");
  tw2::testing::make_special_entry(folder / "was_file.txt", tw2::testing::SpecialEntry::Pipe);
  for (const auto kind : tw2::testing::kSpecialEntries)
    tw2::testing::make_special_entry(folder / ("new " + std::string(tw2::testing::special_entry_name(kind))), kind);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(bridge.operations->refresh_working_state(handle_of(id)));

  EXPECT_EQ(h.ok("get_changed_paths", {{"projectId", id}}), json::array({"notes.txt", "was_file.txt"}));
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  for (const auto& r : h.ok("get_changed_line_stats", {{"projectId", id}}))
    counts[r.at("path").get<std::string>()] = {r.at("additions").get<std::uint32_t>(),
                                               r.at("deletions").get<std::uint32_t>()};
  const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> want = {{"notes.txt", {1, 0}},
                                                                                {"was_file.txt", {0, 2}}};
  EXPECT_EQ(counts, want);

  const std::string logo_key = file_metadata::format_content_locator(*logo);
  auto answers = thumbnails(id, json::array({{{"key", logo_key}, {"rel_path", "logo.svg"}}}));
  ASSERT_EQ(answers.size(), 1u) << "no answer for the pipe's picture";
  EXPECT_TRUE(answers[logo_key]["path"].is_null()) << answers[logo_key].dump();
  EXPECT_NE(answers[logo_key].value("error", std::string()), "") << answers[logo_key].dump();
}

TEST_F(BridgePreviews, CommittedVersionsGetTheirOwnThumbnails) {
  put_file(folder / "logo.svg", previews_svg("#c03"));
  const std::string id = create_local(folder);
  const std::string red = commit(id, "red", {"logo.svg"});
  put_file(folder / "logo.svg", previews_svg("#03c"));
  const std::string blue = commit(id, "blue", {"logo.svg"});
  put_file(folder / "logo.svg", previews_svg("#0c3"));
  const std::string green = commit(id, "green", {"logo.svg"});
  ASSERT_FALSE(green.empty());
  ASSERT_FALSE(red.empty());
  ASSERT_FALSE(blue.empty());
  // The working copy holds neither version: both come from the store.
  fs::remove(folder / "logo.svg");

  const std::string red_key = "ver:" + red + "|logo.svg", blue_key = "ver:" + blue + "|logo.svg";
  const std::string missing = std::string(64, 'e');
  const std::string outside = "ver:" + red + "|../x.svg";
  auto answers = thumbnails(id, json::array({
                                    {{"key", red_key}, {"rel_path", "logo.svg"}, {"fetch_rev", red}},
                                    {{"key", blue_key}, {"rel_path", "logo.svg"}, {"fetch_rev", blue}},
                                    {{"key", "ver:" + missing + "|logo.svg"}, {"rel_path", "logo.svg"}, {"fetch_rev", missing}},
                                    {{"key", outside}, {"rel_path", "../x.svg"}, {"fetch_rev", red}},
                                }));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[outside].value("error", std::string()), "path ../x.svg is outside the project") << answers[outside].dump();
  for (const auto& key : {red_key, blue_key}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(answers[key]["path"].is_string()) << answers[key].dump();
    EXPECT_TRUE(fs::exists(answers[key]["path"].get<std::string>()));
  }
  EXPECT_NE(file_text(answers[red_key]["path"].get<std::string>()), file_text(answers[blue_key]["path"].get<std::string>()))
      << "the two versions' thumbnails are the same picture";
  // A revision the store does not hold is answered with its error, not left waiting.
  const auto& failed = answers["ver:" + missing + "|logo.svg"];
  EXPECT_TRUE(failed["path"].is_null());
  EXPECT_NE(failed.value("error", std::string()), "") << failed.dump();

  // A key without a revision to fetch names the version itself; a second
  // request of a drawn version is answered from the cache with the same picture.
  const std::string green_key = "ver:" + green + "|logo.svg";
  auto again = thumbnails(id, json::array({{{"key", red_key}, {"rel_path", "logo.svg"}},
                                           {{"key", green_key}, {"rel_path", "logo.svg"}}}));
  ASSERT_TRUE(again[green_key]["path"].is_string()) << again[green_key].dump();
  EXPECT_NE(file_text(again[green_key]["path"].get<std::string>()), file_text(answers[blue_key]["path"].get<std::string>()));
  ASSERT_TRUE(again[red_key]["path"].is_string()) << again[red_key].dump();
  EXPECT_EQ(file_text(again[red_key]["path"].get<std::string>()), file_text(answers[red_key]["path"].get<std::string>()));
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_previews_test

namespace tw2::vossel_bridge::bridge_previews_test {
namespace {

TEST_F(BridgePreviews, TheLoadedStateTellsEachFilesVersionAndWhetherItChanged) {
  put_file(folder / "kept.svg", previews_svg("#c03"));
  put_file(folder / "changed.svg", previews_svg("#03c"));
  const std::string id = create_local(folder);
  const std::string first = commit(id, "first", {"kept.svg", "changed.svg"});
  put_file(folder / "changed.svg", previews_svg("#0c3"));
  ASSERT_TRUE(bridge.operations->refresh_working_state(handle_of(id)));
  // The folder listing loads the tree, whose keys name the versions.
  std::map<std::string, std::string> keys;
  for (const auto& entry : h.ok("get_folder_children", {{"projectId", id}, {"path", ""}}))
    keys[entry.value("path", std::string())] = entry.value("thumbnail_key", std::string());
  ASSERT_TRUE(keys["kept.svg"].starts_with("ver:")) << keys["kept.svg"];

  auto slots = bridge.tree_slots(id);
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->root, folder);
  auto changes = slots->changes->read();
  ASSERT_TRUE(changes);
  EXPECT_EQ(git_service::changes_listed_paths(*changes), (std::set<std::string>{"changed.svg"}));
  auto versions = tree_versions(id, {"kept.svg", "changed.svg", "missing.svg"});
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(keys["kept.svg"], "ver:" + versions["kept.svg"] + "|kept.svg");
  // The listing names a changed file by its working copy.
  EXPECT_TRUE(keys["changed.svg"].starts_with("wc:")) << keys["changed.svg"];
  EXPECT_NE(versions["changed.svg"], versions["kept.svg"]);
  EXPECT_FALSE(bridge.tree_slots(std::string(36, '0'))) << "a project that is not open";

  // A version's hash (no revision has that name) reads the version the
  // current revision holds at the path, and no other.
  struct Read {
    std::string version, path;
    std::optional<std::string> bytes;  // none: refused
  };
  const Read reads[] = {
      {versions["changed.svg"], "changed.svg", previews_svg("#03c")},
      {versions["kept.svg"], "kept.svg", previews_svg("#c03")},
      {versions["kept.svg"], "changed.svg", std::nullopt},  // another file's content
      {std::string(64, 'e'), "kept.svg", std::nullopt},            // nothing stored under it
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.version + " " + r.path);
    auto read = bridge.read_stored_file(id, r.version, r.path);
    if (!r.bytes) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *r.bytes);
  }

  // The tree's key of the kept file gets its picture; the changed file's
  // committed version is read from the store, not from the changed file.
  const std::string committed = "ver:" + versions["changed.svg"] + "|changed.svg";
  const std::string by_revision = "ver:" + first + "|changed.svg";
  auto answers = thumbnails(id, json::array({{{"key", keys["kept.svg"]}, {"rel_path", "kept.svg"}},
                                             {{"key", committed}, {"rel_path", "changed.svg"}},
                                             {{"key", keys["changed.svg"]}, {"rel_path", "changed.svg"}},
                                             {{"key", by_revision}, {"rel_path", "changed.svg"},
                                              {"fetch_rev", first}}}));
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& [key, answer] : answers) ASSERT_TRUE(answer["path"].is_string()) << answer.dump();
  EXPECT_NE(file_text(answers[committed]["path"].get<std::string>()),
            file_text(answers[keys["changed.svg"]]["path"].get<std::string>()))
      << "the committed version shows the working copy's picture";
  EXPECT_EQ(file_text(answers[committed]["path"].get<std::string>()),
            file_text(answers[by_revision]["path"].get<std::string>()))
      << "the version's key and its revision draw the same committed picture";
}

TEST_F(BridgePreviews, ResolvedAssetMetadataLandsInTheProjectsTreeAndIsAnnounced) {
  put_file(folder / "maps" / "a.kmap", "asset a");
  put_file(folder / "maps" / "notes.txt", "not an asset");
  const std::string id = create_local(folder);
  commit(id, "maps", {"maps/a.kmap", "maps/notes.txt"});
  const auto versions = tree_versions(id, {"maps/a.kmap"});
  ASSERT_TRUE(versions.contains("maps/a.kmap"));
  const std::string key = "blob:" + versions.at("maps/a.kmap");
  ASSERT_TRUE(media->previews->cache->store_render(*file_metadata::parse_content_locator(key),
                                                   file_metadata::ThumbnailResolution::low(), std::nullopt,
                                                   json{{"actor_label", "Level A"}, {"object_class", "World"}}));
  // What the project's state announces, as the pages hear it.
  auto project = h.context.registry->get(id);
  ASSERT_TRUE(project && project->vossel);
  std::mutex heard_mutex;
  std::vector<std::string> heard;
  project->vossel->set_state_hook([&](const std::vector<std::pair<std::string, json>>& slices) {
    std::lock_guard lock(heard_mutex);
    for (const auto& [slice, payload] : slices)
      if (payload.value("projectId", std::string()) == id) heard.push_back(slice);
  });

  EXPECT_EQ(h.ok("resolve_metadata", {{"projectId", id}, {"folderPath", "maps"}, {"recursive", false},
                                      {"changesOnly", false}, {"readOnly", false}}),
            json(nullptr));
  project->vossel->set_state_hook(nullptr);
  auto tree = bridge.tree_slots(id)->tree->read();
  ASSERT_TRUE(tree);
  const auto* node = git_service::arena_tree_lookup_path(*tree, "maps/a.kmap");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->display_name, "Level A");
  EXPECT_EQ(node->object_class, "World");
  std::lock_guard lock(heard_mutex);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "tree"), heard.end()) << "the project's tree slice was not announced";
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_previews_test
