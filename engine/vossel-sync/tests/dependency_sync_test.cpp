// A sync restricted to a dependency set writes only the root files and what
// their dependency blobs name; the working copy's other files keep what
// they had.

#include <gtest/gtest.h>

#include <fstream>

#include "sync_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::sync::test {
namespace {

class DependencySync : public SyncFixture {
 protected:
  // Revision 2 of a.txt .. d.txt on kMain after `parent`, where a.txt
  // depends on b.txt (tag "tex") and b.txt on c.txt (tag "mesh").
  Hash32 commit_with_dependencies(const Tree& tree, const Hash32& parent) {
    return SyncFixture::commit_with_dependencies(tree, parent, {{"a.txt", "b.txt", "tex"}, {"b.txt", "c.txt", "mesh"}});
  }

  std::string text(const char* path) {
    std::ifstream in(work / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DependencySync, OnlyTheFilesTheDependenciesNameAreWritten) {
  const Tree one = files({{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}, {"d.txt", "d1"}});
  const Tree two = files({{"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}, {"d.txt", "d2"}});
  struct Case {
    const char* name;
    bool recursive;
    std::vector<std::string> tags;
    std::vector<std::string> written;  // the files that show revision 2
  };
  const Case cases[] = {
      {"direct", false, {}, {"a.txt", "b.txt"}},
      {"recursive", true, {}, {"a.txt", "b.txt", "c.txt"}},
      {"recursive, tag tex only", true, {"tex"}, {"a.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    const Hash32 first = commit(one);
    const Hash32 second = commit_with_dependencies(two, first);
    check_out(one, first);
    SyncRequest request = {};
    request.revision = hex_of(second);
    request.root_files = {"a.txt"};
    request.dependency_recursive = c.recursive;
    request.dependency_tags = c.tags;
    auto synced = sync(request);
    ASSERT_TRUE(synced) << c.name << ": " << synced.error().display();
    for (const char* file : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      const bool written = std::find(c.written.begin(), c.written.end(), file) != c.written.end();
      EXPECT_EQ(text(file), std::string(1, file[0]) + (written ? "2" : "1")) << c.name << ": " << file;
    }
  }
}

TEST_F(DependencySync, ARootTheTargetLacksFailsBeforeAnythingIsWritten) {
  const Tree one = files({{"a.txt", "a1"}, {"b.txt", "b1"}});
  const Hash32 first = commit(one);
  const Hash32 second = commit(files({{"a.txt", "a2"}, {"b.txt", "b2"}}), first);
  check_out(one, first);
  SyncRequest request = {};
  request.revision = hex_of(second);
  request.root_files = {"missing.txt"};
  vossel::testing::LogCapture log(base::kLogInfo);
  auto synced = sync(request);
  ASSERT_FALSE(synced);
  EXPECT_FALSE(log.contains("Calculating deltas")) << "the delta waits for the dependency set";
  EXPECT_NE(synced.error().debug().find("Failed to resolve dependency set"), std::string::npos)
      << synced.error().debug();
  EXPECT_EQ(text("a.txt"), "a1");
  EXPECT_EQ(anchor().revision, first);
}

// The realization reports each of its steps: the delta between the two
// states, the check against the local files, and what was left to write.
TEST_F(DependencySync, TheRealizationLogsItsDeltaAndVerification) {
  const Tree one = files({{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}, {"d.txt", "d1"}});
  const Tree two = files({{"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}, {"d.txt", "d2"}});
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::size_t kept;
  };
  const Case cases[] = {{"whole tree", {}, 4}, {"restricted", {"a.txt"}, 2}};
  for (const Case& c : cases) {
    const Hash32 first = commit(one);
    const Hash32 second = commit_with_dependencies(two, first);
    check_out(one, first);
    SyncRequest request = {};
    request.revision = hex_of(second);
    request.root_files = c.roots;
    vossel::testing::LogCapture log(base::kLogDebug);
    auto synced = sync(request);
    ASSERT_TRUE(synced) << c.name << ": " << synced.error().display();
    const std::string kept = std::to_string(c.kept);
    EXPECT_TRUE(log.contains(base::kLogInfo, "Calculating deltas " + hex_of(first) + " -> " + hex_of(second)))
        << c.name;
    EXPECT_TRUE(log.contains(base::kLogInfo, "Verifying " + kept + " changes with local file system")) << c.name;
    for (const std::string& line :
         {"After the delta, " + kept + " changes: ", "After verification, " + kept + " changes to realize: ",
          std::string("After realizing: ")})
      EXPECT_TRUE(log.contains(base::kLogDebug, line)) << c.name << ": " << line;
  }
}

}  // namespace
}  // namespace vossel::sync::test
