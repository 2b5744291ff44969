#pragma once
// Merge entries over real states and a real local store, realized into a
// real working folder and staged into the staging fixture's state.

#include <gtest/gtest.h>

#include "fragment_test_support.hpp"
#include "revision_test_support.hpp"
#include "staging_tree_fixture.hpp"
#include "vossel/realize/merge_results.hpp"

namespace vossel::realize::test {

using namespace state;
using vossel::testing::write_file;
namespace fs = std::filesystem;

// One side of a conflict: a node in one of the merge's states, or none.
struct Version {
  SharedState state;
  NodeId id = INVALID_NODE;
  Node node;
};

class MergeFixture : public stage::test::StagingTreeFixture {
 protected:
  void SetUp() override {
    StagingTreeFixture::SetUp();
    fs::create_directory(work());
  }

  fs::path work() const { return dir / "work"; }

  // A file node holding `content` at the top level of `in`.
  Version file(const SharedState& in, const std::string& name, const std::string& content, std::uint16_t mode = 0) {
    Node record;
    record.flags = node_flags::File;
    record.mode = mode;
    record.size = content.size();
    record.name_hash = hash_node_name(name);
    if (!content.empty())
      record.address = state::test::node_address_of(
          state::test::store_content(access->store, std::vector<std::uint8_t>(content.begin(), content.end())));
    auto id = run(attach_child_node(*in, *access, ROOT_NODE, record, name));
    EXPECT_TRUE(id) << id.error().display();
    return Version{in, id.value_or(INVALID_NODE), node_in(in, id.value_or(INVALID_NODE))};
  }

  Node node_in(const SharedState& in, NodeId id) {
    auto n = run(read_state_node(*in, *access, id));
    return n.value_or(Node{});
  }

  NodeChangeState side(const std::string& path, const std::optional<Version>& v) {
    NodeChangeState s;
    s.mapping.repository = repository;
    s.mapping.path = PathValue::from_display(path);
    if (v) {
      s.mapping.state = v->state;
      s.mapping.node = v->id;
      s.address = v->node.address;
      s.flags = v->node.flags;
      s.mode = v->node.mode;
    }
    return s;
  }

  NodeChange change(const std::string& path, const std::optional<Version>& from, const std::optional<Version>& to,
                    std::uint16_t act = change_action::Keep) {
    NodeChange c;
    c.from = side(path, from);
    c.to = side(path, to);
    c.action = !from ? change_action::Add : !to ? change_action::Delete : act;
    if (from && to) c.flags = change_flags::Modify;
    return c;
  }

  // The entry where base -> theirs meets base -> mine at `path`.
  MergeEntry entry(const std::string& path, const std::optional<Version>& base, const std::optional<Version>& theirs,
                   const std::optional<Version>& mine) {
    return MergeEntry{change(path, base, theirs), change(path, base, mine)};
  }

  RealizeResult<MergeChangeOutcome> realize(MergeEntry e) {
    auto entries = std::make_shared<const MergeEntryList>(MergeEntryList{std::move(e)});
    return call.run(realize_merge_change(options, entries, 0));
  }

  Node staged(const std::string& path) {
    auto found = run(find_node_by_path(*state, *access, path, LinkOpener{}));
    EXPECT_TRUE(found) << path << ": " << found.error().display();
    return found ? node(found->node) : Node{};
  }

  // A clean working folder and new side states for the next case of a table.
  void next_case() {
    fs::remove_all(work());
    fs::create_directory(work());
    for (SharedState* s : {&base_state, &incoming_state, &local_state})
      *s = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  }

  std::uint32_t target_flags() const { return state->header().flags; }

  // The text conflict every side-file test starts from: a.txt changed on
  // both sides, the local version also on disk.
  MergeEntry text_conflict(const std::string& base, const std::string& theirs, const std::string& mine) {
    write_file(work() / "a.txt", mine);
    return entry("a.txt", file(base_state, "a.txt", base), file(incoming_state, "a.txt", theirs),
                 file(local_state, "a.txt", mine));
  }

  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  SharedState base_state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState incoming_state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState local_state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  stage::RestoreTarget target{*state, *access, nullptr, LinkOpener{}, tally, &touched};
  std::shared_ptr<RealizeProgress> progress = std::make_shared<RealizeProgress>();
  MergeRealization options = [this] {
    MergeRealization r;
    r.operation = working_copy::FilesystemOperation::native(work().string());
    r.stage_target = &target;
    r.write_access = true;
    r.merge_kind = kMergeKindFirst;
    r.progress = progress;
    return r;
  }();
};

}  // namespace vossel::realize::test
