// Branch information of a linked repository named by a link path, on a real
// working copy whose current state links repository "outer", which itself
// links repository "inner" (the linked states and branch records kept in
// the working copy's stores under their own ids, as links are): the path
// may run through the nested link. An archive that selects a layer kept the
// same way reaches it before its link selection is looked at.

#include "client_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/cloned_branch.hpp"
#include "vossel/branch/same_store_handle.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/sync/sync_services.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::test {
namespace {

state::RepositoryId repository_id(std::uint8_t n) {
  state::RepositoryId id{};
  id.fill(n);
  return id;
}

vossel::branch::BranchId branch_id(std::uint8_t n) {
  vossel::branch::BranchId id{};
  id.fill(n);
  return id;
}

const state::RepositoryId kOuter = repository_id(0x0a);
const state::RepositoryId kInner = repository_id(0x0b);
const vossel::branch::BranchId kOuterMain = branch_id(0x1a);
const vossel::branch::BranchId kInnerMain = branch_id(0x1b);

// A link node `name` at the root of `holder` mounting the root of `pinned`
// (a stored state of `linked`), with its entry in the link list.
asio::awaitable<std::string> add_root_link(state::State& holder, const state::StoreAccess& access, std::string name,
                                           state::RepositoryId linked, state::Hash32 pinned) {
  state::NodeAddress address{};
  std::copy(pinned.begin(), pinned.end(), address.begin());
  std::copy(linked.begin(), linked.end(), address.begin() + 32);
  auto node = co_await state::test::add_node(holder, access, name, state::ROOT_NODE, false, state::node_flags::Link,
                                             address, state::ROOT_NODE);
  if (!node) co_return node.error().display();
  link::LinkListEntry entry;
  entry.link_id = linked;
  entry.signature = pinned;
  entry.local_node = *node;
  auto added = co_await state::add_state_link(holder, access, entry);
  co_return added ? std::string() : added.error().display();
}

// Branch `name` of `id` (named so in its metadata), kept locally; with a
// `parent`, a branch of it rather than a root one.
asio::awaitable<std::string> add_main_branch(const vossel::branch::RepositoryHandle& main, state::RepositoryId id,
                                             vossel::branch::BranchId branch, std::string name = "main",
                                             std::optional<vossel::branch::BranchId> parent = std::nullopt) {
  const vossel::branch::SharedRepository handle = vossel::branch::handle_in_same_stores(main, id);
  std::vector<std::uint8_t> block;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto entry =
      store_handles::append_metadata_entry(block, "name", {bytes, name.size()}, store_handles::MetadataValueType::Text);
  if (!entry) co_return "metadata entry";
  if (parent && !store_handles::append_metadata_entry(block, "parent", *parent, store_handles::MetadataValueType::Id))
    co_return "metadata entry";
  auto metadata = co_await vossel::branch::write_branch_metadata_blob(*handle, block);
  if (!metadata) co_return metadata.error().display();
  const vossel::branch::ClonedBranch records{name, branch, *metadata, {}};
  auto made = co_await vossel::branch::create_cloned_branch_records(*handle, records);
  co_return made ? std::string() : made.error().display();
}

// Stores "inner" (one file), "outer" (a link "inner" to it) and a current
// state holding a link "outer" to that; the current anchor moves there.
asio::awaitable<std::string> link_outer_and_inner(fs::path work) {
  auto token = co_await vossel::repository::acquire_repository_write_token(work);
  auto opened = co_await vossel::repository::open_repository_for_call(token, work);
  if (!opened) co_return opened.error().display();
  const vossel::repository::SharedRepository repository = *opened;
  const auto store = repository->record->stores.immutable;
  const auto fresh = [] { return std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false); };

  const auto inner_access = state::local_store_access(store, kInner);
  auto inner = fresh();
  auto file = co_await state::test::add_node(*inner, *inner_access, "x.txt", state::ROOT_NODE, true);
  if (!file) co_return file.error().display();
  auto inner_pin = co_await state::store_state(*inner, *inner_access);
  if (!inner_pin) co_return inner_pin.error().display();

  const auto outer_access = state::local_store_access(store, kOuter);
  auto outer = fresh();
  if (auto e = co_await add_root_link(*outer, *outer_access, "inner", kInner, *inner_pin); !e.empty()) co_return e;
  auto outer_pin = co_await state::store_state(*outer, *outer_access);
  if (!outer_pin) co_return outer_pin.error().display();

  auto top = fresh();
  if (auto e = co_await add_root_link(*top, *repository->access, "outer", kOuter, *outer_pin); !e.empty()) co_return e;
  auto current = co_await state::store_state(*top, *repository->access);
  if (!current) co_return current.error().display();
  auto anchored = co_await vossel::repository::store_current_anchor(*repository, *current);
  if (!anchored) co_return anchored.error().display();

  const vossel::branch::RepositoryHandle main = sync::branch_handle_of(*repository, {});
  if (auto e = co_await add_main_branch(main, kOuter, kOuterMain); !e.empty()) co_return e;
  if (auto e = co_await add_main_branch(main, kInner, kInnerMain); !e.empty()) co_return e;
  auto flushed = co_await vossel::repository::flush_repository_stores(repository->record->stores, "flushing");
  co_return flushed ? std::string() : flushed.error().display();
}

struct BranchInfoLinks : ClientFixture {
  fs::path work = dir / "work";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(create_repository(work));
    auto context = std::make_shared<vossel::storage::ExecutionContext>();
    context->local_only = true;
    const std::optional<std::string> linked = vossel::testing::run_on_pool(
        vossel::storage::carry_detail::run_with_context<std::string>(context, link_outer_and_inner(work)));
    ASSERT_EQ(linked.value_or("did not finish"), "");
  }

  Ran info(const std::string& link) {
    return run([&](VosselEventCallback cb) {
      return branch::info(local_globals(work), branch::VosselBranchInfoArgs{"main", link}, cb);
    });
  }
};

// Each path names the branch of the repository its last link leads to; one
// that ends on a file of the inner repository, or on nothing, sends no event.
TEST_F(BranchInfoLinks, TheBranchOfTheRepositoryTheLinkPathLeadsTo) {
  struct Case {
    const char* link;
    vossel::branch::BranchId branch;
  };
  for (const Case& c : {Case{"outer", kOuterMain}, Case{"outer/inner", kInnerMain}}) {
    SCOPED_TRACE(c.link);
    const Ran ran = info(c.link);
    ASSERT_EQ(ran.status, 0) << ran.message();
    ASSERT_EQ(ran.kinds(), (std::vector<std::uint32_t>{branch::kBranchInfoEventKind, kCompletionEventKind}));
    const auto* event = ran.events.front().payload_as<branch::VosselBranchInfoEvent>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->branch, c.branch);
    EXPECT_EQ(event->name, "main");
  }
  for (const char* link : {"outer/inner/x.txt", "outer/missing"}) {
    SCOPED_TRACE(link);
    const Ran ran = info(link);
    EXPECT_NE(ran.status, 0);
    EXPECT_EQ(ran.count(branch::kBranchInfoEventKind), 0u);
    EXPECT_NE(ran.message().find("Link not found"), std::string::npos) << ran.message();
  }
}

// A failure of the branch info step reaches the caller with its own kind and
// text, its trace ending with the frame that names the call.
TEST_F(BranchInfoLinks, AFailureEndsWithTheBranchInfoContext) {
  const Ran ran = run([&](VosselEventCallback cb) {
    return branch::info(local_globals(work), branch::VosselBranchInfoArgs{"no-such-branch", ""}, cb);
  });
  EXPECT_EQ(ran.status, 87) << ran.message();
  EXPECT_EQ(ran.message(), "branch not found: no-such-branch");
  EXPECT_EQ(ran.count(branch::kBranchInfoEventKind), 0u);
  const auto& trace = ran.completion().trace;
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2].message, "Nothing known about branch");
  EXPECT_EQ(trace.back().message, "resolving branch info");
}

const vossel::branch::BranchId kTopic = branch_id(0x1c);

// Branch "topic" here and in repository "outer", which "layer.toml" names as
// the layer "art".
asio::awaitable<std::string> add_topic_and_layer(fs::path work) {
  auto token = co_await vossel::repository::acquire_repository_write_token(work);
  auto opened = co_await vossel::repository::open_repository_for_call(token, work);
  if (!opened) co_return opened.error().display();
  const vossel::repository::SharedRepository repository = *opened;
  const vossel::branch::RepositoryHandle main = sync::branch_handle_of(*repository, {});
  if (auto e = co_await add_main_branch(main, repository->id(), kTopic, "topic", kOuterMain); !e.empty()) co_return e;
  if (auto e = co_await add_main_branch(main, kOuter, kTopic, "topic", kOuterMain); !e.empty()) co_return e;
  auto flushed = co_await vossel::repository::flush_repository_stores(repository->record->stores, "flushing");
  if (!flushed) co_return flushed.error().display();
  config::LayerConfig layers;
  config::Layer art;
  art.target_path = "art";
  std::copy(kOuter.begin(), kOuter.end(), art.repository.begin());
  layers.layers.push_back(art);
  auto saved = co_await config::save_layer_config(repository->engine_folder / "layer.toml", layers, {});
  co_return saved ? std::string() : saved.error().display();
}

// Whether repository `id` still holds the name "topic".
asio::awaitable<bool> holds_topic(fs::path work, state::RepositoryId id) {
  auto token = co_await vossel::repository::acquire_repository_write_token(work);
  auto opened = co_await vossel::repository::open_repository_for_call(token, work);
  if (!opened) co_return true;
  const vossel::branch::RepositoryHandle main = sync::branch_handle_of(**opened, {});
  auto named = co_await vossel::branch::lookup_branch_name_locally(
      *vossel::branch::handle_in_same_stores(main, id), "topic");
  co_return named.has_value();
}

// An archive whose link selection fails has archived the branch in the
// selected layer already: the layers come first, and what was reached stays.
TEST_F(BranchInfoLinks, AnArchiveReachesTheLayersBeforeAFailingLinkSelection) {
  auto context = std::make_shared<vossel::storage::ExecutionContext>();
  context->local_only = true;
  const auto engine = [&](auto awaitable) {
    using T = typename decltype(awaitable)::value_type;
    return vossel::testing::run_on_pool(
        vossel::storage::carry_detail::run_with_context<T>(context, std::move(awaitable)));
  };
  ASSERT_EQ(engine(add_topic_and_layer(work)).value_or("did not finish"), "");
  ASSERT_EQ(engine(holds_topic(work, kOuter)), std::optional<bool>(true));

  const Ran ran = run([&](VosselEventCallback cb) {
    return branch::archive(local_globals(work), {.branch = "topic", .layer = "art", .link = "nowhere"}, cb);
  });
  EXPECT_NE(ran.status, 0);
  EXPECT_NE(ran.message().find("Link not found"), std::string::npos) << ran.message();
  EXPECT_EQ(ran.count(branch::kErrorReportEventKind), 0u);
  EXPECT_EQ(engine(holds_topic(work, kOuter)), std::optional<bool>(false)) << "the layer's branch was archived";
}

}  // namespace
}  // namespace vossel::client::test
