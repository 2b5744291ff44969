// A sync restricted to a dependency set writes only the root files and what
// their dependency blobs name; the working copy's other files keep what
// they had.

#include <gtest/gtest.h>

#include <fstream>

#include "sync_fixture.hpp"
#include "vossel/layer/dependency_set.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::sync::test {
namespace {

// Each test commits two revisions of the same files, checks out the first, then syncs to the
// second with some root files. A file's text is its letter plus the revision number, so reading it
// back shows which revision wrote it: "b2" was written by the sync, "b1" was left alone.
class DependencySync : public SyncFixture {
 protected:
  // Revision 2 of a.txt .. d.txt on kMain after `parent`, where a.txt
  // depends on b.txt (tag "tex") and b.txt on c.txt (tag "mesh").
  Hash32 commit_with_dependencies(const Tree& tree, const Hash32& parent) {
    // The edges form a chain, a.txt to b.txt to c.txt, with a different tag on each link, so a tag
    // filter can cut the chain in the middle. No edge names d.txt, which makes it the control that
    // a restricted sync must leave at revision 1.
    return SyncFixture::commit_with_dependencies(tree, parent, {{"a.txt", "b.txt", "tex"}, {"b.txt", "c.txt", "mesh"}});
  }

  // Reads the file in the working copy byte for byte. A file that cannot be opened gives an empty
  // string, so a missing file fails the comparison with "a1" or "a2" instead of passing unnoticed.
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
  // From the root a.txt, the direct walk stops after b.txt and the recursive one goes on to c.txt.
  // With only "tex" allowed, a.txt to b.txt is followed but b.txt to c.txt, tagged "mesh", is not.
  // An empty tag list filters nothing: the first two cases still reach b.txt.
  const Case cases[] = {
      {"direct", false, {}, {"a.txt", "b.txt"}},
      {"recursive", true, {}, {"a.txt", "b.txt", "c.txt"}},
      {"recursive, tag tex only", true, {"tex"}, {"a.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    const Hash32 first = commit(one);
    const Hash32 second = commit_with_dependencies(two, first);
    // Puts the working copy back to revision 1 for each case. Without it the c2 written by the
    // recursive case would still be there when the tag case expects c1.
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
      // The expected text is built from the file name's first letter: c.txt gives "c2" when the
      // case lists it as written and "c1" otherwise. Files outside the list are checked too, so
      // writing too much fails as well as writing too little.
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
  // The capture has to take in the info level, because that is where "Calculating deltas" is
  // logged; at a higher threshold its absence below would prove nothing.
  vossel::testing::LogCapture log(base::kLogInfo);
  auto synced = sync(request);
  ASSERT_FALSE(synced);
  EXPECT_FALSE(log.contains("Calculating deltas")) << "the delta waits for the dependency set";
  EXPECT_NE(synced.error().debug().find("Failed to resolve dependency set"), std::string::npos)
      << synced.error().debug();
  // A failed resolve leaves both the file and the anchor at the first revision, so the working
  // copy and its record still agree.
  EXPECT_EQ(text("a.txt"), "a1");
  EXPECT_EQ(anchor().revision, first);
}

// The walk reports the roots it kept, each dependency with the file that
// names it and the entry's tags, and the size of the set.
TEST_F(DependencySync, TheWalkReportsItsRootsDependenciesAndSet) {
  const Tree one = files({{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}, {"d.txt", "d1"}});
  const Tree two = files({{"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}, {"d.txt", "d2"}});
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    bool recursive;
    std::vector<std::string> found;  // "depending -> dependency [tags]"
    std::uint64_t set;
  };
  // Both cases end with the set a.txt, b.txt, c.txt, hence 3: roots count towards the set, and a
  // file reached twice counts once. In the first case a.txt to b.txt is not reported although the
  // edge exists.
  const Case cases[] = {
      // b.txt is a root already, so only what it names is new.
      {"direct, two roots", {"a.txt", "b.txt"}, false, {"b.txt -> c.txt [mesh]"}, 3},
      {"recursive", {"a.txt"}, true, {"a.txt -> b.txt [tex]", "b.txt -> c.txt [mesh]"}, 3},
  };
  for (const Case& c : cases) {
    const Hash32 first = commit(one);
    const Hash32 second = commit_with_dependencies(two, first);
    check_out(one, first);
    // Events from an earlier case or from the commits and checkout are dropped here, just before
    // the sync, since the checks below expect exactly one roots event and one set event.
    received.clear();
    (void)call.events();
    SyncRequest request = {};
    request.revision = hex_of(second);
    request.root_files = c.roots;
    request.dependency_recursive = c.recursive;
    auto synced = sync(request);
    ASSERT_TRUE(synced) << c.name << ": " << synced.error().display();
    const auto roots = events_of<layer::DependencyRootsResolved>(layer::kDependencyRootsResolvedEvent);
    ASSERT_EQ(roots.size(), 1u) << c.name;
    EXPECT_EQ(roots[0]->roots, c.roots.size()) << c.name;
    std::vector<std::string> found;
    for (const auto* f : events_of<layer::DependencyFound>(layer::kDependencyFoundEvent)) {
      std::string line = std::string(f->depending.view()) + " -> " + std::string(f->dependency.view()) + " [";
      for (const auto& tag : f->tags) line += std::string(tag.view());
      found.push_back(line + "]");
    }
    // The vectors are compared in order, so the recursive walk must report a.txt to b.txt before
    // b.txt to c.txt.
    EXPECT_EQ(found, c.found) << c.name;
    const auto set = events_of<layer::DependencySetResolved>(layer::kDependencySetResolvedEvent);
    ASSERT_EQ(set.size(), 1u) << c.name;
    EXPECT_EQ(set[0]->nodes, c.set) << c.name;
  }
}

// A root that lies inside a link is left out with a warning; when every
// root does, there is no set to realize.
TEST_F(DependencySync, RootsInsideALinkAreSkipped) {
  Tree one = files({{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}, {"d.txt", "d1"}});
  Tree two = files({{"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}, {"d.txt", "d2"}});
  // Both revisions carry the same "lib" entry, so the link itself does not change between them and
  // the sync differs only in the text files. The root lib/rev-1 then lies below it.
  for (Tree* t : {&one, &two}) (*t)["lib"] = TreeEntry{"lib", false, "1", false, true};
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    bool succeeds;
  };
  // The warning is expected in both cases; what differs is whether a root remains. With a.txt left
  // over, the sync goes on as if a.txt had been the only root.
  const Case cases[] = {{"all inside the link", {"lib/rev-1"}, false},
                        {"one inside, one outside", {"lib/rev-1", "a.txt"}, true}};
  for (const Case& c : cases) {
    const Hash32 first = commit(one);
    const Hash32 second = commit_with_dependencies(two, first);
    check_out(one, first);
    SyncRequest request = {};
    request.revision = hex_of(second);
    request.root_files = c.roots;
    vossel::testing::LogCapture log(base::kLogWarn);
    auto synced = sync(request);
    EXPECT_TRUE(log.contains(base::kLogWarn,
                             "Skipping root file lib/rev-1: file dependencies inside a link are not supported"))
        << c.name;
    // The error is read only when the sync failed, as a successful result holds none to display.
    ASSERT_EQ(synced.has_value(), c.succeeds) << c.name << ": " << (synced ? "" : synced.error().display());
    if (!synced) {
      EXPECT_NE(synced.error().display().find("file dependencies on root files that are all inside links"),
                std::string::npos)
          << synced.error().display();
      EXPECT_TRUE(vossel::testing::has_context(synced.error(), "Failed to resolve dependency set"));
    }
    EXPECT_EQ(text("a.txt"), c.succeeds ? "a2" : "a1") << c.name;
    EXPECT_EQ(text("b.txt"), c.succeeds ? "b2" : "b1") << c.name;
    // The walk is not recursive here, so c.txt keeps revision 1 even when the sync succeeds and
    // b.txt is written.
    EXPECT_EQ(text("c.txt"), "c1") << c.name;
  }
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
  // No root files means no restriction, so all four changed files are kept. The root a.txt alone
  // brings in its direct dependency b.txt, which makes 2.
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
    // The count stays the same from delta to verification because the fresh checkout holds
    // revision 1 throughout: no local file already has its new content.
    EXPECT_TRUE(log.contains(base::kLogInfo, "Verifying " + kept + " changes with local file system")) << c.name;
    // Only the fixed start of each line is matched; what follows the colon is left open. The last
    // element is spelled as a std::string because the braced list needs one element type, and the
    // two concatenations already have that type.
    for (const std::string& line :
         {"After the delta, " + kept + " changes: ", "After verification, " + kept + " changes to realize: ",
          std::string("After realizing: ")})
      EXPECT_TRUE(log.contains(base::kLogDebug, line)) << c.name << ": " << line;
  }
}

}  // namespace
}  // namespace vossel::sync::test
