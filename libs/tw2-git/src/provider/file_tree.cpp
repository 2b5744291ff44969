#include "tw2/git/file_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tw2/git/git_dir.hpp"

#include "tw2/git/command.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/history.hpp"

namespace tw2::git {
namespace {

TreeNodeKind node_kind(TreeEntryKind kind) {
  switch (kind) {
    case TreeEntryKind::Directory: return TreeNodeKind::Directory;
    case TreeEntryKind::Submodule: return TreeNodeKind::Submodule;
    case TreeEntryKind::Symlink: return TreeNodeKind::Symlink;
    case TreeEntryKind::File: break;
  }
  return TreeNodeKind::File;
}

TreePathRecord tree_path_record_of(TreeEntry e, const std::string& root, bool chosen_ref) {
  TreePathRecord r;
  r.kind = node_kind(e.kind);
  r.status = WorkingCopyFileStatus::Kind::Unchanged;
  if (r.kind == TreeNodeKind::File) r.thumbnail_key = version_thumbnail_key(e.object_id, e.path);
  if (!chosen_ref) r.size = e.size;
  r.absolute_path = join_absolute_path(root, e.path);
  r.blob_id = std::move(e.object_id);
  r.name = std::move(e.name);
  r.path = std::move(e.path);
  return r;
}

// The index's file count plus room for folders; 0 without a readable index.
// The header is "DIRC", a version and a big-endian entry count.
std::size_t listing_size_hint(const std::filesystem::path& work_dir) {
  const int fd = ::open((resolve_git_dir(work_dir) / "index").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char header[12];
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "DIRC", 4) != 0) return 0;
  const std::uint32_t count = (std::uint32_t{header[8]} << 24) | (std::uint32_t{header[9]} << 16) |
                              (std::uint32_t{header[10]} << 8) | std::uint32_t{header[11]};
  // A damaged count must not reserve gigabytes.
  constexpr std::uint32_t kMaxHint = 4'000'000;
  const std::size_t files = std::min(count, kMaxHint);
  return files + files / 8 + 16;
}

// Runs the listing and hands each entry to `on_entry` as soon as its line has
// arrived, so parsing overlaps git's own work.
// Without `with_sizes` git prints no size column and reads no blob.
template <class OnEntry>
GitExpected<void> stream_tree_entries(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                      std::string_view revision, std::optional<std::string_view> path,
                                      const vcs::CancellationToken& cancel, bool with_sizes, OnEntry&& on_entry) {
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  GitCommand c = git_command_literal_pathspecs(new_git_command(handles, work_dir));
  // NUL-separated: git would quote a name holding '"', '\\' or a control
  // character (a line feed among them) in line form.
  c.add_args({"ls-tree", "-r", "-t"});
  if (with_sizes) c.arg("-l");
  c.add_args({"-z", "--full-tree", "--end-of-options"});
  c.arg(revision);
  if (path) c.add_args({"--", *path});
  c.lock_mode = GitLockMode::Unserialized;
  std::string partial;  // a record cut by a chunk boundary
  auto record = [&](std::string_view text) {
    if (auto entry = with_sizes ? parse_ls_tree_long_line(text) : parse_ls_tree_line(text)) on_entry(std::move(*entry));
  };
  auto out = run_git_command_streaming(std::move(c), cancel, [&](std::string_view chunk) -> std::error_code {
    if (!partial.empty()) {
      const auto end = chunk.find('\0');
      partial.append(chunk.substr(0, end));
      if (end == std::string_view::npos) return {};
      record(partial);
      partial.clear();
      chunk.remove_prefix(end + 1);
    }
    for (auto end = chunk.find('\0'); end != std::string_view::npos; end = chunk.find('\0')) {
      record(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
    }
    partial.assign(chunk);
    return {};
  });
  if (out) {
    if (!partial.empty()) record(partial);
    return {};
  }
  return std::unexpected(std::move(out.error()));
}

// An unborn HEAD lists nothing rather than failing.
GitExpected<bool> empty_if_unborn(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                  vcs::VcsError error) {
  if (error.is<vcs::vcs_errors::CommandFailed>()) {
    if (auto unborn = head_is_unborn(handles, work_dir); unborn && *unborn) return true;
  }
  return std::unexpected(attach_git_error_class(std::move(error)));
}

}  // namespace

GitExpected<std::vector<TreeEntry>> list_tree_at(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                 std::string_view revision, std::optional<std::string_view> path,
                                                 const vcs::CancellationToken& cancel) {
  std::vector<TreeEntry> entries;
  auto listed = stream_tree_entries(handles, work_dir, revision, path, cancel, true,
                                    [&](TreeEntry entry) { entries.push_back(std::move(entry)); });
  if (listed) return entries;
  if (listed.error().is<vcs::vcs_errors::Internal>()) return std::unexpected(std::move(listed.error()));
  auto unborn = empty_if_unborn(handles, work_dir, std::move(listed.error()));
  if (!unborn) return std::unexpected(std::move(unborn.error()));
  return std::vector<TreeEntry>{};
}

GitExpected<std::vector<TreePathRecord>> list_tree_path_records_at(const GitRunnerHandles& handles,
                                                                   const std::filesystem::path& work_dir,
                                                                   std::string_view revision,
                                                                   std::optional<std::string_view> path,
                                                                   const vcs::CancellationToken& cancel) {
  std::vector<TreePathRecord> records;
  // Growing a vector of large records page by page costs more than the
  // parsing; the index's entry count is a close guess at the listing's size.
  records.reserve(listing_size_hint(work_dir));
  const std::string& root = work_dir.native();
  auto listed = stream_tree_entries(handles, work_dir, revision, path, cancel, true,
                                    [&](TreeEntry entry) { records.push_back(tree_path_record_of(std::move(entry), root, false)); });
  if (listed) return records;
  if (listed.error().is<vcs::vcs_errors::Internal>()) return std::unexpected(std::move(listed.error()));
  auto unborn = empty_if_unborn(handles, work_dir, std::move(listed.error()));
  if (!unborn) return std::unexpected(std::move(unborn.error()));
  return std::vector<TreePathRecord>{};
}

GitExpected<BlobSizes> read_blob_sizes(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       std::span<const std::string> ids, const vcs::CancellationToken& cancel) {
  if (ids.empty()) return BlobSizes{};
  std::string request;
  for (const std::string& id : ids) {
    // One id per line: anything else would ask git for another object.
    if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos)
      return std::unexpected(vcs::VcsError::internal("not an object id: " + id));
    request.append(id).push_back('\n');
  }
  GitCommand c = new_git_command(handles, work_dir);
  // The whole request is written at once: answers need no flush each.
  c.args = {"cat-file", "--batch-check", "--buffer"};
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_with_stdin(std::move(c), cancel, std::move(request));
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return parse_batch_check_sizes(out->stdout_text);
}

namespace {

bool is_blob(const TreePathRecord& r) { return r.kind == TreeNodeKind::File || r.kind == TreeNodeKind::Symlink; }

// The sizes of the listing's blobs, to remember.
BlobSizes sizes_of(const std::vector<TreePathRecord>& records) {
  BlobSizes out;
  out.reserve(records.size());
  for (const TreePathRecord& r : records)
    if (is_blob(r) && r.blob_id && r.size) out.emplace(*r.blob_id, *r.size);
  return out;
}

// Sizes of earlier trees are kept while they may come back (a switch back,
// an undone commit); past this many per blob listed, only the tree's stay.
constexpr std::size_t kKeptPerListed = 2;
constexpr std::size_t kKeptAlways = 4096;

}  // namespace

GitExpected<std::vector<TreePathRecord>> list_tree_path_records_sized(const GitRunnerHandles& handles,
                                                                      const std::filesystem::path& work_dir,
                                                                      std::string_view revision,
                                                                      BlobSizeCache& sizes,
                                                                      const vcs::CancellationToken& cancel) {
  // Nothing known: "-l" reads each blob once either way, and its answer fills the cache.
  if (sizes.empty()) {
    auto listed = list_tree_path_records_at(handles, work_dir, revision, std::nullopt, cancel);
    if (listed) sizes.replace(sizes_of(*listed));
    return listed;
  }
  std::vector<TreePathRecord> records;
  records.reserve(listing_size_hint(work_dir));
  const std::string& root = work_dir.native();
  auto listed = stream_tree_entries(handles, work_dir, revision, std::nullopt, cancel, false, [&](TreeEntry entry) {
    records.push_back(tree_path_record_of(std::move(entry), root, false));
  });
  if (!listed) {
    if (listed.error().is<vcs::vcs_errors::Internal>()) return std::unexpected(std::move(listed.error()));
    auto unborn = empty_if_unborn(handles, work_dir, std::move(listed.error()));
    if (!unborn) return std::unexpected(std::move(unborn.error()));
    return std::vector<TreePathRecord>{};
  }
  std::vector<std::size_t> unsized;  // blobs the cache lacks
  std::size_t blobs = 0;
  sizes.read([&](const BlobSizes& known) {
    for (std::size_t at = 0; at < records.size(); ++at) {
      TreePathRecord& r = records[at];
      if (!is_blob(r) || !r.blob_id) continue;
      ++blobs;
      if (auto it = known.find(*r.blob_id); it != known.end()) r.size = it->second;
      else unsized.push_back(at);
    }
  });
  if (!unsized.empty()) {
    std::vector<std::string> ids;
    ids.reserve(unsized.size());
    for (std::size_t at : unsized) ids.push_back(*records[at].blob_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto read = read_blob_sizes(handles, work_dir, ids, cancel);
    if (!read) {
      if (read.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(read.error()));
      auto whole = list_tree_path_records_at(handles, work_dir, revision, std::nullopt, cancel);
      if (whole) sizes.replace(sizes_of(*whole));
      return whole;
    }
    for (std::size_t at : unsized)
      if (auto it = read->find(*records[at].blob_id); it != read->end()) records[at].size = it->second;
    sizes.remember(std::move(*read));
  }
  if (sizes.size() > kKeptPerListed * blobs + kKeptAlways) sizes.replace(sizes_of(records));
  return records;
}

std::vector<TreePathRecord> to_tree_path_records(std::vector<TreeEntry> entries, const std::filesystem::path& work_dir,
                                                 bool chosen_ref) {
  std::vector<TreePathRecord> out;
  out.reserve(entries.size());
  for (TreeEntry& e : entries) out.push_back(tree_path_record_of(std::move(e), work_dir.native(), chosen_ref));
  return out;
}

}  // namespace tw2::git
