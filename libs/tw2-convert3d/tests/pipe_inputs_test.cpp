#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vossel/testing/temp_dir.hpp>

#include <chrono>
#include <future>

#include "tw2/convert3d/convert.hpp"
#include "tw2/convert3d/gltf_repack.hpp"
#include "tw2/convert3d/probes.hpp"

namespace tw2::convert3d {
namespace {

namespace fs = std::filesystem;

// Runs `call` on another thread. One stuck opening `pipe` is let go by a
// peer that opens both its ends and leaves, as often as it opens it again,
// so the test fails instead of hanging.
template <class Call>
auto without_waiting_on(const fs::path& pipe, Call call) {
  auto pending = std::async(std::launch::async, std::move(call));
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on " << pipe;
    do {
      const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    } while (pending.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
  }
  return pending.get();
}

// A project folder can hold a named pipe named like a model; converting or
// probing it answers with an error at once instead of holding a slot.
TEST(PipeInputs, APipeNamedLikeAModelIsRefusedWithoutWaiting) {
  vossel::testing::TempDir dir;
  for (const char* name : {"x.stl", "x.ply", "x.las", "x.glb", "x.gltf", "x.obj"}) {
    SCOPED_TRACE(name);
    const fs::path pipe = dir.path() / name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto converted = without_waiting_on(pipe, [&] {
      return convert_to_gltf(pipe, dir.path() / "out.glb", ConvertOptions{}, nullptr);
    });
    EXPECT_FALSE(converted.has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "out.glb"));
  }
  const fs::path stl = dir.path() / "x.stl";
  auto read = without_waiting_on(stl, [&] { return read_whole_file(stl); });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ConvertError::Kind::Io);
  EXPECT_EQ(read.error().detail, std::make_error_code(std::errc::invalid_argument).message());
  const fs::path las = dir.path() / "x.las";
  EXPECT_FALSE(without_waiting_on(las, [&] { return probe_point_count(las); }).has_value());
  EXPECT_FALSE(without_waiting_on(stl, [&] { return probe_model_stats(stl); }).has_value());
}

}  // namespace
}  // namespace tw2::convert3d
