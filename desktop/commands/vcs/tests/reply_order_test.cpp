#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// The reply text keeps the members in the order the record is built in,
// also when the record comes back through an operation's body.
TEST_F(VcsCommandTest, RepliesKeepTheMemberOrderOfTheirRecords) {
  write_file(clones.mine / "README.md", "changed\n");
  auto saved = h.call("stash_save", git_args({{"message", "first"}}));
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.sent.dump(), R"({"type":"saved","index":0,"message":"first"})");

  clones.commit(clones.mine, {{"a.txt", "a\n"}}, "Fix lights");
  auto info = h.call("get_commit_info", git_args({{"rev", "HEAD"}}));
  ASSERT_TRUE(info.ok) << info.value.dump();
  nlohmann::ordered_json expected;
  for (const char* key : {"sha", "author", "date", "message", "branch"}) expected[key] = info.value[key];
  EXPECT_EQ(info.sent.dump(), expected.dump());
}

}  // namespace
}  // namespace tw2::commands::vcs::test
