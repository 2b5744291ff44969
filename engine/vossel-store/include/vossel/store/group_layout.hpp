#pragma once
// The store's group layout as read from disk at open and reload: which group
// folders exist, each group's level outcome, and from them each group's
// starting bucket counts and the store's format version.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "vossel/index/group.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::store {

// One entry per group; none for a group that was not visited.
using GroupResults = std::array<std::optional<index::GroupLevel>, index::kGroupCount>;

struct GroupCounts {
  std::uint64_t bucket_count = 0;
  std::uint64_t committed_bucket_count = 0;
};

struct IndexLayout {
  std::uint32_t store_version = 5;
  std::uint64_t default_bucket_count = 1;  // for groups without level
  GroupResults results{};
  std::array<GroupCounts, index::kGroupCount> counts{};
  // Whether the group's level is known (its entries above hold); a group not
  // read yet reads its level on first use.
  std::array<bool, index::kGroupCount> loaded{};
};

// True when no group has a level marker and some group has bucket files
// without one: only then does the format depend on the bucket files.
bool layout_needs_bucket_probe(const GroupResults& results);

// Counts and version from the results. `current_bucket_format` is the probe's
// answer (some bucket file starts with a number below 4); it is used only when
// layout_needs_bucket_probe. `fifth_tuning` is the default count in format 5.
IndexLayout derive_index_layout(const GroupResults& results, std::uint64_t fifth_tuning,
                                bool current_bucket_format);

// Lists `index` under the store directory and runs the level recovery and read
// of every present group (all 256 when the listing fails) as tasks on the
// caller's executor; the first error is returned after every task ended.
asio::awaitable<std::expected<std::shared_ptr<const GroupResults>, storage::StoreError>> load_group_results(
    std::filesystem::path store_directory);

// Whether any "index_XX" file of a group with bucket files but no marker
// starts with a 32-bit little-endian number below 4.
asio::awaitable<bool> probe_bucket_format(std::filesystem::path store_directory, std::shared_ptr<const GroupResults> results);

// Logs (warning) that a group of a current store has bucket files but no
// level marker, which it reads as 256 buckets.
void warn_bucket_files_without_marker(std::uint8_t group);

// load_group_results, the probe when needed, and derive_index_layout.
asio::awaitable<std::expected<std::shared_ptr<const IndexLayout>, storage::StoreError>> load_index_layout(
    std::filesystem::path store_directory, std::uint64_t fifth_tuning);

// The layout as an opening needs it. The format depends on the levels of all
// groups only when no group has a level marker; in a current store every
// group folder has one. So this reads group 00's level (rolling a pending
// transition forward): a marker there settles the current format and every
// other group reads its level on first use (`loaded` false), a missing
// folder as an empty group. Else it lists the groups and reads the first
// present one's level: a marker there settles the format, every group
// without a folder is known empty, and each other group reads its level on
// first use. Otherwise, or when the folder cannot be listed, it is
// load_index_layout.
asio::awaitable<std::expected<std::shared_ptr<const IndexLayout>, storage::StoreError>> load_index_layout_lazily(
    std::filesystem::path store_directory, std::uint64_t fifth_tuning);

}  // namespace vossel::store
