#include "vossel/state/swfs_mount.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "edit_fixture.hpp"
#include "state_test_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::run_on_pool;

class SwfsMountTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  int updates = 0;
  SwfsMountSteps steps{
      [] { return StateResult<std::shared_ptr<void>>(std::make_shared<int>(1)); },
      [](std::shared_ptr<void> immutable) { return StateResult<std::shared_ptr<void>>(std::move(immutable)); },
      [](const std::filesystem::path&) { return std::shared_ptr<void>(std::make_shared<int>(2)); },
      [this](const SwfsPremountResources&) -> asio::awaitable<StateResult<void>> {
        ++updates;
        co_return StateResult<void>{};
      }};

  SwfsMountRequest request() {
    SwfsMountRequest r;
    r.vfs = config::VfsConfig{config::VfsType::Swfs, std::nullopt, {}};
    r.global_data = dir.path();
    r.instance_id[0] = 0xAB;
    r.mount_name = "work";
    r.mount_path = "\\\\?\\C:\\mount";
    r.text_settings[0] = "first";
    r.text_settings[1] = "";
    return r;
  }
  StateResult<SwfsPremountResources> gather(const SwfsMountRequest& r) {
    return run_on_pool(gather_swfs_premount_resources(r, steps));
  }
};

TEST_F(SwfsMountTest, GatheringFillsEveryResourceAndRunsTheUpdateLast) {
  auto gathered = gather(request());
  ASSERT_TRUE(gathered) << gathered.error().debug();
  const auto instance = dir / "external" / ("ab" + std::string(30, '0'));
  EXPECT_EQ(gathered->write_directory, instance / "write");
  EXPECT_EQ(gathered->engine_folder, instance / ".vossel");
  struct stat info{};
  ASSERT_EQ(::stat(gathered->write_directory.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0777u & ~mask);
  EXPECT_EQ(std::string(gathered->write_path.data()), (instance / "write").string());
  EXPECT_EQ(std::string(gathered->mount_path.data()), "C:\\mount");
  EXPECT_EQ(std::string(gathered->mount_name.data()), "work");
  ASSERT_TRUE(gathered->text_settings[0]);
  EXPECT_FALSE(gathered->text_settings[1]);
  EXPECT_EQ(updates, 1);
  // The write folder exists already: it keeps its own mode.
  ASSERT_EQ(::chmod(gathered->write_directory.c_str(), 0700), 0);
  EXPECT_TRUE(gather(request()));
  ASSERT_EQ(::stat(gathered->write_directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SwfsMountTest, RefusalsCarryTheirTexts) {
  struct Case {
    const char* text;
    std::function<void(SwfsMountRequest&)> change;
  } cases[] = {
      {"Attempting to mount a non-SWFS instance", [](SwfsMountRequest& r) { r.vfs->vfs_type = config::VfsType::Fuse; }},
      {"Attempting to mount a non-SWFS instance", [](SwfsMountRequest& r) { r.vfs.reset(); }},
      {"Missing global data directory", [](SwfsMountRequest& r) { r.global_data.reset(); }},
      {"Unable to stringify mount path", [](SwfsMountRequest& r) { r.mount_path = "bad\xff"; }},
      {"Nul terminating mount name", [](SwfsMountRequest& r) { r.mount_name = std::string("a\0b", 3); }},
      {"Unable to strip prefix off mount path", [](SwfsMountRequest& r) { r.mount_path = "\\\\?\\"; }},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    auto refused = gather(r);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_NE(refused.error().debug().find(c.text), std::string::npos) << refused.error().debug();
  }
  EXPECT_EQ(updates, 0);
}

TEST_F(SwfsMountTest, StoreMountPathAndStateFailuresStayWholeBelowTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(SwfsMountRequest&, SwfsMountSteps&)> change;
    std::string display;
  } cases[] = {
      {"immutable store",
       [](SwfsMountRequest&, SwfsMountSteps& s) {
         s.open_immutable_store = [] {
           return StateResult<std::shared_ptr<void>>(std::unexpected(StateErrorSet::make(error_set::NotSupported{"x"})));
         };
       },
       "Creating immutable store: Operation not supported: x"},
      {"mount path", [](SwfsMountRequest& r, SwfsMountSteps&) { r.mount_path = std::string("C:\\a\0b", 6); },
       "Nul terminating mount path: Turning mount path into a CString: nul byte in mount path"},
      {"state update",
       [](SwfsMountRequest&, SwfsMountSteps& s) {
         s.update_state = [](const SwfsPremountResources&) -> asio::awaitable<StateResult<void>> {
           co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
         };
       },
       "Updating state before mounting: Node not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    const SwfsMountSteps kept = steps;
    c.change(r, steps);
    auto failed = gather(r);
    steps = kept;
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<error_set::Internal>()) << failed.error().kind_name();
    EXPECT_EQ(failed.error().display(), c.display);
    EXPECT_EQ(failed.error().trace().locations.size(), 1u);
  }
}

TEST_F(SwfsMountTest, ANonSwfsInstanceCreatesNothing) {
  auto r = request();
  r.vfs->vfs_type = config::VfsType::None;
  EXPECT_FALSE(gather(r));
  EXPECT_FALSE(std::filesystem::exists(dir / "external"));
}

TEST_F(SwfsMountTest, AWriteDirectoryPathWithANulByteCreatesNothing) {
  auto r = request();
  r.global_data = dir.path() / std::string("data\0more", 9);
  auto refused = gather(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().trace().locations.back().context, "Creating write directory for SWFS mount")
      << refused.error().debug();
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "mkdir stops at the NUL byte";
  EXPECT_EQ(updates, 0);
}

TEST(SwfsMountWait, OnThisPlatformTheWaitFailsAndLeavesNoEntry) {
  working_copy::MountManager manager;
  const std::array<std::uint8_t, 16> id{1};
  auto failed = register_and_await_mount(manager, "/m", std::make_shared<working_copy::SwfsFileSystem>(1), id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), std::string("Failed waiting for mount to be ready: ") + std::string(kSwfsUnavailable));
  EXPECT_FALSE(manager.find_mount_entry("/m"));
  EXPECT_FALSE(manager.has_file_system(1));

  ASSERT_TRUE(manager.insert_mount("/m", working_copy::MountEntry{std::make_shared<working_copy::SwfsFileSystem>(2), id}));
  auto twice = register_and_await_mount(manager, "/m", std::make_shared<working_copy::SwfsFileSystem>(3), id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Mount double created for path /m");
  EXPECT_EQ(manager.find_mount_entry("/m").value()->file_system->id(), 2u);
}

class MountSwfsInstance : public SwfsMountTest {
 protected:
  StateResult<void> mount(working_copy::MountManager& manager, const SwfsMountRequest& r) {
    return run_on_pool(mount_swfs_instance(manager, (dir / "inst").string(), r, steps));
  }
  std::string mount_path() const { return (std::filesystem::canonical(dir.path()) / "inst").string(); }
};

TEST_F(MountSwfsInstance, FailsAtThePlatformCallAndKeepsTheWriteDirectory) {
  working_copy::MountManager manager;
  const auto write = dir / "external" / "ab000000000000000000000000000000" / "write";
  auto failed = mount(manager, request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Failed to mount: SWFS is only available on x86-64 Windows");
  EXPECT_EQ(updates, 1) << "every step before the platform call ran";
  EXPECT_TRUE(std::filesystem::is_directory(write));
  EXPECT_EQ(manager.mount_count(), 0u);
  EXPECT_FALSE(manager.mount_lock().is_locked());

  // A failure inside gathering keeps it too, beside whatever the folder holds.
  std::filesystem::remove_all(dir / "external");
  steps.update_state = [](const SwfsPremountResources& gathered) -> asio::awaitable<StateResult<void>> {
    vossel::testing::write_file(gathered.write_directory.parent_path() / "other", "kept");
    co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
  };
  auto gathering = mount(manager, request());
  ASSERT_FALSE(gathering);
  EXPECT_EQ(*gathering.error().trace().locations.back().context, "Failed gathering premount resources");
  EXPECT_NE(gathering.error().debug().find("Updating state before mounting"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(write));
  EXPECT_EQ(vossel::testing::read_file(write.parent_path() / "other"), "kept");
  EXPECT_FALSE(manager.mount_lock().is_locked());
}

TEST_F(MountSwfsInstance, RefusalsBeforeAnythingIsCreated) {
  working_copy::MountManager manager;
  const std::array<std::uint8_t, 16> id{};
  ASSERT_TRUE(manager.insert_mount(mount_path(), working_copy::MountEntry{std::make_shared<working_copy::SwfsFileSystem>(1), id}));
  auto twice = mount(manager, request());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Mount already exists for path " + mount_path());
  manager.remove_mount(mount_path());

  auto none = request();
  none.vfs.reset();
  EXPECT_EQ(mount(manager, none).error().display(), "SWFS cannot mount a none instance");
  auto fuse = request();
  fuse.vfs->vfs_type = config::VfsType::Fuse;
  EXPECT_EQ(mount(manager, fuse).error().display(), "SWFS cannot mount a fuse instance");
  EXPECT_FALSE(std::filesystem::exists(dir / "external"));

  for (int i = 0; i < 7; ++i)
    manager.insert_mount("/other/" + std::to_string(i), working_copy::MountEntry{nullptr, id});
  EXPECT_EQ(mount(manager, request()).error().display(), "Failed to mount: SWFS is only available on x86-64 Windows")
      << "seven mounts leave room for an eighth";
  manager.insert_mount("/other/7", working_copy::MountEntry{nullptr, id});
  std::filesystem::remove_all(dir / "external");
  auto full = mount(manager, request());
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<error_set::NotSupported>()) << "callers tell the limit apart by its code";
  EXPECT_EQ(full.error().display(),
            "Operation not supported: mounting another SWFS instance: this service already mounts 8, the most SWFS "
            "supports at once");
  EXPECT_EQ(updates, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "external"));

  auto no_component = run_on_pool(mount_swfs_instance(manager, "/", request(), steps));
  ASSERT_FALSE(no_component);
  EXPECT_EQ(no_component.error().display(), "invalid path: /");
  EXPECT_EQ(*no_component.error().trace().locations.back().context, "Failed to make mount path");
}

class SwfsStateLookup : public test::EditFixture {
 protected:
  std::expected<std::optional<std::pair<NodeId, Node>>, error_set::FilesystemProviderError> lookup(std::string path) {
    return run(find_node_for_path_in_state(state, access, std::move(path)));
  }
};

TEST_F(SwfsStateLookup, GivesTheNodeWithItsRecordAndNoneForTheRootOrAMissingPath) {
  const NodeId folder = add(ROOT_NODE, "d", false);
  const NodeId file = add(folder, "f.txt", true, 0, identity(7));
  auto found = lookup("d/f.txt");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, file);
  EXPECT_EQ((*found)->second.address, identity(7));
  for (const char* none : {"", "d/missing", "d/f.txt/below"}) {
    auto nothing = lookup(none);
    ASSERT_TRUE(nothing) << none << ": " << nothing.error().display();
    EXPECT_FALSE(*nothing) << none;
  }
}

TEST_F(SwfsStateLookup, AWalkThatCannotGoOnCarriesItsContext) {
  add(ROOT_NODE, "lib", false, node_flags::Link, identity(3));
  auto failed = lookup("lib/inside");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("finding the node a path names: ", 0), 0u) << failed.error().display();
}

}  // namespace
}  // namespace vossel::state
