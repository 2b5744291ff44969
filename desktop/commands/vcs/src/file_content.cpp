// The file content commands: a file outside every project described and
// read, a working-copy file, a file at a revision, and a revision resolved.

#include "tw2/commands/vcs/file_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "commands_internal.hpp"
#include "tw2/command_helpers/lfs_pointers.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/git/binary_detector.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

nlohmann::ordered_json file_content_json(FileContent content) {
  const dispatch::FileContentReply reply{std::move(content.text), content.is_binary, content.size};
  return dispatch::to_ordered_json(reply);
}

FileContent lfs_pointer_or_content(const fs::path& path, std::string bytes) {
  if (bytes.size() > 41)
    if (auto pointer = command_helpers::parse_lfs_pointer(bytes)) return FileContent{std::nullopt, pointer->size, true};
  return git_service::decode_file_text(path, std::move(bytes));
}

FileContent head_only_content(const fs::path& path, std::string_view head, std::uint64_t size) {
  return git_service::decode_file_head(path, head, size);
}

std::optional<std::string> working_copy_content_locator(const fs::path& file, std::string_view path_text) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return "wc:" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + "_" + std::to_string(ms < 0 ? 0 : ms) +
         ":" + std::string(path_text);
}

namespace {

std::string os_error_text(int error) { return std::strerror(error); }

// The metadata of `file`, following links; else the errno. The system calls
// would cut a path at a NUL byte and answer for another file, so such a path
// is refused as the system refuses a bad argument.
int stat_whole_path(const fs::path& file, struct stat& st) {
  if (file.native().find('\0') != std::string::npos) return EINVAL;
  return ::stat(file.c_str(), &st) == 0 ? 0 : errno;
}

// Opens `file` for reading when it is a regular file or a folder (reading a
// folder gives the system's own error). A FIFO or a device is refused: one
// blocks the read forever, another never ends. The open does not wait for a
// FIFO's writer, and the kind is checked on the opened descriptor so that a
// path swapped after an earlier check cannot slip through.
std::expected<int, std::string> open_for_reading(const fs::path& file, const fs::path& named) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(named.string() + " is not a file");
  }
  return fd;
}

// Up to `limit` bytes from the start of `file`, or the operating system's
// error text. Plain reads: a stream turns a failed read (of a folder, say)
// into its own exception text.
std::expected<std::string, std::string> read_file_bytes(const fs::path& file, const fs::path& named,
                                                        std::size_t limit) {
  auto fd = open_for_reading(file, named);
  if (!fd) return std::unexpected(fd.error());
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(*fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(*fd);
      return std::unexpected(os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return bytes;
}

// The content of a file on disk: above the text limit only its head is read.
// Anything but a regular file or a folder is refused before it is opened.
std::expected<FileContent, std::string> read_disk_content(const fs::path& file, const fs::path& named,
                                                          bool pointer_check) {
  struct stat st {};
  if (const int error = stat_whole_path(file, st)) return std::unexpected(os_error_text(error));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(named.string() + " is not a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > git_service::kShownTextLimit && S_ISREG(st.st_mode)) {
    auto head = read_file_bytes(file, named, git_service::kBinarySniffWindow);
    if (!head) return std::unexpected(head.error());
    return head_only_content(named, *head, size);
  }
  // A file that grows after the size was read is still read to its end:
  // past the text limit it then answers without text.
  auto bytes = read_file_bytes(file, named, std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::unexpected(bytes.error());
  if (pointer_check && git::is_binary_extension(named)) return lfs_pointer_or_content(named, std::move(*bytes));
  return git_service::decode_file_text(named, std::move(*bytes));
}

// `cat-file --filters` hands a tree (a folder at that revision) out as
// stored, which would read as a binary file. A tree always reads as binary,
// so only such output is checked; the typed read then fails with git's text.
git::GitExpected<void> require_blob(const git_service::GitRepoService& service, const std::string& object) {
  auto typed = [&](std::initializer_list<std::string_view> args) {
    auto command = git::new_git_command(service.provider(), service.root());
    command.add_args(args);
    command.lock_mode = git::GitLockMode::Unserialized;
    return git::run_git_command(std::move(command), tw2::vcs::CancellationToken{});
  };
  auto type = typed({"cat-file", "-t", object});
  if (!type) return std::unexpected(std::move(type.error()));
  if (git::trim(type->stdout_text) == "blob") return {};
  auto refused = typed({"cat-file", "blob", object});
  if (!refused) return std::unexpected(std::move(refused.error()));
  return {};
}

std::string slash_text(std::string_view path) {
  std::string text = dispatch::lossy_text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

CommandResult describe_external_file(const VcsCommandEnv&, const CommandArgs& a) {
  TW2_VCS_ARG(path, dispatch::read_string(a, "path"));
  struct stat st {};
  if (const int error = stat_whole_path(*path, st))
    return reply_error("cannot read " + *path + ": " + os_error_text(error));
  if (!S_ISREG(st.st_mode)) return reply_error(*path + " is not a file");
  const std::string text = slash_text(*path);
  auto locator = working_copy_content_locator(*path, text);
  if (!locator) return reply_error("cannot address " + *path);
  const fs::path p(*path);
  std::string filename = p.has_filename() && p.filename() != ".." ? dispatch::lossy_text(p.filename().native()) : text;
  ordered_json r;
  r["path"] = text;
  r["filename"] = filename;
  r["thumbnail_key"] = *locator;
  r["size"] = static_cast<std::uint64_t>(st.st_size);
  return r;
}

CommandResult read_external_file_text(const VcsCommandEnv&, const CommandArgs& a) {
  TW2_VCS_ARG(path, dispatch::read_string(a, "path"));
  auto content = read_disk_content(*path, *path, false);
  if (!content) return reply_error(content.error());
  return file_content_json(std::move(*content));
}

CommandResult get_working_copy_file(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(path, dispatch::read_string(a, "path"));
  auto held = resolve_repo_for_path(env, *project_id, *path);
  if (!held) return reply_plain_error(held.error());
  const std::string text = dispatch::lossy_text(held->second);
  // The lookup refused ".." as a component; a working-copy read refuses the
  // two dots anywhere in the text (render..final.png) as well.
  if (text.find("..") != std::string::npos) return reply_error("invalid path: " + text);
  if (held->first.is_vossel()) {
    auto project = env.projects->open_project(*project_id);
    if (!project) return reply_error(project.error());
    // Above the text limit only the head decides, as for a Git working copy.
    auto content = read_disk_content((*project)->root / held->second, text, false);
    if (!content) return reply_error(content.error());
    return file_content_json(std::move(*content));
  }
  auto content = read_disk_content(held->first.git->root() / text, text, true);
  if (!content) return reply_error(content.error());
  return file_content_json(std::move(*content));
}

CommandResult get_file_at_rev(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(rev, dispatch::read_string(a, "rev"));
  TW2_VCS_ARG(path, dispatch::read_string(a, "path"));
  auto held = resolve_repo_for_path(env, *project_id, *path);
  if (!held) return reply_plain_error(held.error());
  const std::string text = dispatch::lossy_text(held->second);
  if (held->first.is_vossel()) {
    auto read = env.vossel->read_file_at_revision(held->first, *rev, text, git_service::kShownTextLimit,
                                                  git_service::kBinarySniffWindow);
    if (!read) return reply_display_error(read.error());
    auto content = read->whole ? git_service::decode_file_text(text, std::move(*read->whole))
                               : head_only_content(text, read->head, read->size);
    return file_content_json(std::move(content));
  }
  // The object name reaches git as one argument; one that starts with '-'
  // would be read as an option.
  if (!rev->empty() && rev->front() == '-') return reply_error("invalid revision: " + *rev);
  const auto& service = *held->first.git;
  const std::string object = *rev + ":" + text;
  auto command = git::new_git_command(service.provider(), service.root());
  const bool binary_name = git::is_binary_extension(text) ||
                           git::ascii_lower(fs::path(text).extension().native()) == ".spine";
  if (binary_name) {
    command.add_args({"cat-file", "blob", object});
  } else {
    if (!rev->empty()) command.add_args({"-c", "attr.tree=" + *rev});
    command.add_args({"cat-file", "--filters", object});
  }
  command.lock_mode = git::GitLockMode::Unserialized;
  auto out = git::run_git_command_bytes(std::move(command), tw2::vcs::CancellationToken{});
  if (!out) return reply_display_error(out.error());
  std::string bytes = std::move(out->stdout_bytes);
  if (!binary_name && git::content_looks_binary(text, bytes))
    if (auto blob = require_blob(service, object); !blob) return reply_display_error(blob.error());
  auto content = binary_name ? lfs_pointer_or_content(text, std::move(bytes))
                             : git_service::decode_file_text(text, std::move(bytes));
  return file_content_json(std::move(content));
}

CommandResult resolve_ref(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(rev, dispatch::read_string(a, "rev"));
  TW2_VCS_ARG(repo, dispatch::read_opt_string(a, "repo"));
  auto handle = resolve_project_repo(env, *project_id, *repo);
  if (!handle) return reply_plain_error(handle.error());
  std::string revision = *rev;
  if (!handle->repo_id.empty()) {
    if (auto colon = revision.find(':'); colon != std::string::npos) {
      auto inner = relative_to_repo(handle->repo_id, revision.substr(colon + 1));
      if (!inner) return reply_error(inner.error());
      revision = revision.substr(0, colon) + ":" + *inner;
    }
  }
  if (handle->is_vossel()) {
    const auto colon = revision.find(':');
    if (colon == std::string::npos) return json(revision);
    auto address = env.vossel->resolve_blob_address(*handle, revision.substr(0, colon), revision.substr(colon + 1));
    if (!address) return reply_display_error(address.error());
    return json(*address);
  }
  auto command = git::new_git_command(handle->git->provider(), handle->git->root());
  command.add_args({"rev-parse", "--verify", "--end-of-options", revision});
  command.lock_mode = git::GitLockMode::Unserialized;
  auto out = git::run_git_command(std::move(command), tw2::vcs::CancellationToken{});
  if (!out) return reply_display_error(out.error());
  auto text = out->stdout_text;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  auto b = text.find_first_not_of(" \t\r\n");
  return json(b == std::string::npos ? std::string() : text.substr(b));
}

}  // namespace

void install_file_content_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "describe_external_file", env, describe_external_file);
  install(d, "read_external_file_text", env, read_external_file_text);
  install(d, "get_working_copy_file", env, get_working_copy_file);
  install(d, "get_file_at_rev", env, get_file_at_rev);
  install(d, "resolve_ref", env, resolve_ref);
}

}  // namespace tw2::commands::vcs
