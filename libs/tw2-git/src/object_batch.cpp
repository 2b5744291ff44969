#include "tw2/git/object_batch.hpp"

#include <vector>

#include "tw2/git/output_parsers.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

constexpr std::uint64_t kSmallObjectLimit = 1024;

std::string request_text(std::span<const std::string> names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return text;
}

// The size named by a pointer's first "size " line, when the record is a pointer.
std::optional<std::uint64_t> pointer_size(std::string_view content) {
  if (!is_valid_utf8(content) || content.size() < kLfsPointerMarker.size() || !content.starts_with(kLfsPointerMarker))
    return std::nullopt;
  for (auto line : lines(content)) {
    if (line.size() < 5 || !line.starts_with("size ")) continue;
    return parse_u64(trim(line.substr(5)));
  }
  return std::nullopt;
}

}  // namespace

std::unordered_map<std::string, std::uint64_t> parse_lfs_pointer_sizes(std::string_view out) {
  struct Record {
    std::string id;
    std::string_view content;
  };
  std::vector<Record> records;
  std::size_t cursor = 0;
  while (cursor < out.size()) {
    const auto nl = out.find('\n', cursor);
    if (nl == std::string_view::npos) break;
    const std::string header = utf8_lossy(out.substr(cursor, nl - cursor));
    const auto fields = split_whitespace(header);
    std::optional<std::uint64_t> size;
    if (fields.size() >= 3) size = parse_u64(fields[2]);
    if (!size) {
      cursor = nl + 1;
      continue;
    }
    const std::uint64_t remaining = out.size() - (nl + 1);
    if (remaining < *size) break;
    records.push_back(Record{std::string(fields[0]), out.substr(nl + 1, *size)});
    if (*size >= remaining) break;
    cursor = nl + 1 + *size + 1;
  }
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (const auto& r : records)
    if (auto s = pointer_size(r.content)) sizes[r.id] = *s;
  return sizes;
}

GitExpected<std::unordered_map<std::string, std::uint64_t>> read_git_objects_batch(
    const GitRunnerHandles& handles, const std::filesystem::path& repo_dir, std::span<const std::string> names,
    const vcs::CancellationToken& cancel) {
  if (names.empty()) return std::unordered_map<std::string, std::uint64_t>{};
  GitCommand check = new_git_command(handles, repo_dir);
  check.args = {"cat-file", "--batch-check"};
  check.lock_mode = GitLockMode::Unserialized;
  auto checked = run_git_command_with_stdin(std::move(check), cancel, request_text(names));
  if (!checked) return std::unexpected(attach_git_error_class(std::move(checked.error())));
  auto sizes = parse_batch_check_sizes(checked->stdout_text);

  std::vector<std::string> small;
  for (const auto& [id, size] : sizes)
    if (size <= kSmallObjectLimit) small.push_back(id);
  if (small.empty()) return sizes;

  GitCommand batch = new_git_command(handles, repo_dir);
  batch.args = {"cat-file", "--batch"};
  batch.lock_mode = GitLockMode::Unserialized;
  auto contents = run_git_command_with_stdin_bytes(std::move(batch), cancel, request_text(small));
  if (!contents) return std::unexpected(attach_git_error_class(std::move(contents.error())));
  for (auto& [id, size] : parse_lfs_pointer_sizes(contents->stdout_bytes)) sizes[id] = size;
  return sizes;
}

}  // namespace tw2::git
