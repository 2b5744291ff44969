#pragma once
// A working tree on disk and the stored state that records it (the scan's
// fixture), with what staging reads besides: the repository record, a native
// file-system operation on the tree, the run's tally and touched set, and
// helpers that read the staged result back.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "scan_fixture.hpp"
#include "vossel/stage/stage_entry.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::stage::test {

namespace fs = std::filesystem;
using scan::test::Spec;

class StagingDiskFixture : public scan::test::ScanFixture {
 protected:
  std::shared_ptr<working_copy::FilesystemOperation> operation = working_copy::FilesystemOperation::native(work.string());
  std::shared_ptr<StagingTally> tally = std::make_shared<StagingTally>();
  std::shared_ptr<TouchedSet> touched = std::make_shared<TouchedSet>();
  std::shared_ptr<filter::RepositoryFilter> rules;  // null: no rules
  std::shared_ptr<state::SubtreeTaskBudget> budget;
  // Changes a test makes to every staging repository record it hands out.
  std::function<void(StagingRepository&)> adjust_repository;

  // Rules from an ignore text, with the built-in exclusions.
  void ignore(const std::string& text) {
    auto filter = filter::compose_repository_filter(filter::IgnoreText{text, "test"}, dir / "no-view",
                                                    dir / "no-instance-ignore");
    ASSERT_TRUE(filter);
    rules = std::make_shared<filter::RepositoryFilter>(std::move(*filter));
  }

  SharedStagingRepository repository() {
    auto r = std::make_shared<StagingRepository>();
    r->access = access;
    r->filter = rules;
    r->probe = probe;
    // Linked states are read through an access of their own repository, as
    // a run reads them (the fixture stored them all in one store).
    r->open_link = [store = store](const state::RepositoryId& repository,
                                   const state::Hash32& address) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
      auto linked = state::local_store_access(store, repository);
      auto opened = co_await state::open_state_header(*linked, address);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      co_return state::OpenedLink{linked, *opened};
    };
    r->working_tree = work.string();
    r->budget = budget;
    if (adjust_repository) adjust_repository(*r);
    return r;
  }

  working_copy::PathMetadata disk(const std::string& path) {
    auto m = state::test::run_on_pool(
        working_copy::provider_path_metadata(operation, state::PathValue::from_display(path)));
    EXPECT_TRUE(m);
    return m.value_or(working_copy::PathMetadata{});
  }

  // The node at `path` of `s`, not entering links; none when there is none.
  std::optional<state::Node> node_at(const state::SharedState& s, const std::string& path) {
    auto found = state::test::run_on_pool(state::find_node_by_path(*s, *access, path, {}));
    if (!found) return std::nullopt;
    auto n = state::test::run_on_pool(state::read_state_node(*s, *access, found->node));
    if (!n) return std::nullopt;
    return *n;
  }

  std::uint16_t action_at(const state::SharedState& s, const std::string& path) {
    auto n = node_at(s, path);
    return n ? static_cast<std::uint16_t>(n->flags & (state::node_flags::StagedBits | state::node_flags::DirtyBits))
             : 0xFFFF;
  }

  // "code path" or "code from>path" of every event 107 so far.
  std::set<std::string> staged_events() {
    std::set<std::string> out;
    for (const auto& e : call.events()) {
      if (e.kind != static_cast<std::uint32_t>(kPathStagedEvent)) continue;
      const auto* p = e.payload_as<PathStagedEvent>();
      std::string text = std::to_string(p->change) + " ";
      if (p->from.data() != nullptr) text += std::string(p->from.view()) + ">";
      out.insert(text + std::string(p->path.view()));
    }
    return out;
  }

  // Directories and files added, modified, deleted, moved, as "dA fM ..."
  // for the counters that are not zero.
  std::string counts() const {
    using T = StagingTally;
    static const std::pair<T::Counter, const char*> kNames[] = {
        {T::DirectoriesAdded, "dA"}, {T::DirectoriesModified, "dM"}, {T::DirectoriesDeleted, "dD"},
        {T::DirectoriesMoved, "dR"}, {T::FilesAdded, "fA"},          {T::FilesModified, "fM"},
        {T::FilesDeleted, "fD"},     {T::FilesMoved, "fR"},          {T::LinksDeleted, "lD"}};
    std::string out;
    for (const auto& [counter, name] : kNames) {
      const auto n = tally->get(counter);
      if (n == 0) continue;
      if (!out.empty()) out += ' ';
      out += name + std::to_string(n);
    }
    return out;
  }
};

}  // namespace vossel::stage::test
