// The back end's reads that take no write token: its plain status and the
// whole-file head read (a copy into a temporary file) end while a write call
// of the same repository holds the token.

#include <gtest/gtest.h>

#include <future>

#include "read_fixture.hpp"
#include "tw2/vossel/read_file_head.hpp"
#include "tw2/vossel/read_status.hpp"
#include "vossel/repository/write_token.hpp"

namespace tw2::vossel::test {
namespace {

using ReadBesideWriter = EngineRepoFixture;

TEST_F(ReadBesideWriter, StatusAndFileHeadEndWhileAWriterHoldsTheToken) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "small.txt", "small");
  commit_all(work, "files");
  const BackendReadContext ctx = context_for(work);

  // The token as a running sync or commit holds it.
  ::vossel::repository::SharedWriteToken writer = ::vossel::repository::try_acquire_repository_write_token(work);
  ASSERT_TRUE(writer);
  auto status = std::async(std::launch::async, [&] { return backend_status(ctx, false); });
  auto head = std::async(std::launch::async, [&] {
    return read_file_head_at_revision(ctx, "HEAD", "small.txt", kWholeFileLimit, kFileHeadLength);
  });
  const bool status_ended = status.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool head_ended = head.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(status_ended) << "the status waited for the write token";
  EXPECT_TRUE(head_ended) << "the file head read waited for the write token";
  // Let a waiting call through so that the test ends either way.
  writer.reset();
  const auto reported = status.get();
  ASSERT_TRUE(reported) << reported.error().display();
  const auto bytes = head.get();
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, "small");
}

}  // namespace
}  // namespace tw2::vossel::test
