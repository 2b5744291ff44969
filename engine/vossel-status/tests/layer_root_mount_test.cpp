#include "vossel/status/repository_status.hpp"

#include "status_fixture.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::status {
namespace layer_root_mount_test {

namespace fs = std::filesystem;
using repository::SharedRepository;

// A layer whose whole tree (one recorded file, "base.txt") is mounted at
// "lay" of a committed working copy.
struct LayerRootMount : test::CommittedWorkingCopy {
  void SetUp() override {
    commit_files({{"keep.txt", "keep"}, {"dir/one", "1"}});
    const state::RepositoryId layer_id{0x2B, 0x0C};
    const bool made = call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
      auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
      state::StateHeader header;
      header.revision_number = 1;
      auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
      state::Node file;
      file.flags = state::node_flags::File;
      file.size = 4;
      file.name_hash = state::hash_node_name("base.txt");
      if (!co_await state::attach_child_node(*st, *access, state::ROOT_NODE, file, "base.txt")) co_return false;
      st->mark_dirty();
      auto stored = co_await state::store_state(*st, *access);
      if (!stored) co_return false;
      config::LayerConfig layers;
      config::Layer layer;
      layer.target_path = "lay";
      layer.repository = layer_id;
      layer.current = *stored;
      layers.layers.push_back(layer);
      co_return (co_await config::save_layer_config(repo->engine_folder / "layer.toml", std::move(layers),
                                                    config::CallSettings{}))
          .has_value();
    });
    ASSERT_TRUE(made);
  }
  std::vector<std::string> reported(std::optional<std::vector<std::string>> paths) {
    VosselRepositoryStatusArgs args;
    args.staged = true;
    args.check_dirty = true;
    args.scan = true;
    args.paths = std::move(paths);
    auto outcome = call.run(status(work, std::move(args)));
    EXPECT_TRUE(outcome.ok()) << outcome.message.value_or("");
    std::vector<std::string> out;
    for (const auto& e : test::path_events(call.events()))
      out.push_back(e.path + " kind " + std::to_string(e.kind) + " size " + std::to_string(e.size) +
                    (e.staged ? " staged" : ""));
    return out;
  }
};

// The files below the mount of a layer's root are compared with the
// layer's staged state: a file staged into the layer is reported as staged
// (once), a new one beside it as new, the layer's file missing on disk as
// deleted, and nothing of the layer appears as new to the repository; the
// repository's own changes are still reported.
TEST_F(LayerRootMount, ItsFilesAreComparedWithTheLayersStagedState) {
  fs::create_directories(work / "lay" / "p");
  vossel::testing::write_file(work / "lay" / "p" / "one", "1");
  {
    auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{(work / "lay" / "p" / "one").string()}, 1, 0}));
    ASSERT_EQ(staged.code, 0) << std::string(staged.message.ptr ? staged.message.ptr : "", staged.message.len);
    error_set::free_error_record(staged);
  }
  vossel::testing::write_file(work / "lay" / "p" / "two", "22");
  vossel::testing::write_file(work / "keep.txt", "changed");
  (void)call.events();

  struct Case {
    std::optional<std::vector<std::string>> asked;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {std::nullopt,
       {"keep.txt kind 0 size 7", "lay/base.txt kind 2 size 0", "lay/p kind 1 size 0 staged",
        "lay/p/one kind 1 size 1 staged", "lay/p/two kind 1 size 2"}},
      {std::vector<std::string>{"lay"},
       {"lay/base.txt kind 2 size 0", "lay/p kind 1 size 0 staged", "lay/p/one kind 1 size 1 staged",
        "lay/p/two kind 1 size 2"}},
      {std::vector<std::string>{"lay/p"}, {"lay/p/one kind 1 size 1 staged", "lay/p/two kind 1 size 2"}},
  };
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::layer");
  for (const Case& c : cases) EXPECT_EQ(reported(c.asked), c.reported) << (c.asked ? c.asked->front() : "everything");
  EXPECT_EQ(log.count("Skipping layer mount"), 0u) << "a mount of the layer's root is not skipped as not found";
}

// What the layer records and the working copy lacks is reported deleted at
// its place below the mount: the file alone, or the mount's folder once
// when the whole folder is gone.
TEST_F(LayerRootMount, WhatTheLayerRecordsAndTheDiskLacksIsReportedDeleted) {
  fs::create_directories(work / "lay");
  EXPECT_EQ(reported(std::nullopt), (std::vector<std::string>{"lay/base.txt kind 2 size 0"}));
  fs::remove_all(work / "lay");
  EXPECT_EQ(reported(std::nullopt), (std::vector<std::string>{"lay kind 2 size 0"}));
}

}  // namespace layer_root_mount_test
}  // namespace vossel::status
