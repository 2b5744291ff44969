// Resolving a branch merge's conflicts by hand, and taking resolutions back.

#include <any>
#include <filesystem>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_resolution.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/stage/merge_resolution.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/util/conflict_markers.hpp"

namespace vossel::merge_start {

namespace {

constexpr std::uint32_t kPathResolvedEvent = 42;
constexpr std::uint32_t kResolveFinishedEvent = 43;
constexpr std::uint32_t kPathUnresolvedEvent = 31;
constexpr std::uint32_t kUnresolveFinishedEvent = 32;

// Whether `inside` lies at or below `root`, component by component.
bool lies_below(const std::filesystem::path& root, const std::filesystem::path& inside) {
  auto r = root.begin();
  auto i = inside.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;
    if (i == inside.end() || *r != *i) return false;
  }
  return true;
}

asio::awaitable<MergeResult<state::SharedState>> load_branch_merge(const repository::Repository& repository) {
  auto current = co_await repository::poll_load_current_anchor(repository);
  if (!current) co_return std::unexpected(MergeError(std::move(current).error()).context("loading current anchor"));
  Hash32 id = current->anchor;
  auto staged = co_await repository::poll_load_staged_anchor(repository);
  if (!staged) co_return std::unexpected(MergeError(std::move(staged).error()).context("loading staged anchor"));
  if (*staged && !state::is_zero_hash(**staged)) id = **staged;
  auto opened = co_await state::open_state_header(*repository.access, id);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context("deserializing staged state"));
  auto kind = check_merge_kind(**opened, MergeKind::Merge);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  co_return std::move(*opened);
}

asio::awaitable<MergeResult<void>> store_resolved(const repository::Repository& repository, state::State& staged) {
  auto stored = co_await state::store_state(staged, *repository.access);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing staged state"));
  auto anchored = co_await repository::store_staged_anchor(repository, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("storing staged anchor"));
  co_return MergeResult<void>{};
}

bool unresolved_conflict(std::uint16_t flags) {
  return (flags & state::node_flags::StagedMergeConflict) == state::node_flags::StagedMergeConflict &&
         (flags & state::node_flags::StagedMergeResolved) != state::node_flags::StagedMergeResolved;
}

}  // namespace

MergeResult<std::vector<std::string>> contain_merge_paths(const repository::Repository& repository,
                                                          const std::vector<std::string>& paths) {
  const std::string root = repository.working_tree.string();
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(repository.working_tree, ec);
  std::vector<std::string> out;
  for (const auto& text : paths) {
    std::string absolute = text;
    if (!std::filesystem::path(text).is_absolute()) absolute = (repository.working_tree / text).string();
    auto relative = path::relativize_path_under_root(root, absolute, path::RootCaseRule::Exact);
    if (!relative) return std::unexpected(MergeError(std::move(relative).error()).context("Invalid path " + text));
    std::string rel(path::path_ref_as_str(*relative));
    const auto resolved = std::filesystem::weakly_canonical(repository.working_tree / rel, ec);
    if (ec || !lies_below(real_root, resolved))
      return std::unexpected(MergeError::make(error_set::InvalidPath{text}).context("Invalid path " + text));
    out.push_back(std::move(rel));
  }
  return out;
}

asio::awaitable<MergeResult<void>> merge_resolve(const repository::Repository& repository,
                                                 std::vector<std::string> paths) {
  auto staged = co_await load_branch_merge(repository);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  auto relative = contain_merge_paths(repository, paths);
  if (!relative) co_return std::unexpected(std::move(relative).error());
  // Markers first: a refusal leaves every path as it was.
  for (const auto& path : *relative) {
    auto scan = co_await util::scan_file_for_conflict_markers(repository.working_tree / path);
    if (!scan)
      co_return std::unexpected(MergeError::internal(scan.error().message.empty() ? "I/O error " + std::to_string(scan.error().os_error) : scan.error().message)
                                    .context("checking " + path + " for conflict markers"));
    if (*scan == util::ConflictMarkerScan::MarkersPresent)
      co_return std::unexpected(MergeError::make(error_set::Conflict{path}));
  }
  const stage::StagedMergeRewrite resolve = [](std::uint16_t flags) -> std::optional<std::uint16_t> {
    if (!unresolved_conflict(flags)) return std::nullopt;
    return static_cast<std::uint16_t>((flags & ~(stage::kMergeMineBit | stage::kMergeTheirsBit)) |
                                      state::node_flags::StagedMergeResolved);
  };
  std::size_t resolved = 0;
  for (const auto& path : *relative) {
    auto edit = co_await stage::edit_staged_merge_path(**staged, *repository.access, path, resolve);
    if (!edit) co_return std::unexpected(MergeError(std::move(edit).error()));
    if (*edit == stage::StagedMergeEdit::Changed) {
      ++resolved;
      storage::emit_engine_event(storage::EngineEvent{kPathResolvedEvent, std::any(MergePathEventData{path})});
    } else {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Path " + path + " is not an unresolved merge conflict, ignoring it");
    }
  }
  if (resolved == 0) co_return std::unexpected(MergeError::internal("No conflict to resolve"));
  auto stored = co_await store_resolved(repository, **staged);
  if (!stored) co_return stored;
  storage::emit_engine_event(storage::EngineEvent{kResolveFinishedEvent, std::any{}});
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<void>> merge_unresolve(const repository::Repository& repository,
                                                   std::vector<std::string> paths) {
  auto staged = co_await load_branch_merge(repository);
  if (!staged) co_return std::unexpected(std::move(staged).error());
  auto relative = contain_merge_paths(repository, paths);
  if (!relative) co_return std::unexpected(std::move(relative).error());
  const stage::StagedMergeRewrite unresolve = stage::merge_flags_unresolved;
  std::size_t returned = 0;
  for (const auto& path : *relative) {
    auto edit = co_await stage::edit_staged_merge_path(**staged, *repository.access, path, unresolve);
    if (!edit) co_return std::unexpected(MergeError(std::move(edit).error()));
    if (*edit == stage::StagedMergeEdit::Changed) {
      ++returned;
      storage::emit_engine_event(storage::EngineEvent{kPathUnresolvedEvent, std::any(MergePathEventData{path})});
    } else {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Path " + path + " is not a resolved merge conflict, ignoring it");
    }
  }
  if (returned == 0) co_return std::unexpected(MergeError::internal("No conflict to unresolve"));
  // The staged state holds a conflict again.
  (*staged)->update_header([](state::StateHeader& h) { h.flags |= merge::kMergeConflictsMark; });
  (*staged)->mark_dirty();
  auto stored = co_await store_resolved(repository, **staged);
  if (!stored) co_return stored;
  storage::emit_engine_event(storage::EngineEvent{kUnresolveFinishedEvent, std::any{}});
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge_start
