#pragma once
// The repository's tags, listed by one `git tag -l` run in a fixed format, with
// annotated tags attributed to the commit they mark.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/flight.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// One tag. Field names are also its serialised names.
struct CommitTag {
  std::string name;                         // short name, without refs/tags/
  std::string oid;                          // the marked commit (annotated: the pointed-at object)
  bool is_annotated = false;
  std::optional<std::string> annotation;    // message subject (lightweight: the commit's subject)
  std::optional<std::string> tagger;
  std::optional<std::string> tagger_email;  // with git's angle brackets
  std::optional<std::int64_t> timestamp;    // creator date, Unix seconds
  bool operator==(const CommitTag&) const = default;
};

// The eight tab-separated fields of the listing: short name, object id, object
// type, creator date, tagger name, tagger e-mail, peeled object id, subject.
inline constexpr std::string_view tag_listing_format =
    "%(refname:lstrip=2)\t%(objectname)\t%(objecttype)\t%(creatordate:unix)\t%(taggername)\t%(taggeremail)\t"
    "%(*objectname)\t%(contents:subject)";

// The tags of the listing's lines in git's order. Lines with fewer than eight
// fields (the eighth keeps further tabs) and empty lines are skipped; never fails.
std::vector<CommitTag> parse_tag_listing(std::string_view text);

// The status gate's counterpart for tag listings (`GitRunnerHandles::tag_flights`).
class TagFlightTable : public FlightTableOf<std::vector<CommitTag>> {};

// `tag -l --format=<tag_listing_format>` in `work_dir` (Unserialized, the
// caller's token). Errors: the classified git failure; Cancelled.
GitExpected<std::vector<CommitTag>> list_tags(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                              const vcs::CancellationToken& cancel);

// list_tags through `handles.tag_flights`, keyed by the folder.
GitExpected<std::vector<CommitTag>> list_tags_single_flight(const GitRunnerHandles& handles,
                                                            const std::filesystem::path& work_dir,
                                                            const vcs::CancellationToken& cancel);

}  // namespace tw2::git
