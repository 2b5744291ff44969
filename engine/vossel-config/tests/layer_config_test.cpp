/*
 * Checks how the layer list in layer.toml is located, loaded and saved, including both ways to ask
 * for a dry run and the context attached to failures. Each test that touches files works in its
 * own TempDir, and run_await yields the result of a call before the files are inspected.
 */
#include "vossel/config/layer_config.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "vossel/path/reserved_names.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::config::test {
namespace {

using testing::read_file;
using testing::run_await;
using testing::TempDir;
using testing::write_file;

// Serves as both the input and the expected value of the round trip. The three filled fields get
// different bytes, so swapping two of them on the way through the file would make the loaded value
// differ.
LayerConfig one_layer() {
  Layer layer;
  layer.target_path = "art/shared";
  layer.source_path = "textures";
  layer.repository.fill(0xab);
  layer.current.fill(0x01);
  layer.staged.fill(0x02);
  LayerConfig config;
  config.layers.push_back(layer);
  return config;
}

TEST(LayerConfigFile, MissingFileIsAnEmptyList) {
  TempDir dir;
  EXPECT_EQ(layer_toml_path(dir.path()), dir / "layer.toml");
  auto loaded = run_await(load_layer_config(layer_toml_path(dir.path())));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->layers.empty());
}

// An empty engine folder would name "layer.toml" of the current directory.
TEST(LayerConfigFile, NoEngineFolderIsRefusedBeforeAnyFileIsRead) {
  auto path = checked_layer_toml_path({});
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().is<error_set::Internal>());
  EXPECT_NE(path.error().display().find(path::kNoEngineFolderText), std::string::npos) << path.error().display();
  // The loader that takes the folder must fail for the same reason as the path check, with its own
  // load context added.
  auto loaded = run_await(load_engine_layer_config({}));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().display().find(path::kNoEngineFolderText), std::string::npos);
  EXPECT_EQ(contexts(loaded.error()), std::vector<std::string>{"Failed to load configuration"});
  TempDir dir;
  EXPECT_EQ(checked_layer_toml_path(dir.path()), dir / "layer.toml");
}

TEST(LayerConfigFile, SaveRoundTripsAndADryRunWritesNothing) {
  TempDir dir;
  const fs::path path = layer_toml_path(dir.path());
  ASSERT_TRUE(run_await(save_layer_config(path, one_layer(), CallSettings{})).has_value());
  auto loaded = run_await(load_layer_config(path));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, one_layer());

  // The dry run saves a list without layers over a file that has one, so a write would show as
  // changed bytes.
  const std::string before = read_file(path);
  ASSERT_TRUE(run_await(save_layer_config(path, LayerConfig{}, CallSettings{true, std::nullopt})).has_value());
  EXPECT_EQ(read_file(path), before);
}

TEST(LayerConfigFile, ADryRunOfTheCallContextWritesNothing) {
  TempDir dir;
  const fs::path path = layer_toml_path(dir.path());
  ASSERT_TRUE(run_await(save_layer_config(path, one_layer(), CallSettings{})).has_value());
  const std::string before = read_file(path);
  auto context = std::make_shared<storage::ExecutionContext>();
  context->dry_run = true;
  // The settings passed below ask for no dry run, so only this scope can prevent the write. It
  // opens after the first save, which has to reach the disk.
  storage::ExecutionContextScope scope(context);
  ASSERT_TRUE(run_await(save_layer_config(path, LayerConfig{}, CallSettings{})).has_value());
  EXPECT_EQ(read_file(path), before);
}

TEST(LayerConfigFile, FailuresCarryTheirContext) {
  TempDir dir;
  const fs::path path = layer_toml_path(dir.path());
  // A file without the `layers` key is an error, unlike a missing file, which loads as an empty
  // list.
  write_file(path, "# no layers key\n");
  write_file(dir / "layer.toml.tmp", "layers = []\n");  // left by a save interrupted before its rename
  auto loaded = run_await(load_layer_config(path));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(contexts(loaded.error()), std::vector<std::string>{"Failed to load configuration"});
  // The message has to name the missing key and also end with the path of the leftover temporary
  // file, so that a user can find the copy.
  const std::string text = raised_text(loaded.error());
  EXPECT_NE(text.find("layers"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", an interrupted save left " + (dir / "layer.toml.tmp").string() +
                             " which may hold a recoverable copy"))
      << text;

  // Saving does not create the parent folder, so a missing one makes it fail.
  auto saved = run_await(save_layer_config(dir / "missing" / "layer.toml", one_layer(), CallSettings{}));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(contexts(saved.error()), std::vector<std::string>{"Failed to save configuration"});
}

}  // namespace
}  // namespace vossel::config::test
