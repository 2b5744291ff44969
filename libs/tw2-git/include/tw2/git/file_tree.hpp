#pragma once
// The file tree of a shown revision: git's recursive listing of it (folders
// included) and the path records the repository service builds its tree from.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/blob_size_cache.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/tree_records.hpp"

namespace tw2::git {

// `ls-tree -r -t -l -z --full-tree --end-of-options <revision> [-- <path>]`
// in `work_dir`, the path literal; names arrive unquoted, whatever they hold.
// Records that do not parse are skipped. When git fails and HEAD is
// unborn the answer is an empty list; otherwise the classified failure.
// Errors: that failure, Cancelled, Internal for an option-like revision.
GitExpected<std::vector<TreeEntry>> list_tree_at(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                 std::string_view revision, std::optional<std::string_view> path,
                                                 const vcs::CancellationToken& cancel);

// list_tree_at and to_tree_path_records (sizes kept) in one pass: each record
// is turned into a path record while git is still writing the rest.
GitExpected<std::vector<TreePathRecord>> list_tree_path_records_at(const GitRunnerHandles& handles,
                                                                   const std::filesystem::path& work_dir,
                                                                   std::string_view revision,
                                                                   std::optional<std::string_view> path,
                                                                   const vcs::CancellationToken& cancel);

// The sizes of the blobs `ids` (full object ids) from one
// `cat-file --batch-check` run; ids git does not hold are left out. No run
// for no ids. Unserialized. Errors: Internal for an id that is not hex; the
// classified failure; Cancelled.
GitExpected<BlobSizes> read_blob_sizes(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       std::span<const std::string> ids, const vcs::CancellationToken& cancel);

// The records of list_tree_path_records_at for the whole `revision` (same
// records, order, sizes and errors), the blob sizes taken from `sizes` where
// it holds them. With sizes known, git lists the tree without opening a
// single blob and only the blobs `sizes` lacks are read, in one
// read_blob_sizes run; an empty cache gets the sizes "-l" gives. What git
// answers is remembered in `sizes`, and a cache grown well past the tree is
// cut back to it. Should the size read fail, the "-l" listing is run instead.
GitExpected<std::vector<TreePathRecord>> list_tree_path_records_sized(const GitRunnerHandles& handles,
                                                                      const std::filesystem::path& work_dir,
                                                                      std::string_view revision,
                                                                      BlobSizeCache& sizes,
                                                                      const vcs::CancellationToken& cancel);

// One record per entry, in listing order: name, path, kind, blob id, the
// absolute path, a "ver:" thumbnail key for files (none for an all-zero id),
// and the size unless `chosen_ref` (sizes describe only the checked-out
// revision). Status is Unchanged; every other field is empty.
std::vector<TreePathRecord> to_tree_path_records(std::vector<TreeEntry> entries, const std::filesystem::path& work_dir,
                                                 bool chosen_ref);

}  // namespace tw2::git
