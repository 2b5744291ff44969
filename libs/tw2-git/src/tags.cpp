#include "tw2/git/tags.hpp"

#include "listing_text.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

std::optional<std::string> unless_empty(std::string_view field) {
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

// Git accepts tag names in any byte encoding. Such a tag cannot be shown
// under its own name, and one of them must not take every other tag off the
// view, so its line is left out.
std::string without_undecodable_names(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::string_view line : split(bytes, '\n')) {
    std::size_t names_end = 0;
    for (int i = 0; i < 4 && names_end != std::string_view::npos; ++i) {
      names_end = line.find('\t', names_end);
      if (names_end != std::string_view::npos) ++names_end;
    }
    if (!is_valid_utf8(line.substr(0, names_end))) continue;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<CommitTag> parse_tag_listing(std::string_view text) {
  std::vector<CommitTag> tags;
  for (std::string_view line : split(text, '\n')) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string_view f[8];
    std::size_t count = 0;
    while (count < 7) {
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f[count++] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (count < 7) continue;
    f[7] = line;
    CommitTag tag;
    tag.name = std::string(f[0]);
    tag.is_annotated = f[2] == "tag";
    tag.oid = std::string(tag.is_annotated && !f[6].empty() ? f[6] : f[1]);
    tag.timestamp = parse_i64(f[3]);
    tag.tagger = unless_empty(f[4]);
    tag.tagger_email = unless_empty(f[5]);
    tag.annotation = unless_empty(f[7]);
    tags.push_back(std::move(tag));
  }
  return tags;
}

GitExpected<std::vector<CommitTag>> list_tags(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                              const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, work_dir);
  // A user's column.tag would put several tags on one line, format or not.
  c.args = {"tag", "-l", "--no-column", "--format=" + std::string(tag_listing_format)};
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_bytes(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  // Tagger names and subjects (after the name, id, type and date) keep the
  // bytes they were written with.
  auto text = listing_with_lossy_fields(without_undecodable_names(out->stdout_bytes), 4);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_tag_listing(*text);
}

GitExpected<std::vector<CommitTag>> list_tags_single_flight(const GitRunnerHandles& handles,
                                                            const std::filesystem::path& work_dir,
                                                            const vcs::CancellationToken& cancel) {
  ProgressRelay context;
  context.cancel = cancel;
  return run_single_flight<std::vector<CommitTag>>(
      *handles.tag_flights, *handles.mutation_counter, FlightKey{work_dir, {}}, context,
      [&](const ProgressRelay& relay) { return list_tags(handles, work_dir, relay.cancel); });
}

}  // namespace tw2::git
