#include "tw2/dispatch/arg_records.hpp"

#include <algorithm>

namespace tw2::dispatch {
namespace {

using nlohmann::json;
using Reason = std::unexpected<std::string>;

std::expected<std::vector<std::string>, std::string> string_list(const json& v, std::string_view element) {
  if (!v.is_array()) return Reason(type_error_text(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return Reason(type_error_text(e, element));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> opt_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return Reason(type_error_text(v, "a string"));
  return std::optional(v.get<std::string>());
}

std::string length_text(std::size_t got, std::string_view expected) {
  return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

// The variant of a tag value among `names`.
std::expected<std::size_t, std::string> tag_of(const json& tag, std::initializer_list<std::string_view> names,
                                               std::string_view expected, bool numbers_allowed) {
  if (numbers_allowed && (tag.is_number_unsigned() || tag.is_number_integer())) {
    auto n = tag.get<std::int64_t>();
    if (n < 0 || n >= static_cast<std::int64_t>(names.size()))
      return Reason(value_error_text(tag, "variant index 0 <= i < " + std::to_string(names.size())));
    return static_cast<std::size_t>(n);
  }
  if (!tag.is_string()) return Reason(type_error_text(tag, "variant identifier"));
  std::size_t i = 0;
  for (auto n : names) {
    if (tag.get<std::string>() == n) return i;
    ++i;
  }
  return Reason("unknown variant `" + tag.get<std::string>() + "`, expected " + std::string(expected));
}

std::expected<CommitSelection, std::string> commit_selection_impl(const json& v, bool numbers_allowed) {
  constexpr std::string_view kExpected = "`paths` or `all`";
  if (v.is_array()) {
    if (v.empty()) return Reason("missing field `mode`");
    auto tag = tag_of(v[0], {"paths", "all"}, kExpected, numbers_allowed);
    if (!tag) return Reason(tag.error());
    std::string_view shape = *tag == 0 ? "struct variant CommitSelection::Paths with 1 element"
                                       : "struct variant CommitSelection::All with 1 element";
    if (v.size() < 2) return Reason(length_text(0, shape));
    // The field is read before the surplus is counted.
    auto list = string_list(v[1], "a string");
    if (!list) return Reason(list.error());
    if (v.size() > 2) return Reason(length_text(v.size() - 1, "fewer elements in array"));
    return CommitSelection{*tag == 0 ? CommitSelection::Mode::Paths : CommitSelection::Mode::All, std::move(*list)};
  }
  if (!v.is_object()) return Reason(type_error_text(v, "internally tagged enum CommitSelection"));
  auto mode = v.find("mode");
  if (mode == v.end()) return Reason("missing field `mode`");
  auto tag = tag_of(*mode, {"paths", "all"}, kExpected, numbers_allowed);
  if (!tag) return Reason(tag.error());
  const char* field = *tag == 0 ? "paths" : "excluded";
  auto it = v.find(field);
  if (it == v.end()) return Reason(std::string("missing field `") + field + "`");
  auto list = string_list(*it, "a string");
  if (!list) return Reason(list.error());
  return CommitSelection{*tag == 0 ? CommitSelection::Mode::Paths : CommitSelection::Mode::All, std::move(*list)};
}

template <typename T, typename Reader>
ArgResult<T> framed(const CommandArgs& args, std::string_view key, Reader reader) {
  const json* v = args.get(key);
  if (!v) return std::unexpected(arg_error(args, key, fill("command {} missing required key {}", {args.command ? args.command->name : "", key})));
  auto r = reader(*v);
  if (!r) return std::unexpected(arg_error(args, key, r.error()));
  return std::move(*r);
}

template <typename T, typename Reader>
std::expected<std::vector<T>, std::string> list_of(const json& v, Reader reader) {
  if (!v.is_array()) return Reason(type_error_text(v, "a sequence"));
  std::vector<T> out;
  for (const auto& e : v) {
    auto r = reader(e);
    if (!r) return Reason(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

std::expected<CommitSelection, std::string> commit_selection_from_json(const json& v) {
  return commit_selection_impl(v, false);
}

std::expected<HighlightSelection, std::string> highlight_selection_from_json(const json& v) {
  if (!v.is_object()) return Reason(type_error_text(v, "struct HighlightSelection"));
  HighlightSelection out;
  if (auto f = v.find("filter"); f != v.end()) {
    auto filter = opt_string(*f);
    if (!filter) return Reason(filter.error());
    out.filter = *filter;
  }
  json rest = v;
  rest.erase("filter");
  auto selection = commit_selection_impl(rest, true);
  if (!selection) return Reason(selection.error());
  out.selection = std::move(*selection);
  return out;
}

namespace {
// A repository section: an object with "repo" and "selection", or the
// array of those two; `read` takes the selection, `shape` names the record.
template <typename Arg, typename Reader>
std::expected<Arg, std::string> repo_section_from_json(const json& v, Reader read, std::string_view shape) {
  if (v.is_array()) {
    // Elements are read in field order; a bad one is reported before the count.
    const auto too_few = [&] { return Reason(length_text(v.size(), std::string(shape) + " with 2 elements")); };
    if (v.empty()) return too_few();
    if (!v[0].is_string()) return Reason(type_error_text(v[0], "a string"));
    if (v.size() < 2) return too_few();
    auto s = read(v[1]);
    if (!s) return Reason(s.error());
    if (v.size() > 2) return Reason(length_text(v.size(), "fewer elements in array"));
    return Arg{v[0].get<std::string>(), std::move(*s)};
  }
  if (!v.is_object()) return Reason(type_error_text(v, shape));
  // Members are read as they come; only then is a missing one reported.
  std::optional<std::string> repo;
  std::optional<decltype(std::declval<Arg>().selection)> selection;
  for (const auto& [name, value] : v.items()) {
    if (name == "repo") {
      if (!value.is_string()) return Reason(type_error_text(value, "a string"));
      repo = value.template get<std::string>();
    } else if (name == "selection") {
      auto s = read(value);
      if (!s) return Reason(s.error());
      selection = std::move(*s);
    }
  }
  if (!repo) return Reason("missing field `repo`");
  if (!selection) return Reason("missing field `selection`");
  return Arg{std::move(*repo), std::move(*selection)};
}
}  // namespace

std::expected<RepoSelectionArg, std::string> repo_selection_from_json(const json& v) {
  return repo_section_from_json<RepoSelectionArg>(v, commit_selection_from_json, "struct RepoSelectionArg");
}

std::expected<RepoHighlightArg, std::string> repo_highlight_from_json(const json& v) {
  return repo_section_from_json<RepoHighlightArg>(v, highlight_selection_from_json, "struct RepoHighlightArg");
}

std::expected<ThumbnailRequest, std::string> thumbnail_request_from_json(const json& v) {
  std::vector<json> fields(4, json(nullptr));
  std::vector<bool> seen(4, false);
  static constexpr const char* names[] = {"key", "rel_path", "fetch_rev", "external_path"};
  if (v.is_array()) {
    // Elements are read in field order; a bad one is reported before the count.
    for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 4); ++i) {
      if (i < 2 && !v[i].is_string()) return Reason(type_error_text(v[i], "a string"));
      if (auto s = opt_string(v[i]); !s) return Reason(s.error());
    }
    if (v.size() < 2) return Reason(length_text(v.size(), "struct ThumbnailRequest with 4 elements"));
    if (v.size() > 4) return Reason(length_text(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i) fields[i] = v[i], seen[i] = true;
  } else if (v.is_object()) {
    // Members are checked as they come; only then is a missing one reported.
    for (const auto& [name, value] : v.items())
      for (std::size_t i = 0; i < 4; ++i)
        if (name == names[i]) {
          if (i < 2 && !value.is_string()) return Reason(type_error_text(value, "a string"));
          if (auto s = opt_string(value); !s) return Reason(s.error());
          fields[i] = value, seen[i] = true;
        }
    for (std::size_t i = 0; i < 2; ++i)
      if (!seen[i]) return Reason(std::string("missing field `") + names[i] + "`");
  } else {
    return Reason(type_error_text(v, "struct ThumbnailRequest"));
  }
  ThumbnailRequest out;
  for (std::size_t i = 0; i < 2; ++i)
    if (!fields[i].is_string()) return Reason(type_error_text(fields[i], "a string"));
  out.key = fields[0].get<std::string>();
  out.rel_path = fields[1].get<std::string>();
  auto rev = opt_string(fields[2]);
  if (!rev) return Reason(rev.error());
  auto ext = opt_string(fields[3]);
  if (!ext) return Reason(ext.error());
  out.fetch_rev = *rev;
  out.external_path = *ext;
  return out;
}

std::expected<FrontendBlobs, std::string> frontend_blobs_from_json(const json& v) {
  std::vector<json> fields(3, json(nullptr));
  static constexpr const char* names[] = {"base_oid", "ours_oid", "theirs_oid"};
  if (v.is_array()) {
    // Elements are read in field order; a bad one is reported before the count.
    for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 3); ++i)
      if (auto s = opt_string(v[i]); !s) return Reason(s.error());
    if (v.size() < 3) return Reason(length_text(v.size(), "struct FrontendBlobs with 3 elements"));
    if (v.size() > 3) return Reason(length_text(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < 3; ++i) fields[i] = v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 3; ++i)
      if (auto it = v.find(names[i]); it != v.end()) fields[i] = *it;
  } else {
    return Reason(type_error_text(v, "struct FrontendBlobs"));
  }
  FrontendBlobs out;
  std::optional<std::string>* slots[] = {&out.base_oid, &out.ours_oid, &out.theirs_oid};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = opt_string(fields[i]);
    if (!s) return Reason(s.error());
    *slots[i] = *s;
  }
  return out;
}

std::expected<SparseAction, std::string> sparse_action_from_json(const json& v) {
  constexpr std::string_view kExpected = "one of `make_sparse`, `download`, `disable_all`";
  auto kind_of = [](std::size_t i) {
    return i == 0 ? SparseAction::Kind::MakeSparse : i == 1 ? SparseAction::Kind::Download : SparseAction::Kind::DisableAll;
  };
  if (v.is_array()) {
    if (v.empty()) return Reason("missing field `kind`");
    auto tag = tag_of(v[0], {"make_sparse", "download", "disable_all"}, kExpected, false);
    if (!tag) return Reason(tag.error());
    if (*tag == 2) {
      if (v.size() > 1) return Reason(length_text(v.size() - 1, "fewer elements in array"));
      return SparseAction{SparseAction::Kind::DisableAll, {}};
    }
    std::string_view shape = *tag == 0 ? "struct variant SparseAction::MakeSparse with 1 element"
                                       : "struct variant SparseAction::Download with 1 element";
    if (v.size() < 2) return Reason(length_text(0, shape));
    auto list = string_list(v[1], "path string");
    if (!list) return Reason(list.error());
    if (v.size() > 2) return Reason(length_text(v.size() - 1, "fewer elements in array"));
    return SparseAction{kind_of(*tag), std::move(*list)};
  }
  if (!v.is_object()) return Reason(type_error_text(v, "internally tagged enum SparseAction"));
  auto kind = v.find("kind");
  if (kind == v.end()) return Reason("missing field `kind`");
  auto tag = tag_of(*kind, {"make_sparse", "download", "disable_all"}, kExpected, false);
  if (!tag) return Reason(tag.error());
  if (*tag == 2) return SparseAction{SparseAction::Kind::DisableAll, {}};
  auto it = v.find("paths");
  if (it == v.end()) return Reason("missing field `paths`");
  auto list = string_list(*it, "path string");
  if (!list) return Reason(list.error());
  return SparseAction{kind_of(*tag), std::move(*list)};
}

ArgResult<CommitSelection> read_commit_selection(const CommandArgs& args, std::string_view key) {
  return framed<CommitSelection>(args, key, commit_selection_from_json);
}

ArgResult<HighlightSelection> read_highlight_selection(const CommandArgs& args, std::string_view key) {
  return framed<HighlightSelection>(args, key, highlight_selection_from_json);
}

ArgResult<std::optional<HighlightSelection>> read_opt_highlight_selection(const CommandArgs& args, std::string_view key) {
  const json* v = args.get(key);
  if (!v || v->is_null()) return std::optional<HighlightSelection>();
  auto r = highlight_selection_from_json(*v);
  if (!r) return std::unexpected(arg_error(args, key, r.error()));
  return std::optional(std::move(*r));
}

ArgResult<std::vector<RepoSelectionArg>> read_repo_selections(const CommandArgs& args, std::string_view key) {
  return framed<std::vector<RepoSelectionArg>>(args, key, [](const json& v) { return list_of<RepoSelectionArg>(v, repo_selection_from_json); });
}

ArgResult<std::vector<RepoHighlightArg>> read_repo_highlights(const CommandArgs& args, std::string_view key) {
  return framed<std::vector<RepoHighlightArg>>(args, key, [](const json& v) { return list_of<RepoHighlightArg>(v, repo_highlight_from_json); });
}

ArgResult<std::vector<ThumbnailRequest>> read_thumbnail_requests(const CommandArgs& args, std::string_view key) {
  return framed<std::vector<ThumbnailRequest>>(args, key, [](const json& v) { return list_of<ThumbnailRequest>(v, thumbnail_request_from_json); });
}

ArgResult<std::optional<std::unordered_map<std::string, FrontendBlobs>>> read_blobs_by_path(const CommandArgs& args,
                                                                                           std::string_view key) {
  const json* v = args.get(key);
  using Map = std::unordered_map<std::string, FrontendBlobs>;
  if (!v || v->is_null()) return std::optional<Map>();
  if (!v->is_object()) return std::unexpected(arg_error(args, key, type_error_text(*v, "a map")));
  Map out;
  for (const auto& [path, value] : v->items()) {
    auto r = frontend_blobs_from_json(value);
    if (!r) return std::unexpected(arg_error(args, key, r.error()));
    out[path] = std::move(*r);
  }
  return std::optional(std::move(out));
}

ArgResult<SparseAction> read_sparse_action(const CommandArgs& args, std::string_view key) {
  return framed<SparseAction>(args, key, sparse_action_from_json);
}

namespace {

std::expected<RestoreMode, std::string> restore_mode_from_json(const json& v) {
  auto i = unit_variant(v, {"overwrite", "keepOriginal"});
  if (!i) return Reason(i.error());
  return *i == 0 ? RestoreMode::Overwrite : RestoreMode::KeepOriginal;
}

std::expected<std::vector<RepoSelectionArg>, std::string> repo_selections_from_json(const json& v) {
  return list_of<RepoSelectionArg>(v, repo_selection_from_json);
}

std::expected<std::vector<RepoHighlightArg>, std::string> repo_highlights_from_json(const json& v) {
  return list_of<RepoHighlightArg>(v, repo_highlight_from_json);
}

template <typename Decoded>
std::optional<std::string> fault_of(const std::expected<Decoded, std::string>& decoded) {
  if (decoded) return std::nullopt;
  return decoded.error();
}

}  // namespace

ArgResult<RestoreMode> read_restore_mode(const CommandArgs& args, std::string_view key) {
  return framed<RestoreMode>(args, key, restore_mode_from_json);
}

std::optional<std::string> commit_selection_fault(const json& v) { return fault_of(commit_selection_from_json(v)); }
std::optional<std::string> highlight_selection_fault(const json& v) {
  return fault_of(highlight_selection_from_json(v));
}
std::optional<std::string> repo_selections_fault(const json& v) { return fault_of(repo_selections_from_json(v)); }
std::optional<std::string> repo_highlights_fault(const json& v) { return fault_of(repo_highlights_from_json(v)); }
std::optional<std::string> thumbnail_requests_fault(const json& v) {
  return fault_of(list_of<ThumbnailRequest>(v, thumbnail_request_from_json));
}
std::optional<std::string> sparse_action_fault(const json& v) { return fault_of(sparse_action_from_json(v)); }
std::optional<std::string> restore_mode_fault(const json& v) { return fault_of(restore_mode_from_json(v)); }

}  // namespace tw2::dispatch
