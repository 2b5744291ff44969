/*
 * Checks how changed state slices become events for the application, each with the project's id
 * and the repository's folder as payload. Outside a batch an event goes out at once; while a batch
 * is open for its project it is held, and the outermost close sends the distinct events in sorted
 * order. Open batches are kept by project id outside the tests' own objects, so a test that opens
 * one must close it, or later tests with the same id would see their events held back.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "tw2/git_service/state_publication.hpp"

namespace tw2::git_service {
namespace {

struct Emitted {
  std::string event;
  nlohmann::json payload;
  // Empty when the event is meant for all windows.
  std::optional<std::string> window;
};

// An application whose windows are `windows`, recording what it emits.
struct RecordingApp {
  std::vector<std::string> windows;
  std::mutex mutex;
  std::vector<Emitted> emitted;
  // Both functions keep a pointer to this object, so the app must outlive the sinks and the
  // listeners made from them.
  AppEventSink sink() {
    return {[this](const std::string& e, const nlohmann::json& p, std::optional<std::string> w) {
              std::lock_guard lock(mutex);
              emitted.push_back({e, p, std::move(w)});
            },
            [this](const std::string& w) { return std::find(windows.begin(), windows.end(), w) != windows.end(); }};
  }
  // Gives event@repo for each event in the order sent, so an empty repo leaves a bare @ at the
  // end. It reads without the lock and must be called when nothing is publishing any more.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : emitted) out.push_back(e.event + "@" + e.payload["repo"].get<std::string>());
    return out;
  }
};

constexpr std::string_view kProject = "123e4567-e89b-12d3-a456-426614174000";
constexpr std::string_view kOther = "00000000-0000-4000-8000-000000000001";

TEST(StatePublication, OutsideABatchEmitsAtOnceWithProjectAndRepo) {
  RecordingApp app;
  publish_vcs_state_slice(app.sink(), SliceKind::Tree, kProject, "");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].event, "vcs://state/tree");
  // An empty repo is still written out as a key, not left out of the payload.
  EXPECT_EQ(app.emitted[0].payload.dump(), R"({"projectId":"123e4567-e89b-12d3-a456-426614174000","repo":""})");
  EXPECT_FALSE(app.emitted[0].window);
}

TEST(StatePublication, BatchesCoalesceSortAndNest) {
  RecordingApp app;
  // Opened twice, so it takes two closes before anything is sent.
  begin_state_event_batch(kProject);
  begin_state_event_batch(kProject);
  publish_vcs_state_slice(app.sink(), SliceKind::Changes, kProject, "a");
  publish_vcs_state_slice(app.sink(), SliceKind::Changes, kProject, "a");
  publish_vcs_state_slice(app.sink(), SliceKind::Branches, kProject, "a");
  publish_vcs_state_slice(app.sink(), SliceKind::Changes, kProject, "");
  publish_vcs_state_slice(app.sink(), SliceKind::History, kOther, "");  // another project: not batched
  EXPECT_EQ(app.events(), (std::vector<std::string>{"vcs://state/history@"}));
  end_state_event_batch(app.sink(), kProject);  // inner close: nothing yet
  EXPECT_EQ(app.emitted.size(), 1u);
  // Four events were held and three come out: the doubled changes@a is sent once, and the order is
  // no longer that of publication.
  end_state_event_batch(app.sink(), kProject);
  EXPECT_EQ(app.events(), (std::vector<std::string>{"vcs://state/history@", "vcs://state/branches@a",
                                                    "vcs://state/changes@", "vcs://state/changes@a"}));
  // A close too many must not leave a count below zero behind: the sparse event after it still
  // goes out at once, as the fifth (1 + 3 + 1).
  end_state_event_batch(app.sink(), kProject);  // no batch open: nothing
  publish_vcs_state_slice(app.sink(), SliceKind::Sparse, kProject, "a");
  EXPECT_EQ(app.emitted.size(), 5u);
  {
    // The object opens the batch when it is built and closes it at the end of the block, so the
    // count stays at five until then.
    StateEventBatch batch(app.sink(), std::string(kProject));
    publish_vcs_state_slice(app.sink(), SliceKind::Sparse, kProject, "b");
    EXPECT_EQ(app.emitted.size(), 5u);
  }
  EXPECT_EQ(app.events().back(), "vcs://state/sparse@b");
}

TEST(StatePublication, ListenersOfBothKindsOfProject) {
  RecordingApp app;
  std::vector<SliceKind> followed;
  // The follower gets the whole list of kinds in one call, beside the separate events.
  auto git_listener = make_git_state_listener(app.sink(), std::string(kProject), "sub/x",
                                              [&](std::span<const SliceKind> k) { followed.assign(k.begin(), k.end()); });
  const SliceKind kinds[] = {SliceKind::Changes, SliceKind::RepoInfo, SliceKind::Sparse, SliceKind::Tree};
  git_listener(kinds);
  EXPECT_EQ(app.events(), (std::vector<std::string>{"vcs://state/changes@sub/x", "vcs://state/repo_info@sub/x",
                                                    "vcs://state/sparse@sub/x", "vcs://state/tree@sub/x"}));
  EXPECT_EQ(followed.size(), 4u);
  app.emitted.clear();
  // Of the same four kinds this listener passes on changes and tree, with an empty repo; repo_info
  // and sparse are dropped.
  make_vossel_state_listener(app.sink(), std::string(kProject))(kinds);
  EXPECT_EQ(app.events(), (std::vector<std::string>{"vcs://state/changes@", "vcs://state/tree@"}));
}

// A nested repository's id is its folder, bytes on disk. The sink writes each
// payload strictly, as the desktop application does before an event leaves,
// and drops what it cannot write.
TEST(StatePublication, RepositoryFolderNotUtf8StillReachesThePage) {
  struct Case {
    const char* repo;
    bool batched;
    const char* shown;
  };
  // Each bad byte gets its own replacement mark, so ff fe gives two. The last row is valid UTF-8
  // and must come through unchanged.
  const Case cases[] = {
      {"caf\xe9", false, "caf\xEF\xBF\xBD"},
      {"caf\xe9", true, "caf\xEF\xBF\xBD"},
      {"art/\xff\xfe/sub", false, "art/\xEF\xBF\xBD\xEF\xBF\xBD/sub"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    std::vector<std::string> written;
    // dump() throws on text that is not UTF-8. The catch then drops the event, so a raw folder
    // name would show up below as an empty list.
    AppEventSink sink{[&](const std::string&, const nlohmann::json& p, std::optional<std::string>) {
                        try {
                          written.push_back(p.dump());
                        } catch (const nlohmann::json::exception&) {
                        }
                      },
                      {}};
    // The rows cover both ways out, straight to the sink and through a batch.
    if (c.batched) begin_state_event_batch(kProject);
    publish_vcs_state_slice(sink, SliceKind::Changes, kProject, c.repo);
    if (c.batched) end_state_event_batch(sink, kProject);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(written[0])["repo"], c.shown);
  }
}

TEST(StatePublication, OperationNoticeGoesToItsWindowOrToAll) {
  RecordingApp app;
  app.windows = {"main"};
  emit_event_or_log(app.sink(), "op:unstalled", "main", kProject);
  // No window has this name, so the notice goes to all windows instead of being lost, and its
  // payload names no origin.
  emit_event_or_log(app.sink(), "op:unstalled", "gone", kProject);
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(app.emitted[0].window, "main");
  EXPECT_EQ(app.emitted[0].payload.dump(), R"({"id":"123e4567-e89b-12d3-a456-426614174000","origin":"main"})");
  EXPECT_FALSE(app.emitted[1].window);
  EXPECT_FALSE(app.emitted[1].payload.contains("origin"));
}

}  // namespace
}  // namespace tw2::git_service
