/*
 * Tests commits that involve layers, folders of the working copy whose files belong to another
 * repository. A test builds a layer's base and staged revisions, writes the layer configuration
 * and runs a commit request, either a plain one or one that names a layer. It then compares the
 * configuration, the head of the layer's branch, the new revision and the recorded file times,
 * which have to agree after a commit and stay as they were after a refusal or a dry run. Smaller
 * tests cover path mapping, the force rule and saving the configuration under its lock.
 */
#include "vossel/commit/layer_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commit_fixture.hpp"
#include "layer_link_states.hpp"
#include "vossel/config/config_file.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"

namespace vossel::commit {
namespace {

namespace fs = std::filesystem;
using fixture::Hash32;

Hash32 hash_of(std::uint8_t byte) {
  Hash32 h{};
  h.fill(byte);
  return h;
}

const state::RepositoryId kLayerA{0xA1};
const state::RepositoryId kLayerB{0xB2};

constexpr branch::BranchId kLayerBranch{0xB3};
using namespace state::node_flags;

// Adds reading and writing of the layer configuration to the fixture. Both go through the
// repository's own engine folder, so they use the same file as the commit under test.
class LayerCommitTest : public test::LayerLinkFixture {
 protected:
  void SetUp() override {
    LayerLinkFixture::SetUp();
    // The real layer functions are put into the fixture's steps after the base set-up has run, so
    // that requests started with run() reach them.
    steps.commit_layers = commit_staged_layers;
    steps.commit_layer = commit_layer;
  }

  // Replaces the whole configuration; layers not in the list are gone afterwards. A failed ASSERT
  // leaves just this helper, and the calling test goes on.
  void write_layers(std::vector<config::Layer> layers) {
    config::LayerConfig cfg;
    cfg.layers = std::move(layers);
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await config::save_layer_config(config::layer_toml_path(repo->engine_folder), cfg, {})).has_value();
    }));
  }

  // A configuration that cannot be loaded fails the test and comes back empty, so callers should
  // check the number of layers before they index into it.
  config::LayerConfig read_layers() {
    return with_repository<config::LayerConfig>(
        [](repository::SharedRepository repo) -> asio::awaitable<config::LayerConfig> {
          auto loaded = co_await config::load_layer_config(config::layer_toml_path(repo->engine_folder));
          EXPECT_TRUE(loaded);
          co_return loaded ? *loaded : config::LayerConfig{};
        });
  }
};

// Makes a layer from single-byte hashes for tests that need no real revisions. A `staged` of 0
// gives the zero hash, which stands for nothing staged.
config::Layer layer(std::string target, const state::RepositoryId& repo, std::uint8_t current, std::uint8_t staged) {
  config::Layer out;
  out.target_path = std::move(target);
  out.source_path = "src";
  out.repository = repo;
  out.current = hash_of(current);
  out.staged = staged ? hash_of(staged) : Hash32{};
  return out;
}

// A layer's repository, on its first revision (holding "old.txt", on
// `kLayerBranch`), staged as `kind` says below `target` in the working copy.
enum class LayerStaging { None, NewFile, SameTree, Current };

// `base` is the revision a commit of the layer must name as its parent. It is kept apart from the
// layer because the configuration moves on when the commit succeeds.
struct BuiltLayer {
  config::Layer layer;
  Hash32 base{};
};

class LayerCommitCases : public LayerCommitTest {
 protected:
  // Builds the revisions and returns the layer without leaving it in the configuration for the
  // caller; each test writes its own list afterwards. NewFile stages new.txt on the base and puts
  // the file below the target, None leaves the staged hash zero, and Current stages the base
  // itself.
  BuiltLayer build_layer(const std::string& target, const state::RepositoryId& id, LayerStaging kind) {
    BuiltLayer out;
    out.base = build_state(id, {}, {{"old.txt", File, "old"}}, kLayerBranch);
    out.layer.target_path = target;
    out.layer.repository = id;
    out.layer.current = out.base;
    if (kind == LayerStaging::NewFile)
      out.layer.staged = build_state(id, out.base, {{"new.txt", File | StagedAdd, "layered", target + "/new.txt"}});
    if (kind == LayerStaging::SameTree) {
      // The identical-tree check compares the trees' hashes, which only a
      // commit computes: the base is made by a commit of the layer.
      out.layer.staged = build_state(id, out.base, {{"first.txt", File | StagedAdd, "first", target + "/first.txt"}});
      // This overwrites the configuration with one layer for the helper commit. It is one more
      // reason why tests build all their layers first and call write_layers last.
      write_layers({out.layer});
      CommitRequest request;
      request.message = "first";
      request.layer = target;
      auto first = run(request);
      EXPECT_TRUE(first) << first.error().display();
      // The committed revision takes the place of the built one as base and current. The state
      // staged next adds nothing to it, so both trees have the same hash.
      out.base = out.layer.current = first.value_or(Hash32{});
      out.layer.staged = build_state(id, out.base, {});
    }
    if (kind == LayerStaging::Current) out.layer.staged = out.base;
    return out;
  }

  // Follows the revision's header to its metadata and takes the message from there. Each failed
  // step returns a text in angle brackets, so a mismatch in the test tells how far the lookup
  // came.
  std::string message_of(const state::RepositoryId& id, const Hash32& revision) {
    return with_repository<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
      auto access = access_of(*repo, id);
      auto opened = co_await state::open_state_header(*access, revision);
      if (!opened) co_return "<no state>";
      auto blob = co_await state::poll_read_immutable_data(*access, state::read_state_header_digest(**opened), std::nullopt);
      if (!blob) co_return "<no metadata>";
      auto text = store_handles::read_metadata_text(*blob, "message");
      co_return text ? std::string(*text) : "<none>";
    });
  }
};

TEST_F(LayerCommitCases, ThePlainCommitCommitsItsStagedLayers) {
  // `a` and `b` say how the two layers are staged. `a_committed` expects a new revision for the
  // first layer, `b_cleared` expects the second to lose its staged hash without one. Force makes a
  // layer commit even though its staged revision is the current one; a dry run leaves the layer
  // staged.
  struct Case {
    const char* name;
    bool repository_staged;
    LayerStaging a, b;
    bool force, dry_run;
    const char* a_message;  // given for lay/a; null: none
    bool a_committed, b_cleared;
  } cases[] = {
      {"a staged layer, repository unchanged", false, LayerStaging::NewFile, LayerStaging::None, false, false, "for lay/a", true, false},
      {"repository and a layer", true, LayerStaging::NewFile, LayerStaging::None, false, false, nullptr, true, false},
      {"second layer with an identical tree", false, LayerStaging::NewFile, LayerStaging::SameTree, false, false, nullptr, true, true},
      {"no record", false, LayerStaging::NewFile, LayerStaging::None, false, true, nullptr, false, false},
      {"forced, staged equals current", false, LayerStaging::Current, LayerStaging::None, true, false, nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new instance, as branch heads, configuration and recorded times of
    // the case before would change the outcome.
    reset_instance();
    const Hash32 first = first_revision();
    if (c.repository_staged) stage(first, {{"a.txt", "alpha two"}});
    const BuiltLayer a = build_layer("lay/a", kLayerA, c.a);
    const BuiltLayer b = build_layer("lay/b", kLayerB, c.b);
    write_layers({a.layer, b.layer});
    // Keeps the file's disk time for comparison with the one the commit records. Without a new
    // file there is no time to compare, and the 0 is not looked at.
    const std::uint64_t a_time = c.a == LayerStaging::NewFile ? age_file(work / "lay/a/new.txt") : 0;
    (void)call.events();

    CommitRequest request;
    request.message = "change";
    // Messages for single layers are keyed by target path. A layer without one takes the message
    // of the request, which the check of message_of below relies on.
    if (c.a_message) request.layer_messages["lay/a"] = c.a_message;
    vossel::testing::LogCapture log(base::kLogInfo);
    auto committed = run(request, {.force = c.force, .dry_run = c.dry_run});
    ASSERT_TRUE(committed) << committed.error().display();
    // The plain commit returns the repository's own revision, not a layer's. If just layers were
    // staged, that is the revision it already had.
    if (c.repository_staged) {
      EXPECT_NE(*committed, first);
    } else {
      EXPECT_EQ(*committed, first) << "the repository's own revision is the current one";
    }

    const auto layers = read_layers().layers;
    ASSERT_EQ(layers.size(), 2u);
    // Building a layer's first revision sets no branch head, so a zero hash here means that no
    // commit has moved the branch.
    const Hash32 a_head = branch_head(kLayerA, kLayerBranch);
    if (c.a_committed) {
      EXPECT_NE(layers[0].current, a.base);
      EXPECT_EQ(layers[0].staged, Hash32{});
      // Configuration and branch must name the same revision; if one moved without the other, the
      // layer would look out of date.
      EXPECT_EQ(a_head, layers[0].current);
      EXPECT_EQ(header_in(kLayerA, a_head).base_state, a.base);
      EXPECT_EQ(message_of(kLayerA, a_head), c.a_message ? c.a_message : "change");
      if (c.a == LayerStaging::NewFile) {
        EXPECT_EQ(file_text(kLayerA, a_head, "new.txt"), "layered");
        EXPECT_EQ(recorded_time("lay/a/new.txt"), a_time);
      }
      const auto events = call.events();
      // Other events may stand beside this one, so the list is searched for the event that carries
      // the layer's repository and branch.
      EXPECT_TRUE(std::ranges::any_of(events, [](const storage::EngineEvent& e) {
        auto p = e.payload_as<storage::RevisionCommittedEvent>();
        return e.kind == 161 && p && p->repository == kLayerA && p->branch == kLayerBranch;
      }));
    } else {
      EXPECT_EQ(layers[0], a.layer) << "the layer stays staged";
      EXPECT_EQ(a_head, Hash32{});
      EXPECT_FALSE(recorded_time("lay/a/new.txt"));
    }
    // The second layer gets no new revision in any case. Where its tree is identical, its staged
    // hash is cleared and its current one stays.
    EXPECT_EQ(layers[1].current, b.layer.current);
    EXPECT_EQ(layers[1].staged, c.b_cleared ? Hash32{} : b.layer.staged);
    EXPECT_EQ(log.contains("Layer at lay/b had nothing to commit, clearing its staged state"), c.b_cleared);
  }
}

TEST_F(LayerCommitCases, CommitOfOneLayer) {
  // Asked for by name, a layer with an identical tree is an error and keeps its staged hash, while
  // the plain commit clears it quietly. Force does not help a layer with nothing staged, but it
  // does override a branch that has moved.
  struct Case {
    const char* name;
    std::string path;
    LayerStaging kind;
    bool advanced;  // another instance moved the layer's branch
    bool force, dry_run;
    const char* error;  // in the debug form; null: committed
  } cases[] = {
      {"staged layer", "lay/a", LayerStaging::NewFile, false, false, false, nullptr},
      {"no record", "lay/a", LayerStaging::NewFile, false, false, true, nullptr},
      {"not a layer", "lay/x", LayerStaging::NewFile, false, false, false, "lay/x"},
      {"nothing staged", "lay/a", LayerStaging::None, false, false, false, "NothingStaged"},
      {"nothing staged, forced", "lay/a", LayerStaging::None, false, true, false, "NothingStaged"},
      {"identical tree", "lay/a", LayerStaging::SameTree, false, false, false, "NothingStaged"},
      {"branch advanced", "lay/a", LayerStaging::NewFile, true, false, false, "BranchAdvanced"},
      {"branch advanced, forced", "lay/a", LayerStaging::NewFile, true, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_instance();
    first_revision();
    const BuiltLayer a = build_layer("lay/a", kLayerA, c.kind);
    write_layers({a.layer});
    const bool new_file = c.kind == LayerStaging::NewFile;
    const std::uint64_t disk_time = new_file ? age_file(work / "lay/a/new.txt") : 0;
    // A revision of the same repository with no tie to the layer's base. Set as head, it makes the
    // branch differ from the layer's current revision.
    const Hash32 elsewhere = build_state(kLayerA, {}, {{"other.txt", File, "other"}});
    if (c.advanced) set_branch_head(kLayerA, kLayerBranch, elsewhere);

    CommitRequest request;
    request.message = "plain";
    request.layer = c.path;
    request.layer_messages["lay/a"] = "layer only";
    // The request carries both a general message and one for lay/a; the check below shows that the
    // layer's own message wins.
    auto committed = run(request, {.force = c.force, .dry_run = c.dry_run});
    const auto layers = read_layers().layers;
    if (c.error) {
      ASSERT_FALSE(committed);
      EXPECT_NE(committed.error().debug().find(c.error), std::string::npos) << committed.error().debug();
      EXPECT_EQ(layers[0], a.layer) << "nothing is recorded";
      continue;
    }
    ASSERT_TRUE(committed) << committed.error().display();
    // This holds for the forced commit too: the new revision builds on the layer's current one and
    // not on the head that another instance set.
    EXPECT_EQ(header_in(kLayerA, *committed).base_state, a.base);
    EXPECT_EQ(message_of(kLayerA, *committed), "layer only");
    const auto recorded = recorded_time("lay/a/new.txt");
    // A dry run still returns a revision whose header and message can be read, as the two checks
    // above have done. What it leaves alone is the configuration, the branch head and the recorded
    // times.
    if (c.dry_run) {
      EXPECT_EQ(layers[0], a.layer);
      EXPECT_EQ(branch_head(kLayerA, kLayerBranch), Hash32{});
      EXPECT_FALSE(recorded) << "a dry run records nothing";
      continue;
    }
    // The cases that reach this point all staged new.txt; the checks below need that file.
    ASSERT_TRUE(new_file);
    // The file read for the revision is trusted by its time from now on.
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, disk_time);
    const auto node = node_at(kLayerA, *committed, "new.txt");
    ASSERT_TRUE(node);
    // Probes the file as a later scan would, with the committed node and the same disk time. An
    // accepted time with zero reads means the content is not opened.
    const auto [outcome, reads] = probe_working_file("lay/a/new.txt", *node, disk_time);
    EXPECT_EQ(outcome, state_data::ProbeOutcome::AcceptedByTime);
    EXPECT_EQ(reads, 0u) << "the next scan reads no content";
    EXPECT_EQ(layers[0].current, *committed);
    EXPECT_EQ(layers[0].staged, Hash32{});
    EXPECT_EQ(branch_head(kLayerA, kLayerBranch), *committed);
  }
}

// A same-size save after the layer's commit read a file, in the tick of the
// time read for it: that time vouches for the saved bytes no more.
TEST_F(LayerCommitCases, ASaveInTheTickOfTheLayersReadIsNotTrustedByTime) {
  first_revision();
  const BuiltLayer a = build_layer("lay/a", kLayerA, LayerStaging::NewFile);
  write_layers({a.layer});
  // Set up before the commit starts, the save takes place once the file has been read. "LAYERED"
  // has the same seven characters as "layered", so the size cannot give the change away.
  const std::uint64_t tick = save_after_the_read(work / "lay/a/new.txt", "LAYERED");
  CommitRequest request;
  request.message = "plain";
  request.layer = "lay/a";
  auto committed = run(request);
  ASSERT_TRUE(committed) << committed.error().display();
  // Makes sure the save really happened, as the next check would prove nothing without it.
  EXPECT_EQ(vossel::testing::read_file(work / "lay/a/new.txt"), "LAYERED");
  // No recorded time passes as well as a different one; what may not be recorded is the tick both
  // the read and the save share.
  EXPECT_NE(recorded_time("lay/a/new.txt"), std::optional<std::uint64_t>(tick));
}

TEST_F(LayerCommitCases, ATargetPathIsReadInItsNormalForm) {
  // Spellings that name the folder "lay/a" of the working copy; the first
  // would name a folder outside it if taken as written.
  const char* spellings[] = {"/lay/a", "lay/a/", "lay//a", "lay\\a"};
  for (const char* spelling : spellings) {
    // Each spelling is tried both ways, because a single-layer commit has to match the requested
    // path with the configuration, whereas the plain commit takes the path from the configuration
    // alone.
    for (const bool alone : {true, false}) {
      SCOPED_TRACE(std::string(spelling) + (alone ? ", the layer alone" : ", the plain commit"));
      reset_instance();
      first_revision();
      // The layer is built with the plain path, so its file lies in lay/a on disk. Only the
      // configured path is then replaced by the other spelling.
      BuiltLayer a = build_layer("lay/a", kLayerA, LayerStaging::NewFile);
      a.layer.target_path = spelling;
      write_layers({a.layer});
      const std::uint64_t disk_time = age_file(work / "lay/a/new.txt");

      CommitRequest request;
      request.message = "spelled";
      if (alone) request.layer = spelling;
      auto committed = run(request);
      ASSERT_TRUE(committed) << committed.error().debug();
      const Hash32 head = branch_head(kLayerA, kLayerBranch);
      // The plain commit returns the repository's revision, so its result cannot be compared with
      // the layer's head.
      if (alone) {
        EXPECT_EQ(*committed, head);
      }
      EXPECT_EQ(file_text(kLayerA, head, "new.txt"), "layered");
      // The time is recorded under the normal form of the path, whichever spelling was configured.
      EXPECT_EQ(recorded_time("lay/a/new.txt"), disk_time);
      const auto layers = read_layers().layers;
      ASSERT_EQ(layers.size(), 1u);
      EXPECT_EQ(layers[0].current, head);
      EXPECT_EQ(layers[0].staged, Hash32{});
    }
  }
}

TEST(LayerWorkingPath, TheSourceFolderLiesAtTheTargetPath) {
  // The source folder is cut from the front of the path and the rest is put below the target: with
  // source "src/art", "src/art/d/x.png" leaves "d/x.png" and becomes "lay/a/d/x.png". Whole path
  // parts are compared, so "srcx/y" is not inside "src". Braces in a path must appear in the error
  // as they are, not be taken as a format field.
  struct Case {
    const char* source;
    const char* path;      // in the layer's repository
    const char* expected;  // in the working copy, or a text of the error
  } cases[] = {
      {"", "x.txt", "lay/a/x.txt"},
      {"", "d/x.txt", "lay/a/d/x.txt"},
      {"src", "src/x.txt", "lay/a/x.txt"},
      {"src", "src", "lay/a"},
      {"src/art", "src/art/d/x.png", "lay/a/d/x.png"},
      {"src", "other/x.txt", "lies outside the layer source path"},
      {"src", "srcx/y", "lies outside the layer source path"},
      {"src/art", "src/x.txt", "lies outside the layer source path"},
      {"src", "other/{}.txt", "Path other/{}.txt lies outside the layer source path src"},
      {"../up", "x.txt", "Invalid layer source path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.path);
    config::Layer l;
    l.target_path = "lay/a";
    l.source_path = c.source;
    auto placed = layer_working_path(l, path::vossel_path_value_from_str(c.path));
    // An expected text that begins with "lay/" is a path; anything else is part of an error
    // message.
    if (std::string(c.expected).starts_with("lay/")) {
      ASSERT_TRUE(placed) << placed.error().debug();
      EXPECT_EQ(path::path_ref_as_str(*placed), c.expected);
      continue;
    }
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().debug().find(c.expected), std::string::npos) << placed.error().debug();
  }
}

// A layer with a source path shows that folder of its repository at its
// target path: its commit reads the files from there and records their times
// at the working-copy paths; a staged change outside the folder is refused.
TEST_F(LayerCommitCases, TheSourceFolderIsReadFromTheTargetPath) {
  struct Case {
    const char* name;
    std::string source;
    std::string staged;  // the new file's path in the layer's repository
    const char* error;   // null: committed
  } cases[] = {
      {"no source path", "", "new.txt", nullptr},
      {"one level", "src", "src/new.txt", nullptr},
      {"nested", "src/art", "src/art/new.txt", nullptr},
      {"a staged path outside", "src", "other/new.txt", "lies outside the layer source path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_instance();
    first_revision();
    config::Layer l;
    l.target_path = "lay/a";
    l.source_path = c.source;
    l.repository = kLayerA;
    // The base holds its old file inside the source folder, so that folder already exists in the
    // tree when the staged file is added.
    l.current = build_state(kLayerA, {}, {{c.source.empty() ? "old.txt" : c.source + "/old.txt", File, "old"}}, kLayerBranch);
    // The staged content differs from what is written to disk below, so the committed text tells
    // which of the two was used.
    l.staged = build_state(kLayerA, l.current, {{c.staged, File | StagedAdd, "as staged"}});
    write_layers({l});
    fs::create_directories(work / "lay/a");
    vossel::testing::write_file(work / "lay/a/new.txt", "from disk");
    const std::uint64_t disk_time = age_file(work / "lay/a/new.txt");

    CommitRequest request;
    request.message = "layer";
    request.layer = "lay/a";
    auto committed = run(request);
    if (c.error) {
      ASSERT_FALSE(committed);
      EXPECT_NE(committed.error().debug().find(c.error), std::string::npos) << committed.error().debug();
      // The refusal comes from a path and not from a missing file, since lay/a/new.txt exists in
      // this case too. The configuration must be exactly as written.
      EXPECT_EQ(read_layers().layers[0], l) << "nothing is recorded";
      continue;
    }
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(file_text(kLayerA, *committed, c.staged), "from disk");
    EXPECT_EQ(recorded_time("lay/a/new.txt"), disk_time);
    EXPECT_EQ(read_layers().layers[0].current, *committed);
    // The walk starts at the source folder, so that folder's own node is checked separately for
    // staged bits that were left on.
    if (!c.source.empty()) {
      const auto folder = node_at(kLayerA, *committed, c.source);
      ASSERT_TRUE(folder);
      EXPECT_EQ(folder->flags & StagedBits, 0) << "the folders above the walk are committed too";
    }
  }
}

// Paths a commit marks again that lie in a layer are marked in the layer's
// own staged state, below its source folder, and recorded for the layer;
// the repository's own paths are marked beside them in the same call.
TEST_F(LayerCommitCases, PathsMarkedAgainInALayerGoToTheLayersStagedState) {
  for (const std::string source : {"", "src"}) {
    SCOPED_TRACE("source path \"" + source + "\"");
    reset_instance();
    const Hash32 first = first_revision();
    const std::string layer_file = source.empty() ? "old.txt" : source + "/old.txt";
    config::Layer l;
    l.target_path = "lay/a";
    l.source_path = source;
    l.repository = kLayerA;
    // The layer has a current revision but nothing staged, so a staged state can come only from
    // the call under test.
    l.current = build_state(kLayerA, {}, {{layer_file, File, "old"}}, kLayerBranch);
    write_layers({l});
    fs::create_directories(work / "lay/a");
    vossel::testing::write_file(work / "lay/a/old.txt", "edited in the layer");
    vossel::testing::write_file(work / "d/b.txt", "edited in the repository");

    auto marked = with_repository<CommitOutcome<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<void>> {
          DirtyRemark remark;
          remark.repository = repo.get();
          remark.operation = working_copy::FilesystemOperation::native(work.string());
          remark.revision = first;
          // One path lies below the layer's target and the other does not, so a single call has to
          // divide them between two repositories.
          remark.paths = {path::vossel_path_value_from_str("lay/a/old.txt"), path::vossel_path_value_from_str("d/b.txt")};
          co_return co_await remark_dirty_changes(remark);
        });
    ASSERT_TRUE(marked) << marked.error().display();

    const auto layers = read_layers().layers;
    ASSERT_EQ(layers.size(), 1u);
    // Marking a path is not a commit: the current revision stays and becomes the parent of the new
    // staged state.
    EXPECT_EQ(layers[0].current, l.current);
    ASSERT_NE(layers[0].staged, Hash32{}) << "the layer's mark is kept in a staged state";
    EXPECT_EQ(header_in(kLayerA, layers[0].staged).base_state, l.current);
    const auto in_layer = node_at(kLayerA, layers[0].staged, layer_file);
    ASSERT_TRUE(in_layer);
    // Masking with both groups of bits and comparing for equality rules out a staged bit beside
    // the dirty one.
    EXPECT_EQ(in_layer->flags & (DirtyBits | StagedBits), DirtyModify) << "marked as changed, not staged";

    const Records r = records();
    ASSERT_TRUE(r.staged) << "the repository's staged anchor is written too";
    const auto own = node_at(fixture::kIds.repository, *r.staged, "d/b.txt");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->flags & (DirtyBits | StagedBits), DirtyModify);
  }
}

// A merged file that the layer's own filter holds back keeps the content the
// merge gave it; one that only the repository's filter would hold back is
// read from the layer's folder.
TEST_F(LayerCommitCases, TheLayersOwnFilterDecidesForItsFiles) {
  // Both files are staged as merged with the text "merged" and lie on disk with the text "on
  // disk", so the committed text shows whether the file was read.
  struct Case {
    const char* file;
    const char* expected;
  } cases[] = {
      {"gen.dat", "merged"},     // ignored by the layer only
      {"cache.tmp", "on disk"},  // ignored by the repository only
  };
  first_revision();
  config::Layer l;
  l.target_path = "lay/a";
  l.source_path = "src";
  l.repository = kLayerA;
  l.current = build_state(kLayerA, {}, {{"src/old.txt", File, "old"}}, kLayerBranch);
  std::vector<test::TestNode> merged;
  fs::create_directories(work / "lay/a");
  for (const auto& c : cases) {
    merged.push_back({std::string("src/") + c.file, static_cast<std::uint16_t>(File | StagedMerge), "merged"});
    vossel::testing::write_file(work / "lay/a" / c.file, "on disk");
  }
  l.staged = build_state(kLayerA, l.current, merged);
  write_layers({l});
  // The two ignore files contradict each other on purpose. Were the repository's rules applied to
  // the layer, cache.tmp would keep "merged" and gen.dat would be read from disk, the reverse of
  // what is expected.
  vossel::testing::write_file(work / ".vosselignore", "*.tmp\n");
  vossel::testing::write_file(work / "lay/a/.vosselignore", "*.dat\n");

  CommitRequest request;
  request.message = "layer";
  request.layer = "lay/a";
  auto committed = run(request);
  ASSERT_TRUE(committed) << committed.error().display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(file_text(kLayerA, *committed, std::string("src/") + c.file), c.expected);
  }
}

TEST_F(LayerCommitCases, ALayerAtTheRootIsRefused) {
  first_revision();
  // An empty target path stands for the root of the working copy. The configuration and the
  // request use the same empty path, so the request does name a configured layer.
  BuiltLayer root = build_layer("", kLayerA, LayerStaging::NewFile);
  write_layers({root.layer});
  CommitRequest request;
  request.message = "root";
  request.layer = "";
  auto committed = run(request);
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().display().find("Invalid subpath"), std::string::npos) << committed.error().debug();
}

TEST_F(LayerCommitCases, TheTargetNodeOfALayer) {
  // A small repository tree with one folder, "lay", and one file. The target is looked up in this
  // tree, and no layer repository is needed.
  const Hash32 tree = build_state(fixture::kIds.repository, {}, {{"lay", 0, ""}, {"f.txt", File, "f"}});
  // A file is accepted as a target just like a folder. The root and names that are not in the tree
  // give the same error, while a path that climbs out of the root fails earlier, with an error of
  // its own.
  struct Case {
    std::string target;
    const char* expected;  // "node", or a text of the error
  } cases[] = {
      {"lay", "node"}, {"f.txt", "node"}, {"", "Invalid subpath"}, {"nope", "Invalid subpath"},
      {"lay/below", "Invalid subpath"}, {"../up", "Invalid layer target path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto outcome = with_repository<CommitOutcome<state::NodeId>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<state::NodeId>> {
          auto s = co_await state::open_state_header(*repo->access, tree);
          EXPECT_TRUE(s);
          config::Layer layer;
          layer.target_path = c.target;
          co_return co_await resolve_layer_target_path(layer, **s, *repo->access);
        });
    if (std::string(c.expected) == "node") {
      ASSERT_TRUE(outcome) << outcome.error().debug();
      const auto node = node_at(fixture::kIds.repository, tree, c.target);
      ASSERT_TRUE(node);
      EXPECT_NE(*outcome, state::ROOT_NODE);
      continue;
    }
    ASSERT_FALSE(outcome);
    // The expected text may be the error's own message or a context added on the way up, so both
    // places are searched.
    const bool found = outcome.error().display().find(c.expected) != std::string::npos ||
                       vossel::testing::has_context(outcome.error(), c.expected);
    EXPECT_TRUE(found) << outcome.error().debug();
  }
}

// Force matters in one situation only: when staged equals current it turns false into true. It
// cannot create a change where nothing is staged, and a staged revision that differs counts
// without it.
TEST(LayerStagedChanges, FollowsTheForceRule) {
  struct Case {
    std::uint8_t current, staged;
    bool force, expected;
  };
  const Case cases[] = {
      {1, 0, false, false}, {1, 0, true, false},  // nothing staged
      {1, 2, false, true},  {1, 2, true, true},   // staged differs
      {1, 1, false, false}, {1, 1, true, true},   // staged equals current
  };
  for (const auto& c : cases)
    EXPECT_EQ(layer_has_staged_changes(layer("l", kLayerA, c.current, c.staged), c.force), c.expected)
        << int(c.current) << " " << int(c.staged) << " " << c.force;
}

TEST_F(LayerCommitTest, SaveLayerConfigRecordsTheMatchingLayerOnly) {
  // `staged` has three meanings: no value leaves the layer's staged hash alone, a zero hash clears
  // it, and any other hash replaces it. The current hash becomes hash_of(7) whenever the save goes
  // through.
  struct Case {
    const char* name;
    bool empty_config;
    state::RepositoryId repo;
    std::string target;
    std::optional<Hash32> staged;
    bool dry_run;
    bool not_found;
  };
  const Case cases[] = {
      {"current only", false, kLayerA, "lay/a", std::nullopt, false, false},
      {"current and cleared staged", false, kLayerA, "lay/a", Hash32{}, false, false},
      {"new staged value", false, kLayerB, "lay/b", hash_of(9), false, false},
      {"repository id of another layer", false, kLayerB, "lay/a", std::nullopt, false, true},
      {"unknown target path", false, kLayerA, "lay/c", std::nullopt, false, true},
      {"empty configuration", true, kLayerA, "lay/a", std::nullopt, false, true},
      {"dry run writes nothing", false, kLayerA, "lay/a", Hash32{}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<config::Layer> before;
    if (!c.empty_config) before = {layer("lay/a", kLayerA, 1, 2), layer("lay/b", kLayerB, 3, 4)};
    write_layers(before);
    // The flag sits in the call context shared by the whole test, so it is set just for this call
    // and put back right after it.
    call.context->dry_run = c.dry_run;
    auto saved = with_repository<CommitOutcome<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<void>> {
          co_return co_await save_layer_config(*repo, c.repo, c.target, hash_of(7), c.staged);
        });
    call.context->dry_run = false;
    const auto after = read_layers().layers;
    if (c.not_found) {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().is<error_set::LayerNotFound>()) << saved.error().display();
      // A failed lookup may not change the other layers either, so the whole list is compared.
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().display();
    // A dry run reports success for a layer that exists, yet the file stays as it was.
    if (c.dry_run) {
      EXPECT_EQ(after, before);
      continue;
    }
    std::vector<config::Layer> expected = before;
    // Repository and target path must both match. kLayerB with "lay/a" matches one of them in each
    // layer and is therefore not found.
    for (auto& l : expected)
      if (l.repository == c.repo && l.target_path == c.target) {
        l.current = hash_of(7);
        if (c.staged) l.staged = *c.staged;
      }
    EXPECT_EQ(after, expected);
  }
}

// Another writer holding the configuration lock (a layer's staged revision
// being stored) finishes first, and its change survives the commit's save.
TEST_F(LayerCommitTest, TheConfigurationSaveWaitsForTheLockAndKeepsAnotherWritersChange) {
  write_layers({layer("lay/a", kLayerA, 1, 2), layer("lay/b", kLayerB, 3, 4)});
  const fs::path file = config::layer_toml_path(with_repository<fs::path>(
      [](repository::SharedRepository repo) -> asio::awaitable<fs::path> { co_return repo->engine_folder; }));
  // Taken before the other thread starts, so the save there is certain to meet a held lock.
  auto held = vossel::testing::run_await(config::lock_config_file(file));
  ASSERT_TRUE(held) << held.error().display();
  std::atomic<bool> done{false};
  // Written by the thread and read after the join, which orders the two; `done` is atomic because
  // it is read while the thread runs.
  std::optional<CommitOutcome<void>> saved;
  std::thread committer([&] {
    saved = with_repository<CommitOutcome<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<void>> {
          co_return co_await save_layer_config(*repo, kLayerA, "lay/a", hash_of(7), Hash32{});
        });
    done = true;
  });
  // No event tells that the save is waiting on the lock: give it time to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT is used from here to the join on purpose: an ASSERT would return with the thread still
  // joinable, and its destructor would end the process.
  EXPECT_FALSE(done.load());
  config::LayerConfig other;
  // The other writer changes the staged hash of lay/b from 4 to 9 and leaves lay/a as it was.
  other.layers = {layer("lay/a", kLayerA, 1, 2), layer("lay/b", kLayerB, 3, 9)};
  // This goes through while the lock is held here, so the plain save does not wait for the lock
  // itself; whoever calls it has to hold it.
  EXPECT_TRUE(vossel::testing::run_await(config::save_layer_config(file, other, {})));
  // Must come before the join, because the thread cannot end until it gets the lock.
  held->release();
  committer.join();
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().display() : "no outcome");
  // lay/a shows the commit's 7 and cleared staged hash, and lay/b the other writer's 9. This works
  // only if the save loads the file after it has the lock; an earlier copy would write the 4 back.
  EXPECT_EQ(read_layers().layers,
            (std::vector<config::Layer>{layer("lay/a", kLayerA, 7, 0), layer("lay/b", kLayerB, 3, 9)}));
}

}  // namespace
}  // namespace vossel::commit
