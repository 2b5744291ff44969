/*
 * Stacks two fixtures on the synchronisation one: the lower answers branch metadata lookups from a
 * map and runs switches, the upper commits and checks out the trees tests start from. Each SetUp
 * runs its base's first, as it uses what the base prepared. Tests then alter the map, the call
 * context or the files before switching.
 */
#pragma once
// The synchronisation tests' repository instance, with branch metadata for
// the two branches and the switch's calls run inside the call context.

#include <fstream>
#include <map>

#include "sync_fixture.hpp"
#include "vossel/switch/branch_switch.hpp"

namespace vossel::branch_switch::test {

using sync::test::kFeature;
using sync::test::kMain;

// Whether one of the error's frames carries `text`.
inline bool has_frame(const RepositoryError& error, std::string_view text) {
  // A frame's context must equal the text exactly; failing that, the text may be any part of the
  // displayed message.
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == text) return true;
  return error.display().find(text) != std::string::npos;
}

class SwitchFixture : public sync::test::SyncFixture {
 protected:
  std::map<BranchId, sync::BranchMetadata> branches{{kMain, {"main", {}, std::nullopt}},
                                                    {kFeature, {"feature", {}, std::nullopt}}};

  void SetUp() override {
    SyncFixture::SetUp();
    services.branch_metadata = [this](const branch::RepositoryHandle&,
                                      const BranchId& id) -> asio::awaitable<sync::SyncResult<sync::BranchMetadata>> {
      // Looked up at each call, so a test can change an entry after SetUp.
      auto found = branches.find(id);
      if (found == branches.end())
        co_return std::unexpected(sync::SyncError::make(error_set::BranchNotFound{branch::branch_hex(id)}));
      co_return found->second;
    };
  }

  SwitchResult<SwitchOutcome> choose(const BranchId& id, std::optional<std::string> revision = std::nullopt) {
    SwitchTargetRequest request;
    request.branch = id;
    // The id must already be in the map, as indexing would add an empty entry for an unknown one.
    request.name = branches[id].name;
    if (!branches[id].parent_revisions.empty()) request.branch_point = branches[id].parent_revisions.front();
    request.revision = std::move(revision);
    // Read inside a call, because the settings come from the running call's context.
    request.settings = call.run([]() -> asio::awaitable<SwitchSettings> { co_return SwitchSettings::current(); }());
    return call.run(switch_repository_branch(*repo, services, request));
  }

  SwitchResult<void> switch_to(const BranchId& id, bool reset = false, bool bare = false,
                               std::optional<std::string> revision = std::nullopt) {
    sync::VosselBranchSwitchArgs args;
    args.branch = branch::branch_hex(id);
    args.revision = std::move(revision);
    args.reset = reset ? 1 : 0;
    args.bare = bare ? 1 : 0;
    return call.run(switch_branch(*repo, services, args));
  }
};

inline const sync::test::Tree kMainTree = sync::test::files({{"a.txt", "main"}, {"shared.txt", "same"}});
inline const sync::test::Tree kFeatureTree =
    sync::test::files({{"a.txt", "feature"}, {"shared.txt", "same"}, {"f.txt", "only here"}});

// "main" at m1, checked out, and "feature" at f1 on top of it.
class TwoBranchFixture : public SwitchFixture {
 protected:
  Hash32 m1{};
  Hash32 f1{};

  void SetUp() override {
    SwitchFixture::SetUp();
    m1 = commit(kMainTree);
    f1 = commit(kFeatureTree, m1, kFeature);
    // feature starts at m1, so that is its branch point.
    branches[kFeature].parent_revisions = {m1};
    check_out(kMainTree, m1);
    set_local_latest(m1);
    set_local_latest(f1, kFeature);
  }

  std::string read(const std::string& path) { return realize::test::read_whole(work / path); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next one. The folder must exist already.
  void write(const std::string& path, const std::string& text) { std::ofstream(work / path, std::ios::trunc) << text; }
};

}  // namespace vossel::branch_switch::test
