#pragma once
// A repository instance on disk for commit tests: revisions are staged by
// writing the files into the working tree and editing a real staged state
// over the repository's real store; the commit runs the real tree pipeline
// (the deletion step refuses deletions: none are staged here) and can add
// one more content write through a fake storage session whose local stores
// fail on demand, so background writes are part of the commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_context.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/test_support.hpp"
#include "write_test_support.hpp"

namespace vossel::commit::fixture {

namespace fs = std::filesystem;
using state::Hash32;
using state::NodeId;

inline const repository::InstanceIds kIds{repository::RepositoryId{0x43, 0x4F, 0x4D}, repository::InstanceId{0x49, 0x31}};
inline const branch::BranchId kBranch{0xB1, 0x0B};

struct Switches {
  bool force = false;
  bool dry_run = false;
};

class CommitFixture : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  state::test::CallContext call;
  // Set: the stand-in pipeline writes `upload_file` through this session.
  std::shared_ptr<write::test::FakeSession> session;
  // Non-empty: the local stores of those writes fail with this text.
  std::string failing_local_store;
  // Runs inside the stand-in pipeline, after the tree is finished.
  std::function<asio::awaitable<void>(const repository::Repository&)> during_pipeline;
  CommitSteps steps;
  CommitTreePipeline tree_pipeline;

  void SetUp() override { open_instance(work); }

  // Makes `at` a new instance on `kBranch` and the repository of the helpers.
  void open_instance(const fs::path& at) {
    work = at;
    ASSERT_TRUE(call.run(repository::create_repository_instance(work, kIds)));
    tree_pipeline = commit_tree_pipeline(
        [](DeletionStepInputs in) -> asio::awaitable<CommitOutcome<void>> {
          if (in.deleted.size() + in.below_deleted.size() != 0)
            co_return std::unexpected(CommitError::internal("no deletions are staged in these tests"));
          co_return CommitOutcome<void>{};
        });
    steps.pipeline = [this](const CommitTreeInput& in) { return finish_tree(in); };
    ASSERT_TRUE(with_repository<bool>([](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await repository::store_current_anchor_branch(*repo, kBranch)).has_value();
    }));
  }

  // Runs `body` with the repository opened as a call would (write token
  // held), then makes its writes durable.
  template <class T>
  T with_repository(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    return call.run([&]() -> asio::awaitable<T> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      EXPECT_TRUE(opened) << opened.error().display();
      T out = co_await body(*opened);
      auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
      EXPECT_TRUE(scope);
      co_return out;
    }());
  }

  // Stages `files` (path -> content; folders made as needed) on a staged
  // state built on `base` (all zero: the empty state) and points the
  // staged anchor at it.
  Hash32 stage(const Hash32& base, const std::map<std::string, std::string>& files,
               const Hash32& last_sync = Hash32{}) {
    return with_repository<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      const state::StoreAccess& access = *repo->access;
      auto opened = co_await state::open_state_header(access, base);
      EXPECT_TRUE(opened);
      state::State& s = **opened;
      if (!state::is_zero_hash(base)) state::base_state_on_reference(s, base);
      for (const auto& [path, content] : files) {
        auto node = co_await put_file(s, access, path, content);
        EXPECT_TRUE(node) << node.error().display();
      }
      if (!state::is_zero_hash(last_sync)) state::set_state_last_sync(s, last_sync);
      s.mark_dirty();
      auto stored = co_await state::store_state(s, access);
      EXPECT_TRUE(stored) << stored.error().display();
      EXPECT_TRUE(co_await repository::store_staged_anchor(*repo, *stored));
      co_return *stored;
    });
  }

  // Marks `path` of the staged state `staged` dirty without staging it and
  // points the staged anchor at the result: a change a commit leaves behind.
  bool mark_dirty_only(const Hash32& staged, const std::string& path) {
    return with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto s = co_await state::open_state_header(*repo->access, staged);
      if (!s) co_return false;
      auto found = co_await state::find_node_by_path(**s, *repo->access, path, {});
      if (!found) co_return false;
      state::MarkRequest mark;
      mark.node = found->node;
      mark.dirty = state::MarkPart{state::node_flags::DirtyModify, true};
      if (!co_await state::mark_node_and_ancestors(**s, *repo->access, mark)) co_return false;
      auto stored = co_await state::store_state(**s, *repo->access);
      co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
    });
  }

  CommitOutcome<Hash32> commit(Switches switches = {}) {
    call.context->filter_bypass = switches.force;
    call.context->dry_run = switches.dry_run;
    auto out = with_repository<CommitOutcome<Hash32>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<Hash32>> {
          CommitRequest request;
          request.message = "change";
          co_return co_await run_commit_in_filesystem_operation(repo, request, steps);
        });
    call.context->filter_bypass = false;
    call.context->dry_run = false;
    return out;
  }

  struct Records {
    Hash32 current{};
    std::optional<Hash32> staged;
    Hash32 head{};
  };
  Records records() {
    return with_repository<Records>([](repository::SharedRepository repo) -> asio::awaitable<Records> {
      Records r;
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (anchor) r.current = anchor->current_id;
      if (auto staged = co_await repository::load_staged_anchor(*repo)) r.staged = *staged;
      if (auto head = co_await branch::load_branch_record(branch_handle_of(*repo), branch::kBranchHeadRecord, kBranch))
        r.head = *head;
      co_return r;
    });
  }

  state::StateHeader header_of(const Hash32& revision) {
    return with_repository<state::StateHeader>(
        [&](repository::SharedRepository repo) -> asio::awaitable<state::StateHeader> {
          auto opened = co_await state::open_state_header(*repo->access, revision);
          EXPECT_TRUE(opened) << opened.error().display();
          co_return opened ? (*opened)->header() : state::StateHeader{};
        });
  }

  void set_head(const Hash32& head) {
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await branch::store_branch_record(branch_handle_of(*repo), branch::kBranchHeadRecord, kBranch, head))
          .has_value();
    }));
  }

  // One commit from the empty state: revision 1 with a.txt and d/b.txt.
  Hash32 first_revision() {
    stage(Hash32{}, {{"a.txt", "alpha"}, {"d/b.txt", "beta"}});
    auto first = commit();
    EXPECT_TRUE(first) << first.error().display();
    return first.value_or(Hash32{});
  }

 private:
  static state::NodeAddress address_of(const Hash32& hash) {
    state::NodeAddress a{};
    std::copy(hash.begin(), hash.end(), a.begin());
    a[32] = 0x1D;  // a content identity
    return a;
  }

  // Adds or changes the file at `path`, staging it and its folders.
  asio::awaitable<state::StateResult<NodeId>> put_file(state::State& s, const state::StoreAccess& access,
                                                       const std::string& path, const std::string& content) {
    fs::create_directories((work / path).parent_path());
    vossel::testing::write_file(work / path, content);
    auto stored = co_await state::store_state_record(
        access, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    if (!stored) co_return std::unexpected(std::move(stored).error());
    NodeId parent = state::ROOT_NODE;
    std::size_t begin = 0;
    for (;;) {
      const std::size_t slash = path.find('/', begin);
      const bool last = slash == std::string::npos;
      const std::string name = path.substr(begin, last ? std::string::npos : slash - begin);
      const std::string so_far = path.substr(0, last ? path.size() : slash);
      auto found = co_await state::find_node_by_path(s, access, so_far, {});
      NodeId id = found ? found->node : state::INVALID_NODE;
      std::uint16_t staged_bits = state::node_flags::StagedModify;
      if (!found) {
        state::Node record;
        record.flags = last ? state::node_flags::File : state::node_flags::NoFlags;
        record.name_hash = state::hash_node_name(name);
        auto added = co_await state::attach_child_node(s, access, parent, record, name);
        if (!added) co_return std::unexpected(std::move(added).error());
        id = *added;
        staged_bits = state::node_flags::StagedAdd;
      }
      if (last) {
        auto block = co_await state::get_state_node_block(s, access, state::block_index_of(id));
        if (!block) co_return std::unexpected(std::move(block).error());
        {
          std::unique_lock guard((*block)->lock);
          state::Node n = (*block)->content.image.node(state::slot_of(id));
          n.address = address_of(*stored);
          n.size = content.size();
          (*block)->content.image.set_node(state::slot_of(id), n);
        }
        state::mark_node_block_dirty(s, *block, state::block_index_of(id));
        state::MarkRequest mark;
        mark.node = id;
        mark.staged = state::MarkPart{staged_bits, true};
        auto marked = co_await state::mark_node_and_ancestors(s, access, mark);
        if (!marked) co_return std::unexpected(std::move(marked).error());
        co_return id;
      }
      parent = id;
      begin = slash + 1;
    }
  }

  asio::awaitable<CommitOutcome<void>> finish_tree(const CommitTreeInput& in) {
    if (auto finished = co_await tree_pipeline(in); !finished) co_return finished;
    if (session) {
      const fs::path file = dir / "upload.bin";
      const auto bytes = vossel::testing::noise(4096, 3);
      vossel::testing::write_file(file, std::string(bytes.begin(), bytes.end()));
      auto store = std::make_shared<write::test::ForwardingStore>(in.repository->record->stores.immutable);
      store->fail_puts = failing_local_store;
      write::StoreContext context;
      context.target.store = store;
      context.target.partition = in.repository->id();
      context.target.session = session;
      context.target.tracker = *in.tracker;
      context.target.remote_retry = write::test::quick_retry();
      auto written = co_await write_file_content(file, storage::Id16{0x55}, context);
      if (!written) co_return std::unexpected(std::move(written).error());
    }
    if (during_pipeline) co_await during_pipeline(*in.repository);
    co_return CommitOutcome<void>{};
  }

 protected:
  // The file system's clock as a freshly written file shows it, in
  // milliseconds.
  std::uint64_t file_system_now() {
    const fs::path scratch = dir / "clock";
    vossel::testing::write_file(scratch, "t");
    struct stat info {};
    if (::stat(scratch.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
  }

  static void set_file_time(const fs::path& file, std::uint64_t millis) {
    const timespec at{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000};
    const timespec both[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), both, 0), 0);
  }

  // A same-size save of `saved` over `file` right after the commit read it,
  // in the clock tick of the time read for it, which the save keeps. The tick
  // is set a little ahead of the clock so that it stands for "now" however
  // fast the commit runs; the stand-in pipeline saves, then waits on the
  // clock itself until the tick is over. Gives the tick.
  std::uint64_t save_after_the_read(const fs::path& file, std::string saved) {
    const std::uint64_t tick = file_system_now() + 250;
    set_file_time(file, tick);
    during_pipeline = [this, file, saved, tick](const repository::Repository&) -> asio::awaitable<void> {
      vossel::testing::write_file(file, saved);
      set_file_time(file, tick);
      for (int i = 0; i < 100000 && file_system_now() <= tick; ++i) std::this_thread::yield();
      co_return;
    };
    return tick;
  }
};

}  // namespace vossel::commit::fixture
