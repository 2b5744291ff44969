/*
 * Runs the engine's file write and file reset for a repository, and reads committed content into
 * memory. The engine delivers content only to a path, so a read lets it write into a private
 * temporary folder, loads that file and removes the folder again. Writes turn "HEAD" into a
 * concrete revision first; a reset passes its revision on as given. Engine errors go back to the
 * caller, for a reset by way of the finishing step that ends it.
 */
#include "tw2/vossel/files_ops.hpp"
#include "stream_read.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "tw2/vossel/error_class.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/file.hpp"

namespace tw2::vossel {

namespace {

namespace vc = ::vossel::client;

// Sends a single path through the list helper, so it is joined to the root by the same rules as
// longer lists. One path goes in, and front() relies on one coming out.
std::string file_write_joined_path(const std::filesystem::path& root, const std::string& path) {
  return build_interface_path_array({std::filesystem::path(path)}, root).front();
}

// A new folder only this process's user can enter, removed with what it
// holds when the holder goes. The engine writes into it by path.
class PrivateTempFolder {
 public:
  static std::expected<PrivateTempFolder, std::error_code> create() {
    std::error_code ec;
    // The error code is checked before the name is used: after a failure the folder part is empty,
    // and the name would be relative to the current directory.
    std::string name = (std::filesystem::temp_directory_path(ec) / "tw-read-XXXXXX").string();
    if (ec) return std::unexpected(ec);
    // mkdtemp replaces the X characters in the string itself, which is why the name is a mutable
    // string, and creates the folder with access for its owner alone.
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
    return PrivateTempFolder(std::move(name));
  }
  // Empties the source, so its destructor finds no path and leaves the folder to the new holder.
  // Without this, returning the object from create() could delete the folder at once.
  PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempFolder& operator=(PrivateTempFolder&&) = delete;
  ~PrivateTempFolder() {
    if (path_.empty()) return;
    // A failed cleanup is ignored: a destructor has nobody to report to, and the content may
    // already have been read.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path file() const { return std::filesystem::path(path_) / "content"; }

 private:
  explicit PrivateTempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

std::expected<std::string, vcs::VcsError> read_committed_file_content(const BackendQueries& queries,
                                                                      const std::filesystem::path& repository_root,
                                                                      const std::string& identity,
                                                                      const std::string& revision,
                                                                      const std::string& repository_path,
                                                                      const LogScope& log_scope) {
  // Declared before the stream, so it is destroyed after it: the file is closed first and the
  // folder removed next, on every return path.
  auto temp = PrivateTempFolder::create();
  if (!temp) {
    return std::unexpected(
        vcs::VcsError::io(temp.error(), "cannot create a temporary folder: " + temp.error().message()));
  }
  const std::filesystem::path output = temp->file();
  // The engine creates the output file itself; until this succeeds there is nothing to open.
  auto written =
      backend_file_write(queries, repository_root, identity, revision, repository_path, output.string(), log_scope);
  if (!written) return std::unexpected(std::move(written.error()));
  std::ifstream in(output, std::ios::binary);
  if (!in) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(vcs::VcsError::io(ec, "cannot read the written content: " + ec.message()));
  }
  // The whole file is held in memory, so the result is the exact bytes, with no newline conversion
  // because of the binary mode.
  auto bytes = read_stream_to_end(in);
  if (!bytes)
    return std::unexpected(vcs::VcsError::io(std::make_error_code(std::errc::io_error), "cannot read the written content"));
  return std::move(*bytes);
}

std::expected<void, vcs::VcsError> backend_file_write(const BackendQueries& queries,
                                                      const std::filesystem::path& repository_root,
                                                      const std::string& identity, const std::string& revision,
                                                      const std::string& path, const std::string& output,
                                                      const LogScope& log_scope) {
  std::string resolved = revision;
  // Only the exact text "HEAD" is looked up, through the caller's queries; any other revision text
  // reaches the engine unchanged. If the lookup fails, the engine is not called.
  if (revision == "HEAD") {
    auto head = queries.local_head(repository_root, identity, revision, log_scope);
    if (!head) return std::unexpected(std::move(head.error()));
    resolved = std::move(*head);
  }
  vc::VosselGlobals globals =
      build_interface_string_args(repository_root, identity, call_must_run_local_only(repository_root));
  vc::file::VosselFileWriteArgs args;
  // The repository path is joined to the root, but the output path is passed as it stands, so a
  // caller who wants a certain folder has to give the full path.
  args.path = file_write_joined_path(repository_root, path);
  args.revision = std::move(resolved);
  args.output = output;
  // The lambda borrows globals and args by reference; both must stay alive until the call has
  // returned its events.
  auto events = run_backend_engine_call("file-write", log_scope, EngineCallEffect::Writes,
                                        [&globals, &args](vc::VosselEventCallback cb) {
                                          return vc::file::write(globals, args, std::move(cb));
                                        });
  if (!events) return std::unexpected(std::move(events.error()));
  return {};
}

// Keeps the order of the events and any duplicates, and skips events of other kinds.
std::vector<std::string> reset_paths_from_events(const std::vector<vc::VosselEvent>& events) {
  std::vector<std::string> paths;
  for (const auto& event : events) {
    if (event.kind != files_engine::kResetPathEventKind) continue;
    const auto* reported = event.payload_as<files_engine::ResetPathEvent>();
    // A reset event whose payload can't be read still adds an empty string, so the list has one
    // element for each reset event. Callers must be ready for empty paths.
    paths.push_back(reported != nullptr ? std::string(reported->path.view()) : std::string());
  }
  return paths;
}

// The calls table comes from the caller, so the reset can run against another implementation than
// the client's own.
std::expected<std::vector<std::string>, vcs::VcsError> backend_file_reset(
    const std::filesystem::path& repository_root, const std::string& identity, const std::vector<std::string>& paths,
    const std::string& revision, const LogScope& log_scope, const files_engine::FileEngineCalls& calls) {
  vc::VosselGlobals globals =
      build_interface_string_args(repository_root, identity, call_must_run_local_only(repository_root));
  files_engine::VosselFileResetArgs args;
  args.paths = interface_path_list(repository_root, std::vector<std::filesystem::path>(paths.begin(), paths.end()));
  args.revision = revision;
  args.purge = 0;
  auto events = run_backend_engine_call("file-reset", log_scope, EngineCallEffect::Writes,
                                        [&calls, &globals, &args](vc::VosselEventCallback cb) {
                                          return calls.reset(globals, args, std::move(cb));
                                        });
  // Success and failure are both gathered here instead of returning early, because the finishing
  // step below has to run for a failed reset too.
  std::expected<std::vector<std::string>, vcs::VcsError> result;
  if (events) {
    result = reset_paths_from_events(*events);
  } else {
    result = std::unexpected(std::move(events.error()));
  }
  return finish_working_copy_op(repository_root, std::move(result));
}

}  // namespace tw2::vossel
