#pragma once
// Starting a comparison of two states with the working copy for a path the
// user names (the scope): the repository filter is applied to the scope, the
// scope is resolved in both states and on disk, following it into linked
// states while the link's mount exists on disk as a directory, and the
// producer task that sends the difference items is started behind a
// 1000-item stream. The producer itself belongs to the working-tree diff and
// is handed in. A held-back scope gives a stream that ends at once (the
// caller learns why through event 102). Nothing is spawned when an error is
// returned. A repository without a working tree fails with "repository
// context has no working-tree path".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/state/diff_stream.hpp"
#include "vossel/state/repository_filter.hpp"

namespace vossel::state {

// Working-tree entry kinds of a probe.
inline constexpr std::uint8_t kWorkingTreeDirectory = 0;
inline constexpr std::uint8_t kWorkingTreeFile = 1;
inline constexpr std::uint8_t kWorkingTreeMissing = 2;

struct ScopedDiffSide {
  SharedState state;
  std::shared_ptr<const StoreAccess> access;
};

struct WorkingTreeRepository {
  std::optional<std::filesystem::path> working_tree;
  std::shared_ptr<const RepositoryFilter> filter = admit_all_filter();
  LinkOpener open_link;  // empty: links are never entered
};

// Where the producer starts.
struct WorkingTreeDiffStart {
  ScopedDiffSide first;
  ScopedDiffSide second;
  NodeId first_node = INVALID_NODE;
  NodeId second_node = INVALID_NODE;
  std::uint8_t disk_kind = kWorkingTreeDirectory;  // of the last prefix probed
  std::uint32_t prefix = 0;                        // display bytes of the scope in front of the innermost link reached
  std::vector<PathValue> mount_paths;              // link mount paths, each display text once
  FilterState filter_state;
  std::uint16_t mode = 0;
};

// The working-tree diff's producer for a start.
using WorkingTreeProducer = std::function<StreamProducer(WorkingTreeDiffStart)>;

// With the set-aside bits applied: true for "." and the empty path, or when
// no applicable rule set is pending; otherwise the folder decision.
bool filter_pending_state_admits(const RepositoryFilter& filter, const FilterState& state, std::string_view key,
                                 std::uint16_t mode);
// Whether the filter holds `path` back, evaluated as a directory.
bool filter_holds_back_path(const RepositoryFilter& filter, const FilterState& state, const PathValue& path,
                            std::uint16_t mode);
// The same, announcing a held-back path as event 102.
bool announce_filter_decision(const RepositoryFilter& filter, const FilterState& state, const PathValue& path,
                              std::uint16_t mode);

// The kind of the entry at a repository-relative path below the working
// tree: "repository context has no working-tree path" without one; a path
// that cannot be placed fails with the context "placing the mount below the
// root"; a missing entry, also one below a file, is kWorkingTreeMissing.
asio::awaitable<StateResult<std::uint8_t>> probe_working_tree_kind(std::string_view path,
                                                                   const WorkingTreeRepository& repository,
                                                                   bool last_component);

// The value, or an `Internal` error whose frame carries `context`.
StateResult<std::uint32_t> checked_u32_with_context(std::uint64_t value, std::string_view context);

// The mount paths of the links of `states` below their roots
// (`collect_distinct_link_mount_paths` with the empty base): a link whose
// node gives no path is left out, a failure to resolve it logged; each display
// text once, in first-seen order. A link list that cannot be read fails.
asio::awaitable<StateResult<std::vector<PathValue>>> collect_link_mount_paths(std::span<const ScopedDiffSide> states);

// The link mounts handed to the producer: those of the two states below
// their roots; those below the two nodes the descent ended on, relative to
// them; or none.
enum class LinkMountMode : std::uint8_t { States = 0, Nodes = 1, None = 2 };

asio::awaitable<StateResult<StateDiffStream>> open_scoped_working_tree_diff(
    const WorkingTreeRepository& repository, ScopedDiffSide first, ScopedDiffSide second, const PathValue& scope,
    std::uint16_t mode, std::uint8_t override_byte, LinkMountMode link_mode, const WorkingTreeProducer& producer);

}  // namespace vossel::state
