/*
 * Works in a fixed order: the destination is checked against the working tree, its folder is
 * created, the content is written, the execute bits are added and last the progress is counted. A
 * failure in one of the first three steps ends the call with an error, so the counters never
 * include a file whose content was not written. The helpers keep no state between calls; the
 * coroutines among them take references to the public coroutine's own parameters, which live in
 * its frame while it awaits them.
 */
#include "vossel/text_merge/scratch_file.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "vossel/base/log_sink.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::text_merge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUtilLogTarget = "vossel_revision::util::fs";

// The path with "." and ".." resolved, symbolic links of existing parts
// followed, so that a link cannot carry a scratch file into the tree; the
// lexical form when the file system cannot tell.
fs::path resolved(const fs::path& path) {
  // weakly_canonical follows links in the part of the path that exists and appends the rest. With
  // /tmp/link pointing to /repo, /tmp/link/new/a.txt becomes /repo/new/a.txt and is seen to lie
  // inside the tree.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = fs::absolute(path, ec).lexically_normal();
  // absolute clears ec on success, so this runs only when both calls above failed.
  if (ec) out = path.lexically_normal();
  return out;
}

// Whether `path` is `root` or lies below it, comparing whole components.
bool lies_inside(const fs::path& root, const fs::path& path) {
  // Compared as strings, /repo-old/a would seem to lie below /repo; as components, "repo" and
  // "repo-old" differ.
  std::vector<fs::path> r(root.begin(), root.end());
  std::vector<fs::path> p(path.begin(), path.end());
  // A trailing separator iterates as one empty component.
  if (!r.empty() && r.back().empty()) r.pop_back();
  if (!p.empty() && p.back().empty()) p.pop_back();
  // The length test must come first: equal reads r.size() elements of p and would run past the end
  // of a shorter path. Equal paths count as inside.
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

storage::Address content_address(const state::Node& node) {
  storage::Address address;
  // node.address is one run of bytes, the hash followed by the tail, and must hold at least both
  // sizes together.
  std::memcpy(address.hash.data(), node.address.data(), address.hash.size());
  std::memcpy(address.tail.data(), node.address.data() + address.hash.size(), address.tail.size());
  return address;
}

RealizeError sync_failure(const fs::path& destination, std::string_view reason) {
  return RealizeError::internal("Failed to sync file " + destination.string() + ": " + std::string(reason));
}

using Written = std::expected<std::optional<io::FileMetadata>, RealizeError>;

// An inner none means the file was written but its metadata is not known; make_executable then
// looks it up.
asio::awaitable<Written> write_content(const ScratchRepository& repository, const fs::path& destination,
                                       const state::Node& node) {
  if (node.size == 0) {
    auto empty = co_await io::io_driver_write_whole_file(io::default_io_driver(), destination,
                                                         std::make_shared<const io::Bytes>(), false);
    if (!empty) co_return std::unexpected(sync_failure(destination, empty.error().display()));
    co_return std::optional<io::FileMetadata>(*empty);
  }
  if (!repository.access) co_return std::unexpected(sync_failure(destination, "no store to read the content from"));
  const read::ReadContext context = repository.access->read_context();
  const storage::Address address = content_address(node);
  // The header is known before anything is written, so a size mismatch leaves an existing
  // destination file as it was.
  auto root = co_await read::load_fragment(context, address);
  if (!root) co_return std::unexpected(sync_failure(destination, root.error().display()));
  // A node whose content does not match its size would be written short (an
  // empty content creates no file at all) and still be counted as written.
  if (root->header.size_content != node.size)
    co_return std::unexpected(sync_failure(destination, "the stored content holds " +
                                                            std::to_string(root->header.size_content) +
                                                            " bytes, the node " + std::to_string(node.size)));
  defrag::FileReadRequest request;
  request.address = address;
  request.header = root->header;
  request.payload = std::make_shared<const io::Bytes>(std::move(root->payload));
  request.context = context;
  request.destination = destination;
  request.temp_suffix = kScratchTempSuffix;
  auto written = co_await defrag::read_content_to_file(std::move(request));
  if (!written) co_return std::unexpected(sync_failure(destination, written.error().display()));
  co_return *written;
}

// Adds the three execute bits; a failure is only logged, as the file itself
// was written.
asio::awaitable<void> make_executable(const fs::path& destination, std::optional<io::FileMetadata> written) {
  const io::IoDriver driver = io::default_io_driver();
  // The execute bits are added to the file's present mode, so that has to be known first.
  if (!written) {
    auto read = co_await io::io_driver_metadata(driver, destination);
    if (!read) {
      if (base::log_enabled(base::kLogError))
        base::emit_vossel_log_message(base::kLogError, kUtilLogTarget,
                                      "Failed to read the mode of " + destination.string() + ": " + read.error().display());
      co_return;
    }
    written = *read;
  }
  // 0644 becomes 0755 and 0600 becomes 0711. The mask keeps the permission, set-id and sticky bits
  // and drops a file type, so 0100644 gives 0755 too.
  const auto mode = static_cast<std::uint16_t>((written->mode | 0111) & 07777);
  auto set = co_await io::io_driver_set_permissions(driver, destination, mode);
  if (!set && base::log_enabled(base::kLogError))
    base::emit_vossel_log_message(base::kLogError, kUtilLogTarget,
                                  "Failed to set the executable bit of " + destination.string() + ": " + set.error().display());
}

}  // namespace

asio::awaitable<std::expected<void, RealizeError>> write_scratch_file(ScratchRepository repository,
                                                                      fs::path destination, state::Node node,
                                                                      std::shared_ptr<state::RealizeProgress> progress) {
  // Both paths are resolved the same way, or a root reached through a link would not match its
  // real path. The test comes before the folder is created, so a refused call leaves no new folder
  // in the tree.
  if (repository.working_tree && lies_inside(resolved(*repository.working_tree), resolved(destination)))
    co_return std::unexpected(RealizeError::internal(
        "Refusing to write scratch file " + destination.string() + " inside the repository root"));

  if (const fs::path parent = destination.parent_path(); !parent.empty()) {
    auto created = co_await io::io_driver_create_dir_all(io::default_io_driver(), parent);
    if (!created)
      co_return std::unexpected(
          RealizeError::internal("Failed to create scratch directory: " + created.error().display()));
  }

  auto written = co_await write_content(repository, destination, node);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Bit 0 decides: 0755 & 1 is 1, 0644 & 1 is 0.
  if ((node.mode & 1) != 0) co_await make_executable(destination, std::move(*written));
  // Also reached when the mode could not be set, since make_executable reports nothing back.
  if (progress) progress->add_file_realized(node.size);
  co_return std::expected<void, RealizeError>();
}

}  // namespace vossel::text_merge
