#include "vossel/repository/repository_name.hpp"

#include <gtest/gtest.h>

#include "call_context.hpp"

namespace vossel::repository {
namespace {

TEST(RepositoryNames, TheFolderNameAsATable) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"projects/demo", "demo"}, {"/srv/assets/", "assets"}, {"/srv/assets/.", "assets"}, {"/", std::nullopt},
      {"/srv/..", std::nullopt}, {std::string("/srv/\xff\xfe"), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(repository_name_from_path(c.path, std::filesystem::path("/work")), c.name) << c.path;
}

TEST(RepositoryNotices, AnEmptyTextHasNoBufferAndTheValueItsDisplay) {
  state::test::CallContext call;
  call.run([]() -> asio::awaitable<void> {
    emit_repository_notice_event(state::RepositoryId{1, 2}, "", "/work/demo");
    emit_repository_notice_event(state::RepositoryId{3}, "demo", "");
    co_return;
  }());
  const auto events = call.events();
  ASSERT_EQ(events.size(), 2u);
  const auto* first = events[0].payload_as<RepositoryNoticeEvent>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(events[0].kind, kRepositoryNoticeEvent);
  EXPECT_EQ(first->repository, (state::RepositoryId{1, 2}));
  EXPECT_EQ(first->name.data(), nullptr);
  EXPECT_EQ(first->name.length(), 0u);
  EXPECT_EQ(first->path.view(), "/work/demo");
  const auto* second = events[1].payload_as<RepositoryNoticeEvent>();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->name.data(), "demo");
  EXPECT_EQ(second->name.length(), 4u);
}

}  // namespace
}  // namespace vossel::repository
