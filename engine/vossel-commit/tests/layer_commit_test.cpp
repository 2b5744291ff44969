#include "vossel/commit/layer_commit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commit_fixture.hpp"
#include "vossel/config/layer_config.hpp"

namespace vossel::commit {
namespace {

using fixture::Hash32;

Hash32 hash_of(std::uint8_t byte) {
  Hash32 h{};
  h.fill(byte);
  return h;
}

const state::RepositoryId kLayerA{0xA1};
const state::RepositoryId kLayerB{0xB2};

class LayerCommitTest : public fixture::CommitFixture {
 protected:

  void write_layers(std::vector<config::Layer> layers) {
    config::LayerConfig cfg;
    cfg.layers = std::move(layers);
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await config::save_layer_config(config::layer_toml_path(repo->engine_folder), cfg, {})).has_value();
    }));
  }

  config::LayerConfig read_layers() {
    return with_repository<config::LayerConfig>(
        [](repository::SharedRepository repo) -> asio::awaitable<config::LayerConfig> {
          auto loaded = co_await config::load_layer_config(config::layer_toml_path(repo->engine_folder));
          EXPECT_TRUE(loaded);
          co_return loaded ? *loaded : config::LayerConfig{};
        });
  }
};

config::Layer layer(std::string target, const state::RepositoryId& repo, std::uint8_t current, std::uint8_t staged) {
  config::Layer out;
  out.target_path = std::move(target);
  out.source_path = "src";
  out.repository = repo;
  out.current = hash_of(current);
  out.staged = staged ? hash_of(staged) : Hash32{};
  return out;
}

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
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().display();
    if (c.dry_run) {
      EXPECT_EQ(after, before);
      continue;
    }
    std::vector<config::Layer> expected = before;
    for (auto& l : expected)
      if (l.repository == c.repo && l.target_path == c.target) {
        l.current = hash_of(7);
        if (c.staged) l.staged = *c.staged;
      }
    EXPECT_EQ(after, expected);
  }
}

}  // namespace
}  // namespace vossel::commit
