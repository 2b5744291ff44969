/*
 * Reads a target state's tree blocks and then its name tables through the cache ahead of their
 * use. The configuration check stands apart from the pass, which does not repeat it, so the caller
 * has to ask first. The pass returns nothing: a failed listing ends it quietly, and a failed read
 * shows up just as a count of zero in the log.
 */
#include "vossel/sync/target_prefetch.hpp"

#include <chrono>
#include <cstdio>

#include "vossel/base/decimal_text.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/fragment_collection.hpp"
#include "vossel/state/state_record_cache.hpp"

namespace vossel::sync {

namespace {

constexpr std::size_t kPrefetchBlockLoads = 256;

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return base::fixed_decimal_text(seconds, 1);
}

void log_prefetched(std::size_t read, std::size_t listed, std::string_view what,
                    std::chrono::steady_clock::time_point start) {
  if (!base::log_enabled(base::kLogInfo)) return;
  base::emit_vossel_log_message(base::kLogInfo, kStateLogTarget,
                                "Prefetched " + std::to_string(read) + " of " + std::to_string(listed) + " " +
                                    std::string(what) + " in " + seconds_since(start) + "s");
}

}  // namespace

bool tree_prefetch_wanted(const repository::Repository& repository) {
  const auto& sync = repository.config.sync;
  // A missing sync section and a missing setting both mean off.
  return sync && sync->prefetch_tree.value_or(false);
}

asio::awaitable<void> prefetch_target_state(state::State& target, const state::StoreAccess& access) {
  const auto start = std::chrono::steady_clock::now();
  auto tree = co_await state::load_state_tree_header(target, access);
  // A zero block list address leaves nothing to list.
  if (!tree || state::is_zero_hash(tree->node_block_list)) co_return;

  auto blocks = co_await state::list_node_block_addresses(target, access);
  if (!blocks) co_return;
  // Counted before the list is moved into the read below.
  const std::size_t listed_blocks = blocks->size();
  const auto block_count = static_cast<std::uint32_t>(listed_blocks);
  auto blocks_read = co_await state::read_immutable_through_cache(std::move(*blocks), access, true);
  // The count is all or nothing: a failed read of 40 blocks logs "0 of 40", and the name tables
  // are still tried.
  log_prefetched(blocks_read ? listed_blocks : 0, listed_blocks, "tree blocks", start);

  auto names = co_await state::collect_block_name_table_addresses(target, access, 0, block_count, kPrefetchBlockLoads);
  const std::size_t listed_names = names.size();
  auto names_read = co_await state::read_immutable_through_cache(state::record_fragment_addresses(names), access, true);
  // Timed from the same start as the blocks: blocks done at 1.5s and names 0.5s later are logged
  // as 2.0s.
  log_prefetched(names_read ? listed_names : 0, listed_names, "name tables", start);
}

}  // namespace vossel::sync
