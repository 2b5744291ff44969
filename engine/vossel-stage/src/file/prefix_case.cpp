/*
 * Finds how requested paths are spelled on disk, whatever letter case they were given in. A lookup
 * resolves one name by asking for its case variants inside a parent folder whose spelling is
 * already known, so work has to run from the top folder down. One path is resolved component by
 * component; a set of prefixes is resolved level by level, with the lookups of a level running at
 * once and their answers kept in a map that the next level reads its parents from.
 */
#include <algorithm>
#include <asio/this_coro.hpp>
#include <map>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/stage/dirty_tracking.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::stage {

namespace {

// Unfinished lookups of one level at most; one more waits for a finished one.
constexpr std::size_t kCaseTaskLimit = 1000;

// A path without a slash is its own last name.
std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty components are dropped, so "/a//b/" gives "a" and "b", and an empty path gives none. The
// results are views into `path`, which must outlive them.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Joins the first `count` parts; `count` must not exceed the number of parts. From "a", "b", "c" a
// count of 2 gives "a/b", and 0 gives an empty string.
std::string join_components(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out = join_relative_name(out, parts[i]);
  return out;
}

using Resolved = std::pair<std::string, std::optional<OnDiskName>>;  // requested ancestor, its spelling

// Takes its strings by value, so a running task doesn't depend on the caller's loop variables. The
// requested ancestor travels with the answer because tasks may finish in another order than they
// were started.
asio::awaitable<Resolved> resolve_one(std::shared_ptr<working_copy::FilesystemOperation> operation, std::string ancestor,
                                      std::string directory) {
  auto found = co_await resolve_on_disk_name_case(std::move(operation), ancestor, std::move(directory));
  co_return Resolved{std::move(ancestor), std::move(found)};
}

}  // namespace

// An empty directory adds no slash, which keeps top-level names relative: "" and "a" give "a", not
// "/a".
std::string join_relative_name(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out.append(directory).append("/").append(name);
  return out;
}

// `directory` must already be in its on-disk spelling; only the last name of `path` is looked up
// in it. No value means the name is missing or its spelling can't be decided.
asio::awaitable<std::optional<OnDiskName>> resolve_on_disk_name_case(
    std::shared_ptr<working_copy::FilesystemOperation> operation, std::string path, std::string directory) {
  const std::string name(last_name(path));
  // No shortcut through "does the path exist as written": where letter case is
  // ignored that answers yes for another spelling, so the listing decides.
  auto variants = co_await working_copy::provider_find_case_variants(
      operation, path::VosselPath::from_display(directory), name);
  if (!variants) {
    // A folder that can be searched but not listed (no read permission, a
    // name that is not text) still answers for the name as written, so the
    // components below it can be resolved.
    auto exists = co_await working_copy::provider_path_metadata(
        std::move(operation), path::VosselPath::from_display(join_relative_name(directory, name)));
    if (!exists || exists->kind == working_copy::PathKind::Absent) co_return std::nullopt;
    co_return OnDiskName{path, join_relative_name(directory, name)};
  }
  // An exact match wins over other spellings. With "Foo" and "foo" on disk, "foo" is picked, but
  // "FOO" matches neither and has two candidates, so it stays unresolved. A single variant is
  // taken whatever its case.
  const auto exact = std::ranges::find(*variants, name, &working_copy::DirectoryEntry::name);
  const working_copy::DirectoryEntry* picked = nullptr;
  if (exact != variants->end())
    picked = &*exact;
  else if (variants->size() == 1)
    picked = &variants->front();
  if (!picked) co_return std::nullopt;
  co_return OnDiskName{path, join_relative_name(directory, picked->name)};
}

// The requested and the on-disk path grow side by side: for "src/Main.c" with "Src/main.c" on
// disk, the second lookup searches "Src", not "src". The first unresolved component ends the walk
// without a value, while an empty path gives an empty string.
asio::awaitable<std::optional<std::string>> match_path_case_on_disk(
    std::shared_ptr<working_copy::FilesystemOperation> operation, std::string_view path) {
  std::string requested, on_disk;
  for (const std::string_view part : components_of(path)) {
    requested = join_relative_name(requested, part);
    auto found = co_await resolve_on_disk_name_case(operation, requested, on_disk);
    if (!found) co_return std::nullopt;
    on_disk = std::move(found->on_disk);
  }
  co_return on_disk;
}

asio::awaitable<StageResult<std::vector<PrefixCase>>> resolve_prefix_case_on_disk(
    std::shared_ptr<working_copy::FilesystemOperation> operation, std::vector<std::string> prefixes) {
  // Every ancestor of every prefix, by depth: a level is resolved inside the
  // spellings the level above found, so each folder is asked about once.
  std::vector<std::vector<std::string>> levels;
  for (const auto& prefix : prefixes) {
    const auto parts = components_of(prefix);
    if (levels.size() < parts.size()) levels.resize(parts.size());
    // "a/b" and "a/c" put "a" twice into the first level and "a/b", "a/c" into the second. The
    // sort and unique below reduce "a" to one lookup.
    for (std::size_t depth = 1; depth <= parts.size(); ++depth) levels[depth - 1].push_back(join_components(parts, depth));
  }
  // The empty root entry is the parent of every first-level name; without it no lookup would
  // start.
  std::map<std::string, std::optional<std::string>> spelled{{"", std::string()}};
  const auto executor = co_await asio::this_coro::executor;
  bool joined_all = true;
  for (auto& level : levels) {
    std::ranges::sort(level);
    level.erase(std::unique(level.begin(), level.end()), level.end());
    state::TaskGroup<Resolved> group(executor);
    auto take = [&](std::optional<state::TaskGroup<Resolved>::Outcome> outcome) {
      if (!outcome) return;
      if (!*outcome) {
        // Only noted here, so that the remaining tasks of the level are still collected before the
        // error is returned.
        joined_all = false;
        return;
      }
      auto& [ancestor, found] = **outcome;
      spelled[ancestor] = found ? std::optional<std::string>(std::move(found->on_disk)) : std::nullopt;
    };
    for (const auto& ancestor : level) {
      const auto slash = ancestor.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string() : ancestor.substr(0, slash);
      // This reference stays valid while finished lookups add entries, since inserting into a
      // std::map moves no element. The parent belongs to the level above, whose answers are all in
      // by now.
      const auto& parent_spelling = spelled[parent];
      if (!parent_spelling) {
        // Nothing can be found below an unresolved parent, so the miss is handed down without a
        // disk lookup.
        spelled[ancestor] = std::nullopt;
        continue;
      }
      while (group.outstanding() >= kCaseTaskLimit) take(co_await group.next());
      group.spawn(resolve_one(operation, ancestor, *parent_spelling));
    }
    while (group.outstanding() > 0) take(co_await group.next());
    if (!joined_all)
      co_return std::unexpected(error_set::StageError::internal("a letter-case lookup ended abnormally")
                                    .context("Failed to join task"));
  }

  std::vector<PrefixCase> out;
  out.reserve(prefixes.size());
  std::size_t resolved = 0;
  for (auto& prefix : prefixes) {
    // Rebuilt from its components to match the map's keys: "a//b/" is looked up as "a/b".
    const std::string key = join_components(components_of(prefix), components_of(prefix).size());
    // Copied, not moved out of the map, because a repeated prefix reads the same entry again. The
    // output keeps the order and the duplicates of the input.
    std::optional<std::string> on_disk = spelled[key];
    if (on_disk) ++resolved;
    out.push_back(PrefixCase{std::move(prefix), std::move(on_disk)});
  }
  VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
             "Resolved " + std::to_string(resolved) + " of " + std::to_string(out.size()) + " shared ancestor prefixes");
  co_return out;
}

}  // namespace vossel::stage
