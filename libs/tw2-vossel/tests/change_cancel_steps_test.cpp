// The long working-copy operations of the back end, cancelled inside each of
// their engine calls in turn (the k-th call, from the first until one run
// meets no cancel at all), on real repositories: an operation that answers
// `Cancelled` left the project as it was before, and one whose work the
// engine carried through answers with its success, never `Cancelled`, so
// nobody does again what has already been done.

#include <set>

#include "change_fixture.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/change_branch.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel/resolve_queries.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::write_file;

struct CancelSteps : ChangeRepository {
  std::string first_revision, second_revision, other_revision;
  std::unique_ptr<FakeService> service;

  // A fresh repository in `folder` with two revisions on its branch.
  void prepare(const fs::path& folder) {
    work = folder;
    SetUp();
    write_file(work / "a.txt", "first");
    first_revision = commit_everything("first");
    write_file(work / "a.txt", "second");
    write_file(work / "b.txt", "added");
    second_revision = commit_everything("second");
    service = std::make_unique<FakeService>(work);
  }

  std::string named(const std::string& revision) const {
    if (revision == first_revision) return "first";
    if (revision == second_revision) return "second";
    if (revision == other_revision) return "other";
    return revision.empty() ? "" : "new";
  }

  // The current branch and revision, each branch's latest and what the files
  // hold: the state an operation either leaves alone or carries through.
  std::string snapshot() {
    const BackendStatus status = status_now();
    std::string out = status.branch_name + "@" + named(status.revision) + "\n";
    std::set<std::string> names;
    if (auto branches = backend_branch_list(BackendReadContext{work, "tester", LogScope{}})) {
      for (const auto& branch : *branches) names.insert(branch.name + "@" + named(branch.latest));
    }
    for (const auto& name : names) out += name + "\n";
    for (const char* file : {"a.txt", "b.txt"}) {
      out += std::string(file) + "=" + (fs::exists(work / file) ? read_file(work / file) : "<none>") + "\n";
    }
    return out;
  }
};

TEST_F(CancelSteps, EachEngineCallOfEachOperationEndsBeforeOrAfterAndTellsWhich) {
  using Run = std::function<std::expected<void, vcs::VcsError>(CancelSteps&, const LogScope&)>;
  struct Case {
    const char* name;
    Run prepare;  // run before the cancel is armed; may be empty
    Run run;
  };
  const Run create_other = [](CancelSteps& t, const LogScope& scope) {
    return backend_branch_create(*t.service, scope, "other", false);
  };
  // A branch "other" whose latest changes a.txt, and the service's answers
  // for a merge of it into main.
  const Run other_ahead = [](CancelSteps& t, const LogScope& scope) -> std::expected<void, vcs::VcsError> {
    if (auto made = backend_branch_create(*t.service, scope, "other", true); !made) return made;
    write_file(t.work / "a.txt", "other");
    t.other_revision = t.commit_everything("other");
    if (auto back = backend_branch_switch(*t.service, t.work, "main", scope); !back) return back;
    t.service->source_head = t.other_revision;
    t.service->merge_base = std::optional<std::string>(t.second_revision);
    return {};
  };
  const Case cases[] = {
      {"sync to an older revision", {},
       [](CancelSteps& t, const LogScope& scope) -> std::expected<void, vcs::VcsError> {
         SyncInput input;
         input.revision = t.first_revision;
         auto synced = backend_sync(ChangeOpContext{t.work, "tester", scope}, input);
         if (!synced) return std::unexpected(synced.error());
         return {};
       }},
      {"branch create and switch", {},
       [](CancelSteps& t, const LogScope& scope) { return backend_branch_create(*t.service, scope, "feature", true); }},
      {"branch create without switching", {},
       [](CancelSteps& t, const LogScope& scope) {
         return backend_branch_create(*t.service, scope, "feature", false);
       }},
      {"branch switch", create_other,
       [](CancelSteps& t, const LogScope& scope) { return backend_branch_switch(*t.service, t.work, "other", scope); }},
      {"checkout of the older revision", {},
       [](CancelSteps& t, const LogScope& scope) { return backend_branch_reset(*t.service, scope, t.first_revision); }},
      {"merge of another branch", other_ahead,
       [](CancelSteps& t, const LogScope& scope) -> std::expected<void, vcs::VcsError> {
         BackendQueries queries;
         queries.status_scanned = [](const fs::path& root, const std::string& identity, const LogScope& s)
             -> std::expected<ScannedStatus, vcs::VcsError> {
           auto status = backend_status(BackendReadContext{root, identity, s}, true);
           if (!status) return std::unexpected(status.error());
           return scanned_status_of(*status);
         };
         queries.local_head = [](const fs::path& root, const std::string& identity, const std::string& revision,
                                 const LogScope& s) {
           return backend_local_head(BackendReadContext{root, identity, s}, revision);
         };
         auto merged = backend_merge_start(*t.service, scope, "other", merge_commit_step(queries));
         if (!merged) return std::unexpected(merged.error());
         if (*merged != MergeStartOutcome::MergedAndCommitted)
           return std::unexpected(vcs::VcsError::internal("no merge"));
         return {};
       }},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(dir / ("reference-" + std::to_string(++number)));
    if (c.prepare) {
      ASSERT_TRUE(c.prepare(*this, LogScope{}).has_value());
    }
    const std::string before = snapshot();
    ASSERT_TRUE(c.run(*this, LogScope{}).has_value());
    const std::string after = snapshot();
    ASSERT_NE(after, before) << "the operation changes something";

    for (int k = 1;; ++k) {
      SCOPED_TRACE(k);
      ASSERT_LT(k, 50) << "the operation never ran without meeting the cancel";
      prepare(dir / ("case-" + std::to_string(++number)));
      if (c.prepare) {
      ASSERT_TRUE(c.prepare(*this, LogScope{}).has_value());
    }
      ASSERT_EQ(snapshot(), before);

      vcs::CancellationToken cancel;
      int seen = 0;
      std::string cancelled_in;
      install_engine_call_started_hook([&](std::string_view name) {
        if (++seen != k) return;
        cancel.cancel();
        cancelled_in = std::string(name);
      });
      const auto result = c.run(*this, LogScope{cancel, std::nullopt});
      install_engine_call_started_hook({});
      EXPECT_EQ(service->live_guards.load(), 0);
      if (cancelled_in.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(snapshot(), after);
        break;
      }
      SCOPED_TRACE("cancelled inside " + cancelled_in);
      if (result) {
        EXPECT_EQ(snapshot(), after) << "a run that was not stopped went through whole";
      } else {
        EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << result.error().display();
        EXPECT_EQ(snapshot(), before) << "answered Cancelled after the work was done";
      }
      // The next operation on the same project works.
      SyncInput back;
      back.revision = second_revision;
      EXPECT_TRUE(backend_sync(ChangeOpContext{work, "tester", LogScope{}}, back).has_value());
    }
  }
}

}  // namespace
}  // namespace tw2::vossel::change_test
