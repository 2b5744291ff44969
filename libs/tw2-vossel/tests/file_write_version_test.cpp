// Committed content by the hash a dump entry (and so the loaded tree) holds:
// the engine reads back only full addresses, which the revision's dump of
// the path gives.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "read_fixture.hpp"
#include "tw2/vossel/file_write_address.hpp"
#include "tw2/vossel/read_revision.hpp"

namespace tw2::vossel::test {
namespace {

using FileWriteVersion = EngineRepoFixture;

// Looks up the path in the revision's dump and returns the address stored there. A failed dump, a
// missing entry or an entry without an address is reported and gives an empty string, because a
// function with a return value cannot use ASSERT.
std::string version_hash_at(const BackendReadContext& context, const std::string& revision, const std::string& path) {
  auto entries = backend_dump_at_rev(context, revision);
  EXPECT_TRUE(entries) << entries.error().display();
  if (!entries) return {};
  auto entry = find_dump_entry(*entries, path);
  EXPECT_TRUE(entry && entry->address()) << path;
  return entry && entry->address() ? *entry->address() : std::string();
}

// Two revisions give art/a.txt two hashes, and b.txt exists only in the second. That is enough to
// pair a hash with a revision or path it does not belong to.
TEST_F(FileWriteVersion, TheHashOfAVersionReadsItBackAtARevisionThatHoldsIt) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "art" / "a.txt", "first");
  const std::string first = commit_all(work, "first");
  write_file(work / "art" / "a.txt", "second, longer");
  write_file(work / "b.txt", "bee");
  const std::string second = commit_all(work, "second");
  const BackendReadContext ctx = context_for(work);
  const std::string first_a = version_hash_at(ctx, first, "art/a.txt");
  const std::string second_a = version_hash_at(ctx, second, "art/a.txt");
  // A 32-byte hash written as hex has 64 characters, so any longer value would carry more than the
  // hash.
  ASSERT_EQ(first_a.size(), 64u) << "a dump entry holds the hash alone";
  ASSERT_NE(first_a, second_a);

  // The engine does not read a hash alone back: refused before it is asked.
  auto bare = backend_file_write_address(work, "tester", first_a, dir / "plain.out", ctx.log_scope);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(),
            "a content hash alone names no stored content (its full address is needed): " + first_a);
  EXPECT_FALSE(fs::exists(dir / "plain.out"));

  struct Case {
    std::string revision, path, content_id;
    std::optional<std::string> bytes;  // none: refused
  };
  // Content is written only if the path holds exactly that hash in that revision; a hash that is
  // valid elsewhere in the repository is not enough. HEAD gives the same result as the second
  // revision, which is the newest commit.
  const std::vector<Case> cases = {
      {first, "art/a.txt", first_a, "first"},
      {second, "art/a.txt", second_a, "second, longer"},
      {"HEAD", "art/a.txt", second_a, "second, longer"},
      {second, "art/a.txt", first_a, std::nullopt},  // the path holds another version there
      {first, "b.txt", version_hash_at(ctx, second, "b.txt"), std::nullopt},  // not in that revision
      {second, "b.txt", first_a, std::nullopt},  // another file's content
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.revision + " " + c.path);
    // Each row has its own output file, so the check that a refusal leaves no file cannot be upset
    // by an earlier row.
    const fs::path output = dir / ("out" + std::to_string(i));
    auto written = backend_file_write_version(ctx, c.revision, c.path, c.content_id, output);
    if (!c.bytes) {
      ASSERT_FALSE(written);
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    ASSERT_TRUE(written) << written.error().display();
    std::ifstream in(output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.bytes);
  }
  // Repeats the refused row for the older hash to check its message, which has to name the hash,
  // the path and the revision.
  auto refused = backend_file_write_version(ctx, second, "art/a.txt", first_a, dir / "refused.out");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("no content " + first_a + " at art/a.txt in " + second), std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace tw2::vossel::test
