// The content check that runs before a realization touches the disk: every
// file content the run will write is read from the local store and checked
// against its address, so that damaged bytes fail the run while the working
// copy is still as it was.

#include <asio/this_coro.hpp>
#include <cstring>
#include <string>
#include <utility>

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/defrag/list_window.hpp"
#include "vossel/defrag/tree_walk.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::realize::detail {

namespace {

using error_set::StorageError;
using ContentCheckOutcome = std::expected<void, StorageError>;

// Contents checked at once; each holds one fragment in memory at a time.
constexpr std::size_t kContentChecksInFlight = 16;

bool is_damage(const StorageError& error) { return storage::find_content_damage(error) != nullptr; }

// The fragment at `address`, checked. Only damage counts: a fragment the
// local store does not hold, or cannot serve now, is left to the write,
// which fetches and checks it. With a peer, damaged local bytes are fetched
// again first (the peer's copy replaces them), as the write would.
asio::awaitable<std::expected<std::optional<store::StoredFragment>, StorageError>> load_checked(
    const read::ReadContext& local, const read::ReadContext& full, const storage::Address& address) {
  auto got = co_await read::load_fragment(local, address);
  if (got) co_return std::optional<store::StoredFragment>(std::move(*got));
  if (!is_damage(got.error())) co_return std::optional<store::StoredFragment>();
  if (!full.peer) co_return std::unexpected(std::move(got).error());
  auto healed = co_await read::load_fragment(full, address);
  if (healed) co_return std::optional<store::StoredFragment>(std::move(*healed));
  if (!is_damage(healed.error())) co_return std::optional<store::StoredFragment>();
  co_return std::unexpected(std::move(healed).error());
}

// Checks the fragment and, for a list, every fragment below it.
asio::awaitable<ContentCheckOutcome> check_fragment_tree(read::ReadContext local, read::ReadContext full,
                                                         storage::Address address, std::size_t depth) {
  auto loaded = co_await load_checked(local, full, address);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  if (!*loaded || ((*loaded)->header.flags & storage::kFragmentFlagFragmented) == 0) co_return ContentCheckOutcome{};
  // Deeper trees are refused by the reader itself, with its own message.
  if (depth >= defrag::kMaxWalkDepth) co_return ContentCheckOutcome{};
  const defrag::ListEntries entries{std::span<const std::uint8_t>((*loaded)->payload)};
  for (std::size_t i = 0; i < entries.count(); ++i) {
    storage::Address child{entries.at(i).hash, address.tail};
    auto checked = co_await check_fragment_tree(local, full, child, depth + 1);
    if (!checked) co_return checked;
  }
  co_return ContentCheckOutcome{};
}

bool view_admits_file(const ChangesRealization& run, const state::PathValue& path) {
  if (run.filter == nullptr) return true;
  const filter::FilterPosition parent = filter::filter_match_path(*run.filter, path::vossel_path_value_parent(path));
  return filter::filter_admits_path(*run.filter, parent, path, false, filter::kFilterViewSet, true).decision ==
         filter::kFilterAdmitted;
}

bool changes_only_add(const state::ChangeList& changes) {
  for (const state::NodeChange& change : changes)
    if (change.action != state::change_action::Add) return false;
  return true;
}

bool keeps_stored_content(const state::NodeChange& change) {
  return change.action == state::change_action::Move && !change.from.mapping.path.is_root() &&
         std::memcmp(change.from.address.data(), change.to.address.data(), 32) == 0;
}

RealizeResult<void> damage_failure(StorageError error, const state::NodeChange& change) {
  return std::unexpected(error_set::RealizeError(std::move(error))
                             .context("Failed to check the stored content of " +
                                      std::string(path::path_ref_as_str(change.to.mapping.path)) +
                                      " before changing the working copy"));
}

}  // namespace

asio::awaitable<RealizeResult<void>> check_contents_before_realize(const ChangesRealization& run,
                                                                   const state::ChangeList& changes) {
  if (run.leave_disk_alone || changes_only_add(changes)) co_return RealizeResult<void>{};
  read::ReadContext local = run.store;
  local.settings.use_peer = false;
  local.settings.decode = true;
  read::ReadContext full = run.store;
  full.settings.decode = true;

  // Each outcome carries its change, for the message.
  using Tagged = std::pair<const state::NodeChange*, ContentCheckOutcome>;
  using ContentChecks = state::TaskGroup<Tagged>;
  ContentChecks checks(co_await asio::this_coro::executor);
  RealizeResult<void> result;
  // A check that ended abnormally found no damage: the write reads the
  // content again and reports what it meets.
  auto collect = [&result](ContentChecks::Outcome outcome) {
    if (!result || !outcome || outcome->second) return;
    result = damage_failure(std::move(outcome->second).error(), *outcome->first);
  };
  for (const state::NodeChange& change : changes) {
    if (!result) break;
    if (change.action == state::change_action::Delete) continue;
    if (change.flags & state::change_flags::HoldsContent) continue;
    if (keeps_stored_content(change)) continue;
    auto node = co_await state::read_change_state_node(change.to);
    // An unreadable node fails the producer, with its own context.
    if (!node || !node->is_file() || !view_admits_file(run, change.to.mapping.path)) continue;
    const storage::Address address = storage_address(node->address);
    if (address.hash == storage::Hash32{}) continue;
    checks.spawn([](const state::NodeChange* change, read::ReadContext local, read::ReadContext full,
                    storage::Address address) -> asio::awaitable<Tagged> {
      auto outcome = co_await check_fragment_tree(std::move(local), std::move(full), address, 0);
      co_return Tagged{change, std::move(outcome)};
    }(&change, local, full, address));
    while (auto done = checks.try_next()) collect(std::move(*done));
    while (checks.outstanding() >= kContentChecksInFlight) {
      auto done = co_await checks.next();
      if (done) collect(std::move(*done));
    }
  }
  for (;;) {
    auto done = co_await checks.next();
    if (!done) break;
    collect(std::move(*done));
  }
  co_return result;
}

}  // namespace vossel::realize::detail
