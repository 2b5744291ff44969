/*
 * Checks how structured arguments are decoded from JSON, in object form and, where a record has
 * one, in array form. The decoders return either the record or the text of the first fault, so
 * most cases are a table of inputs and exact messages. Together they fix the order in which faults
 * are found: a present bad value comes before a missing field, and a bad element before a wrong
 * count. The input's dump is printed with a failing row to identify it.
 */
#include "tw2/dispatch/arg_records.hpp"

#include <gtest/gtest.h>

namespace tw2::dispatch {
namespace {

using nlohmann::json;

TEST(ArgRecords, CommitSelectionForms) {
  struct Case { json in; std::string error; };
  // An explicit `paths` selection with nothing in it equals the default-made one.
  EXPECT_EQ(commit_selection_from_json({{"mode", "paths"}, {"paths", json::array()}}).value(), CommitSelection{});
  // The excluded paths of an `all` selection are stored in the same `paths` member. The key
  // `paths` does not belong to that mode, so its wrong type goes unnoticed.
  EXPECT_EQ(commit_selection_from_json({{"mode", "all"}, {"excluded", {"a"}}, {"paths", 1}}).value().paths,
            std::vector<std::string>{"a"});
  // In array form the mode comes first and its one field second.
  EXPECT_EQ(commit_selection_from_json(json::array({"paths", {"x"}})).value().paths, std::vector<std::string>{"x"});
  // Mode names are case-sensitive, and `excluded` does not stand in for `paths`. Lengths in these
  // messages count what follows the mode, so ["paths"] has length 0.
  for (const auto& c : std::vector<Case>{
           {{{"mode", "paths"}, {"excluded", json::array()}}, "missing field `paths`"},
           {{{"mode", "All"}}, "unknown variant `All`, expected `paths` or `all`"},
           {{{"paths", json::array()}}, "missing field `mode`"},
           {{{"mode", 1}}, "invalid type: integer `1`, expected variant identifier"},
           {json::array(), "missing field `mode`"},
           {json::array({"paths"}), "invalid length 0, expected struct variant CommitSelection::Paths with 1 element"},
           {"x", "invalid type: string \"x\", expected internally tagged enum CommitSelection"}})
    EXPECT_EQ(commit_selection_from_json(c.in).error(), c.error) << c.in.dump();
}

TEST(ArgRecords, HighlightRepoThumbnailBlobsSparse) {
  auto h = highlight_selection_from_json({{"mode", "all"}, {"excluded", json::array()}, {"filter", nullptr}});
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->filter);
  // Here the mode may also be an index: 1 is `all`, and 2 is past the end. A plain commit
  // selection refuses a number as its mode.
  EXPECT_EQ(highlight_selection_from_json({{"mode", 1}, {"excluded", json::array()}, {"filter", "f"}}).value().filter, "f");
  EXPECT_EQ(highlight_selection_from_json({{"mode", 2}, {"excluded", json::array()}}).error(),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // This record has no array form, so a sequence is a wrong type and not a wrong length.
  EXPECT_EQ(highlight_selection_from_json(json::array()).error(), "invalid type: sequence, expected struct HighlightSelection");
  EXPECT_EQ(repo_selection_from_json(json::object()).error(), "missing field `repo`");
  // Missing fields are named in declaration order: with neither present, `key` is reported before
  // `rel_path`.
  EXPECT_EQ(thumbnail_request_from_json({{"key", "k"}}).error(), "missing field `rel_path`");
  EXPECT_EQ(thumbnail_request_from_json(json::object()).error(), "missing field `key`");
  // A present member of the wrong kind is reported before a missing one.
  EXPECT_EQ(thumbnail_request_from_json({{"key", 5}}).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(repo_selection_from_json({{"repo", 5}}).error(), "invalid type: integer `5`, expected a string");
  // `repo` is missing as well, but the bad selection that is present is reported first.
  EXPECT_EQ(repo_selection_from_json({{"selection", {{"mode", "x"}}}}).error(),
            "unknown variant `x`, expected `paths` or `all`");
  // Two elements are enough because the later members are optional; four is the most the array may
  // hold.
  EXPECT_EQ(thumbnail_request_from_json(json::array({"k", "p"})).value().rel_path, "p");
  EXPECT_EQ(thumbnail_request_from_json(json::array({"k", "p", "r", nullptr, 3})).error(), "invalid length 5, expected fewer elements in array");
  // Each place may be null, yet all three must be there: a shorter array is refused, unlike the
  // thumbnail request above.
  EXPECT_EQ(frontend_blobs_from_json(json::array({nullptr, nullptr, nullptr})).value(), FrontendBlobs{});
  EXPECT_EQ(frontend_blobs_from_json(json::array({nullptr})).error(), "invalid length 1, expected struct FrontendBlobs with 3 elements");
  // Unknown keys such as `x` are ignored.
  EXPECT_EQ(sparse_action_from_json({{"kind", "disable_all"}, {"x", 1}}).value().kind, SparseAction::Kind::DisableAll);
  EXPECT_EQ(sparse_action_from_json({{"kind", "nope"}}).error(),
            "unknown variant `nope`, expected one of `make_sparse`, `download`, `disable_all`");
  EXPECT_EQ(sparse_action_from_json({{"kind", "download"}, {"paths", {1}}}).error(),
            "invalid type: integer `1`, expected path string");
}

// The sections of a revert carry the changes list's filter with each selection.
TEST(ArgRecords, RepoHighlightSectionsKeepTheFilter) {
  const json all_psd = {{"mode", "all"}, {"excluded", {"art"}}, {"filter", "psd"}};
  const RepoHighlightArg filtered{"lib", {"psd", {CommitSelection::Mode::All, {"art"}}}};
  EXPECT_EQ(repo_highlight_from_json({{"repo", "lib"}, {"selection", all_psd}}).value(), filtered);
  EXPECT_EQ(repo_highlight_from_json(json::array({"lib", all_psd})).value(), filtered);
  // An empty repo name is kept as a valid value, and a selection sent without a filter leaves it
  // unset, which is not the same as an empty filter.
  EXPECT_EQ(repo_highlight_from_json({{"repo", ""}, {"selection", {{"mode", "paths"}, {"paths", {"a"}}}}}).value(),
            (RepoHighlightArg{"", {std::nullopt, {CommitSelection::Mode::Paths, {"a"}}}}));
  struct Case { json in; std::string error; };
  // The record itself may be an array but the selection inside it may not, as the last row shows.
  for (const auto& c : std::vector<Case>{
           {json::array({"lib"}), "invalid length 1, expected struct RepoHighlightArg with 2 elements"},
           {json::array({"lib", all_psd, 1}), "invalid length 3, expected fewer elements in array"},
           {"x", "invalid type: string \"x\", expected struct RepoHighlightArg"},
           {{{"selection", all_psd}}, "missing field `repo`"},
           {{{"repo", "lib"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}, {"filter", 3}}}},
            "invalid type: integer `3`, expected a string"},
           {{{"repo", "lib"}, {"selection", json::array({"all", json::array()})}},
            "invalid type: sequence, expected struct HighlightSelection"}})
    EXPECT_EQ(repo_highlight_from_json(c.in).error(), c.error) << c.in.dump();
}

// An array form is read element by element: a bad element is the fault
// reported, even when the element count is wrong as well.
TEST(ArgRecords, ArrayFormsReportTheFirstBadElementBeforeTheCount) {
  using Decode = std::optional<std::string> (*)(const json&);
  // Each row names its decoder as a plain function pointer, so one table can cover records of
  // different types. Lambdas used here must therefore capture nothing.
  struct Case { Decode decode; json in; std::string error; };
  // The fault functions for repos and thumbnails take a whole list, so the wrappers put the single
  // value into one. For blobs the error of the decoded result is turned into the same optional
  // text.
  const auto repo = [](const json& v) { return repo_selections_fault(json::array({v})); };
  const auto thumb = [](const json& v) { return thumbnail_requests_fault(json::array({v})); };
  const auto blobs = [](const json& v) -> std::optional<std::string> {
    auto r = frontend_blobs_from_json(v);
    return r ? std::nullopt : std::optional(r.error());
  };
  const json paths = {{"mode", "paths"}, {"paths", {"a"}}};
  // The rows come in pairs: ["lib", 5, 6] is one element too long, yet the 5 is reported. With a
  // proper selection in its place the count is the fault, as in ["lib", paths, 6] with length 3.
  // For tagged records the count again leaves out the tag, so ["all", ["a"], 6] has length 2.
  for (const auto& c : std::vector<Case>{
           {repo, json::array({5}), "invalid type: integer `5`, expected a string"},
           {repo, json::array({"lib", 5, 6}), "invalid type: integer `5`, expected internally tagged enum CommitSelection"},
           {repo, json::array({"lib"}), "invalid length 1, expected struct RepoSelectionArg with 2 elements"},
           {repo, json::array({"lib", paths, 6}), "invalid length 3, expected fewer elements in array"},
           {thumb, json::array({5}), "invalid type: integer `5`, expected a string"},
           {thumb, json::array({"k", "p", 7, 1, 2}), "invalid type: integer `7`, expected a string"},
           {thumb, json::array({"k", "p", nullptr, nullptr, 2}), "invalid length 5, expected fewer elements in array"},
           {blobs, json::array({5}), "invalid type: integer `5`, expected a string"},
           {blobs, json::array({nullptr, nullptr, nullptr, 5}), "invalid length 4, expected fewer elements in array"},
           {commit_selection_fault, json::array({"paths", 5, 6}), "invalid type: integer `5`, expected a sequence"},
           {commit_selection_fault, json::array({"all", {"a"}, 6}), "invalid length 2, expected fewer elements in array"},
           {sparse_action_fault, json::array({"download", {1}, 6}), "invalid type: integer `1`, expected path string"}})
    EXPECT_EQ(c.decode(c.in), c.error) << c.in.dump();
}

}  // namespace
}  // namespace tw2::dispatch
