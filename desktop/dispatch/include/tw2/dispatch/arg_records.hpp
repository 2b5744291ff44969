#pragma once
// The structured arguments of the version-control, sparse-view and media
// commands, read from the JSON the page sends. Each reader gives the record
// or the reason of the first fault (the command puts it into the argument
// error frame); `read_*` helpers over `CommandArgs` do that framing.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::dispatch {

struct CommitSelection {
  enum class Mode { Paths, All } mode = Mode::Paths;
  std::vector<std::string> paths;  // the chosen paths (Paths) or the excluded ones (All)
  bool operator==(const CommitSelection&) const = default;
};

struct HighlightSelection {
  std::optional<std::string> filter;
  CommitSelection selection;
  bool operator==(const HighlightSelection&) const = default;
};

struct RepoSelectionArg {
  std::string repo;
  CommitSelection selection;
  bool operator==(const RepoSelectionArg&) const = default;
};

// A section of `revert_repositories`: its selection may carry the filter.
struct RepoHighlightArg {
  std::string repo;
  HighlightSelection selection;
  bool operator==(const RepoHighlightArg&) const = default;
};

struct ThumbnailRequest {
  std::string key, rel_path;
  std::optional<std::string> fetch_rev, external_path;
  bool operator==(const ThumbnailRequest&) const = default;
};

struct FrontendBlobs {
  std::optional<std::string> base_oid, ours_oid, theirs_oid;
  bool operator==(const FrontendBlobs&) const = default;
};

struct SparseAction {
  enum class Kind { MakeSparse, Download, DisableAll } kind = Kind::DisableAll;
  std::vector<std::string> paths;
  bool operator==(const SparseAction&) const = default;
};

enum class RestoreMode { Overwrite, KeepOriginal };

std::expected<CommitSelection, std::string> commit_selection_from_json(const nlohmann::json& value);
std::expected<HighlightSelection, std::string> highlight_selection_from_json(const nlohmann::json& value);
std::expected<RepoSelectionArg, std::string> repo_selection_from_json(const nlohmann::json& value);
std::expected<RepoHighlightArg, std::string> repo_highlight_from_json(const nlohmann::json& value);
std::expected<ThumbnailRequest, std::string> thumbnail_request_from_json(const nlohmann::json& value);
std::expected<FrontendBlobs, std::string> frontend_blobs_from_json(const nlohmann::json& value);
std::expected<SparseAction, std::string> sparse_action_from_json(const nlohmann::json& value);

// The decoders' reasons alone: what the dispatcher checks a `Record`
// argument with before it looks at the next argument.
std::optional<std::string> commit_selection_fault(const nlohmann::json& value);
std::optional<std::string> highlight_selection_fault(const nlohmann::json& value);
std::optional<std::string> repo_selections_fault(const nlohmann::json& value);
std::optional<std::string> repo_highlights_fault(const nlohmann::json& value);
std::optional<std::string> thumbnail_requests_fault(const nlohmann::json& value);
std::optional<std::string> sparse_action_fault(const nlohmann::json& value);
std::optional<std::string> restore_mode_fault(const nlohmann::json& value);

ArgResult<CommitSelection> read_commit_selection(const CommandArgs& args, std::string_view key);
ArgResult<HighlightSelection> read_highlight_selection(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<HighlightSelection>> read_opt_highlight_selection(const CommandArgs& args, std::string_view key);
ArgResult<std::vector<RepoSelectionArg>> read_repo_selections(const CommandArgs& args, std::string_view key);
ArgResult<std::vector<RepoHighlightArg>> read_repo_highlights(const CommandArgs& args, std::string_view key);
ArgResult<std::vector<ThumbnailRequest>> read_thumbnail_requests(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<std::unordered_map<std::string, FrontendBlobs>>> read_blobs_by_path(const CommandArgs& args,
                                                                                           std::string_view key);
ArgResult<SparseAction> read_sparse_action(const CommandArgs& args, std::string_view key);
ArgResult<RestoreMode> read_restore_mode(const CommandArgs& args, std::string_view key);

}  // namespace tw2::dispatch
