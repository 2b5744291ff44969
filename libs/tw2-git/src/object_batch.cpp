/*
 * Asks git cat-file about many objects in one process and returns sizes by object id. A first run
 * with --batch-check gives the stored sizes, and a second run with --batch fetches the contents of
 * the small objects alone. Where a content is a Git LFS pointer, the size it names replaces the
 * stored one. Parsed objects hold views into the output text, which must outlive them.
 */
#include "tw2/git/object_batch.hpp"

#include <vector>

#include "tw2/git/output_parsers.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// The limit is inclusive: an object of 1024 bytes is still read, one of 1025 keeps its stored
// size.
constexpr std::uint64_t kSmallObjectLimit = 1024;

std::string request_text(std::span<const std::string> names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return text;
}

// The size named by a pointer's first "size " line, when the content is a pointer.
std::optional<std::uint64_t> pointer_size(std::string_view content) {
  if (!is_valid_utf8(content) || !content.starts_with(kLfsPointerMarker)) return std::nullopt;
  for (auto line : split(content, '\n'))
    if (line.starts_with("size ")) return parse_u64(trim(line.substr(5)));
  return std::nullopt;
}

}  // namespace

GitExpected<std::string> read_objects_batch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                            std::span<const std::string> ids, const vcs::CancellationToken& cancel) {
  GitCommand batch = new_git_command(handles, work_dir);
  batch.args = {"cat-file", "--batch"};
  batch.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_with_stdin_bytes(std::move(batch), cancel, request_text(ids));
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return std::move(out->stdout_bytes);
}

std::vector<BatchObject> parse_cat_file_batch(std::string_view out) {
  std::vector<BatchObject> objects;
  std::size_t cursor = 0;
  while (cursor < out.size()) {
    const auto nl = out.find('\n', cursor);
    if (nl == std::string_view::npos) break;
    // The fields are views into this copy, so it has to live as long as they do.
    const std::string header = utf8_lossy(out.substr(cursor, nl - cursor));
    const auto fields = split_whitespace(header);
    std::optional<std::uint64_t> size;
    if (fields.size() >= 3) size = parse_u64(fields[2]);
    // A reply such as "abc missing" has two fields and no content after it, so the next header
    // starts on the next line.
    if (!size) {
      cursor = nl + 1;
      continue;
    }
    const std::uint64_t remaining = out.size() - (nl + 1);
    if (remaining < *size) break;
    objects.push_back(BatchObject{std::string(fields[0]), out.substr(nl + 1, *size)});
    if (*size >= remaining) break;
    // Git ends each content with a line feed. After "abc blob 5" the feed is at 10, the content at
    // 11 to 15 and the next header at 17.
    cursor = nl + 1 + *size + 1;
  }
  return objects;
}

std::vector<LfsPointerSize> lfs_pointer_sizes(std::string_view out) {
  std::vector<LfsPointerSize> sizes;
  for (auto& object : parse_cat_file_batch(out))
    if (auto size = pointer_size(object.content)) sizes.push_back(LfsPointerSize{std::move(object.id), *size});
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

  auto contents = read_objects_batch(handles, repo_dir, small, cancel);
  if (!contents) return std::unexpected(std::move(contents.error()));
  // Both runs print the same ids, so this overwrites existing entries.
  for (auto& [id, size] : lfs_pointer_sizes(*contents)) sizes[id] = size;
  return sizes;
}

}  // namespace tw2::git
