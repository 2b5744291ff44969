// The read-only twins of status and file write: which calls take them, and
// that they run to their end while a write call of the same repository holds
// its write token, where the write forms wait for the token.

#include <future>

#include "client_fixture.hpp"
#include "vossel/repository/write_token.hpp"

namespace vossel::client::test {
namespace {

struct ReadOnlyTwins : ClientFixture {
  fs::path work = dir / "work";
  std::string first;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(create_repository(work));
    vossel::testing::write_file(work / "a.txt", "first");
    first = hex_of(commit_everything(work, "first"));
  }

  file::VosselFileWriteArgs version_to(const fs::path& output) const {
    return file::VosselFileWriteArgs{"", (work / "a.txt").string(), first, output.string()};
  }
};

// A call started now whose answer is read later.
struct Pending {
  EventLog log;
  std::optional<VosselCall> call;
};

TEST_F(ReadOnlyTwins, ReadingCallsEndWhileAWriterHoldsTheToken) {
  // The token as a running write call holds it.
  vossel::repository::SharedWriteToken writer = vossel::repository::try_acquire_repository_write_token(work);
  ASSERT_TRUE(writer) << "the write token of a quiet repository is free";

  // The write forms, started first, wait behind the writer.
  Pending scanning, into_work;
  scanning.call = repository::status(local_globals(work), {.scan = 1}, scanning.log.callback());
  into_work.call = file::write(local_globals(work), version_to(work / "copy.txt"), into_work.log.callback());

  struct Case {
    const char* name;
    std::function<VosselCall(VosselEventCallback)> start;
  };
  const std::vector<Case> readers = {
      {"plain status", [&](auto cb) { return repository::status(local_globals(work), {}, cb); }},
      {"status of the staged state with counts",
       [&](auto cb) {
         return repository::status(local_globals(work), {.staged = 1, .sync_point = 1, .revision_only = 1, .count = 1},
                                   cb);
       }},
      {"file write outside the working copy",
       [&](auto cb) { return file::write(local_globals(work), version_to(dir / "outside.txt"), cb); }},
  };
  for (const Case& reader : readers) {
    EventLog log;
    VosselCall call = reader.start(log.callback());
    const bool ended = call.wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(ended) << reader.name << " waited for the write token";
    if (!ended) {
      // Let the stuck call through so the test ends.
      writer.reset();
      call.wait();
      break;
    }
    EXPECT_EQ(call.wait(), 0) << reader.name;
  }
  EXPECT_EQ(vossel::testing::read_file(dir / "outside.txt"), "first");

  if (writer) {
    EXPECT_FALSE(scanning.call->wait_for(std::chrono::milliseconds(0))) << "a scanning status ran beside the writer";
    EXPECT_FALSE(into_work.call->wait_for(std::chrono::milliseconds(0))) << "a write into the working copy ran beside it";
    EXPECT_FALSE(fs::exists(work / "copy.txt"));
  }
  writer.reset();
  EXPECT_EQ(scanning.call->wait(), 0);
  EXPECT_EQ(into_work.call->wait(), 0);
  EXPECT_EQ(vossel::testing::read_file(work / "copy.txt"), "first");
}

// "." and the empty destination name the working copy itself: the write
// call, which a writer holds up. A relative destination is taken below the
// call's working directory, and inside the working copy it is the write call
// too.
TEST_F(ReadOnlyTwins, DestinationsInsideTheWorkingCopyTakeTheWriteCall) {
  vossel::repository::SharedWriteToken writer = vossel::repository::try_acquire_repository_write_token(work);
  ASSERT_TRUE(writer);
  VosselGlobals from_dir = local_globals(work);
  from_dir.working_directory = dir.path().string();
  std::vector<Pending> inside(3);
  inside[0].call = file::write(local_globals(work), version_to(""), inside[0].log.callback());
  inside[1].call = file::write(local_globals(work), version_to("."), inside[1].log.callback());
  inside[2].call = file::write(from_dir, version_to("work/relative.txt"), inside[2].log.callback());
  // A reader that ends shows the calls above had their chance to run.
  EventLog log;
  VosselCall outside = file::write(from_dir, version_to("relative-outside.txt"), log.callback());
  ASSERT_TRUE(outside.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(outside.wait(), 0);
  EXPECT_EQ(vossel::testing::read_file(dir / "relative-outside.txt"), "first");
  for (std::size_t i = 0; i < inside.size(); ++i)
    EXPECT_FALSE(inside[i].call->wait_for(std::chrono::milliseconds(0))) << "destination " << i << " ran beside the writer";
  writer.reset();
  for (auto& call : inside) (void)call.call->wait();
  EXPECT_EQ(inside[2].call->wait(), 0);
  EXPECT_EQ(vossel::testing::read_file(work / "relative.txt"), "first");
}

}  // namespace
}  // namespace vossel::client::test
